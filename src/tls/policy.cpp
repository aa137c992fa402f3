/*
 * Translates the configured TLS names into the lists and strings OpenSSL works with, and its
 * values back into display names. resolve_policy gathers suites, versions and groups and refuses a
 * policy in which no suite fits an enabled version; the openssl_ functions then render the
 * resolved lists as colon-separated text. Suites come from the one table in known_cipher_suites,
 * and the resolved lists hold pointers into it.
 */
#include "tls/policy.hpp"

#include <openssl/tls1.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kirvo::tls {

const std::vector<CipherSuite>& known_cipher_suites() {
    // The table is built once and never resized, so pointers to its entries stay valid after
    // resolve_cipher_suites returns. Its order is also the suite order used when the configuration
    // names no known suite.
    static const std::vector<CipherSuite> suites = {
        {"TLS13_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", TlsVersion::Tls13},
        {"TLS13_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", TlsVersion::Tls13},
        {"TLS13_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", TlsVersion::Tls13},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", TlsVersion::Tls12},
        {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", TlsVersion::Tls12},
        {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", TlsVersion::Tls12},
        {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", TlsVersion::Tls12},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", TlsVersion::Tls12},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", TlsVersion::Tls12},
    };
    return suites;
}

std::vector<const CipherSuite*> resolve_cipher_suites(const std::vector<std::string>& names) {
    const auto& known = known_cipher_suites();
    std::vector<const CipherSuite*> out;
    for (const std::string& n : names) {
        // The match is exact and case-sensitive; an unknown name is dropped without an error.
        auto it = std::find_if(known.begin(), known.end(), [&](const CipherSuite& s) { return s.name == n; });
        if (it != known.end()) out.push_back(&*it);
    }
    // Reached when the list is empty or holds only unknown names; the whole table is used then, so
    // the result is never empty.
    if (out.empty())
        for (const CipherSuite& s : known) out.push_back(&s);
    return out;
}

core::Result<ProtocolVersions> resolve_protocol_versions(const std::optional<std::vector<std::string>>& ssl_protocols,
                                                         std::string_view min_tls_version) {
    std::vector<std::string> list;
    if (ssl_protocols) {
        list = *ssl_protocols;
    } else {
        // The minimum is consulted only when no protocol list is configured. Any value other than
        // the two spellings of 1.3 enables both versions.
        const std::string min = core::to_ascii_lower(core::trim_unicode(min_tls_version));
        if (min == "1.3" || min == "tlsv1.3") list = {"TLSv1.3"};
        else list = {"TLSv1.2", "TLSv1.3"};
    }
    // Only an explicitly configured empty list can get here, because the default branch always
    // fills the list.
    if (list.empty()) return core::KirvoError::tls("ssl_protocols resolved to no supported versions");
    ProtocolVersions v;
    for (const std::string& entry : list) {
        // Lower-casing is for the comparison only; the error messages quote the entry as it was
        // configured.
        const std::string t = core::to_ascii_lower(entry);
        if (t == "1.2" || t == "tlsv1.2") v.tls12 = true;
        else if (t == "1.3" || t == "tlsv1.3") v.tls13 = true;
        else if (t == "1.0" || t == "1.1" || t == "tlsv1" || t == "tlsv1.1")
            return core::KirvoError::tls(fmt::format("unsupported ssl_protocols entry {}", entry));
        else return core::KirvoError::tls(fmt::format("invalid ssl_protocols entry {}", entry));
    }
    return v;
}

core::Result<std::vector<KxGroup>> resolve_groups(const std::optional<std::vector<std::string>>& curves) {
    const std::vector<KxGroup> defaults = {KxGroup::X25519, KxGroup::P256, KxGroup::P384};
    if (!curves || curves->empty()) return defaults;
    std::vector<KxGroup> out;
    for (const std::string& entry : *curves) {
        const std::string t = core::to_ascii_lower(entry);
        // "auto" adds nothing by itself: alone it leads to the defaults below, while "auto" with
        // "secp384r1" gives P-384 only.
        if (t == "auto") continue;
        if (t == "x25519") out.push_back(KxGroup::X25519);
        else if (t == "secp256r1" || t == "prime256v1") out.push_back(KxGroup::P256);
        else if (t == "secp384r1") out.push_back(KxGroup::P384);
        else return core::KirvoError::tls(fmt::format("unsupported ssl_ecdh_curve entry {}", entry));
    }
    if (out.empty()) return defaults;
    return out;
}

core::Result<ResolvedPolicy> resolve_policy(const config::TlsSecurityConfig& policy) {
    ResolvedPolicy r;
    r.suites = resolve_cipher_suites(policy.ssl_ciphers);
    KIRVO_TRY(r.versions, resolve_protocol_versions(policy.ssl_protocols, policy.min_tls_version));
    KIRVO_TRY(r.groups, resolve_groups(policy.ssl_ecdh_curve));
    // One fitting suite is enough. TLS 1.3 suites with only TLSv1.2 enabled are refused; with both
    // versions enabled they pass, and the TLS 1.2 string then comes out empty.
    const bool usable = std::any_of(r.suites.begin(), r.suites.end(), [&](const CipherSuite* s) {
        return s->version == TlsVersion::Tls12 ? r.versions.tls12 : r.versions.tls13;
    });
    if (!usable)
        return core::KirvoError::tls("tls version error: unexpected error: no usable cipher suites configured");
    return r;
}

namespace {

// Keeps the first occurrence of each name, so the configured order survives and duplicates let
// through by resolve_cipher_suites disappear here.
std::string join_unique(const std::vector<const CipherSuite*>& suites, TlsVersion version) {
    std::vector<std::string_view> names;
    for (const CipherSuite* s : suites)
        if (s->version == version && std::find(names.begin(), names.end(), s->openssl_name) == names.end())
            names.push_back(s->openssl_name);
    return fmt::format("{}", fmt::join(names, ":"));
}

}  // namespace

// OpenSSL configures TLS 1.3 suites separately from the older cipher list, hence one string for
// each version.
std::string openssl_tls13_suites(const std::vector<const CipherSuite*>& suites) {
    return join_unique(suites, TlsVersion::Tls13);
}

std::string openssl_tls12_suites(const std::vector<const CipherSuite*>& suites) {
    return join_unique(suites, TlsVersion::Tls12);
}

std::string openssl_groups(const std::vector<KxGroup>& groups) {
    std::vector<std::string_view> names;
    for (KxGroup g : groups) {
        const std::string_view n = g == KxGroup::X25519 ? "X25519" : g == KxGroup::P256 ? "P-256" : "P-384";
        // Two configured spellings can mean one group: "secp256r1" and "prime256v1" both become
        // P-256, which is listed once.
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    return fmt::format("{}", fmt::join(names, ":"));
}

std::optional<std::string> version_display_name(int openssl_version) {
    if (openssl_version == TLS1_2_VERSION) return std::string("TLSv1_2");
    if (openssl_version == TLS1_3_VERSION) return std::string("TLSv1_3");
    // Versions other than TLS 1.2 and 1.3 have no display name.
    return std::nullopt;
}

std::string suite_display_name(std::string_view standard_name) {
    // TLS 1.3 suites carry no key-exchange part in their standard names.
    for (const CipherSuite& s : known_cipher_suites())
        if (s.version == TlsVersion::Tls13 && s.openssl_name == standard_name) return std::string(s.name);
    // TLS 1.2 standard names already match the program's and pass through unchanged, as does a
    // suite not in the table; TLS_AES_128_GCM_SHA256 has become TLS13_AES_128_GCM_SHA256 in the
    // loop above.
    return std::string(standard_name);
}

}  // namespace kirvo::tls
