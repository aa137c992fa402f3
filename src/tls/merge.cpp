/*
 * Folds the sites' TLS settings into one record, left to right: a copy of the first record is the
 * accumulator, and each later one is merged into it field by field. The helpers differ in how they
 * treat a disagreement: keep_first and fill_or_keep warn and leave the accumulator as it is, unite
 * appends, and merge_versions handles the protocol list and minimum version together. A record is
 * therefore compared with the merge so far, which may already hold values from several sites.
 */
#include "tls/merge.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::tls {

namespace {

using config::TlsSecurityConfig;


void conflict(std::string_view option) {
    logging::warn(logging::kTargetTls, std::string("conflicting ") + std::string(option) + "; using first configured value");
}

// M keeps its value; a difference is reported.
template <class T>
void keep_first(const T& m, const T& s, std::string_view option) {
    if (!(m == s)) conflict(option);
}

// M takes S's value while it has none; once set, a different S (unset included) is reported.
template <class T>
void fill_or_keep(std::optional<T>& m, const std::optional<T>& s, std::string_view option) {
    if (!m) {
        m = s;
        return;
    }
    if (!(m == s)) conflict(option);
}

// `into` followed by every name of `from` not yet in it, in `from`'s order.
void unite(std::vector<std::string>& into, const std::vector<std::string>& from) {
    // The search covers the growing list, so repeats within `from` are dropped too: a, b united
    // with b, c, c gives a, b, c.
    for (const std::string& n : from)
        if (std::find(into.begin(), into.end(), n) == into.end()) into.push_back(n);
}

void merge_versions(TlsSecurityConfig& m, const TlsSecurityConfig& s) {
    // The minimum version is merged only while neither side has a protocol list; once a list
    // exists, the list decides.
    if (!m.ssl_protocols && !s.ssl_protocols) {
        if (m.min_tls_version != s.min_tls_version)
            logging::warn(logging::kTargetTls, "conflicting min_tls_version; using the most restrictive value");
        const std::string_view later = core::trim_unicode(s.min_tls_version);
        // The value is only ever raised: 1.2 followed by 1.3 gives 1.3, and 1.3 followed by 1.2
        // stays at 1.3.
        if (later == "1.3" || later == "TLSv1.3") m.min_tls_version = "1.3";
        return;
    }
    if (!m.ssl_protocols) {
        std::vector<std::string> list;
        // Uniting into an empty list copies the names in order without their duplicates.
        unite(list, *s.ssl_protocols);
        m.ssl_protocols = std::move(list);
        return;
    }
    if (!s.ssl_protocols || *m.ssl_protocols == *s.ssl_protocols) return;
    unite(*m.ssl_protocols, *s.ssl_protocols);
}

}  // namespace

core::Result<TlsSecurityConfig> merge_security(const std::vector<TlsSecurityConfig>& records) {
    if (records.empty()) return TlsSecurityConfig::default_config();
    TlsSecurityConfig m = records.front();
    for (std::size_t i = 1; i < records.size(); ++i) {
        const TlsSecurityConfig& s = records[i];
        merge_versions(m, s);
        if (m.ssl_ciphers != s.ssl_ciphers) unite(m.ssl_ciphers, s.ssl_ciphers);
        keep_first(m.ssl_prefer_server_ciphers, s.ssl_prefer_server_ciphers, "ssl_prefer_server_ciphers");
        keep_first(m.ssl_session_cache, s.ssl_session_cache, "ssl_session_cache");
        keep_first(m.ssl_session_timeout, s.ssl_session_timeout, "ssl_session_timeout");
        keep_first(m.ssl_session_tickets, s.ssl_session_tickets, "ssl_session_tickets");
        // An empty key counts as unset and takes the next record's; after that a differing key, an
        // empty one included, is only reported.
        if (m.ssl_session_ticket_key.empty()) m.ssl_session_ticket_key = s.ssl_session_ticket_key;
        else if (m.ssl_session_ticket_key != s.ssl_session_ticket_key) conflict("ssl_session_ticket_key");
        keep_first(m.ssl_early_data, s.ssl_early_data, "ssl_early_data");
        keep_first(m.ssl_ecdh_curve, s.ssl_ecdh_curve, "ssl_ecdh_curve");
        keep_first(m.ssl_stapling, s.ssl_stapling, "ssl_stapling");
        fill_or_keep(m.ssl_stapling_file, s.ssl_stapling_file, "ssl_stapling_file");
        fill_or_keep(m.ssl_stapling_responder, s.ssl_stapling_responder, "ssl_stapling_responder");
        fill_or_keep(m.ssl_ocsp, s.ssl_ocsp, "ssl_ocsp");
        fill_or_keep(m.ssl_ocsp_responder, s.ssl_ocsp_responder, "ssl_ocsp_responder");
        fill_or_keep(m.ssl_buffer_size, s.ssl_buffer_size, "ssl_buffer_size");
        // The merge never changes these three fields, so every site has to equal the first one; a
        // mismatch ends the merge instead of picking a winner.
        if (m.ssl_verify_client != s.ssl_verify_client || m.ssl_client_certificate != s.ssl_client_certificate ||
            m.ssl_verify_depth != s.ssl_verify_depth)
            return core::KirvoError::config("conflicting mTLS settings across sites sharing a listener");
    }
    return m;
}

}  // namespace kirvo::tls
