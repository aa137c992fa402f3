/*
 * Builds the OpenSSL server context for a set of sites and supplies the callbacks that run on its
 * connections. build_tls_config_for_sites loads the certificates, merges the sites' settings into
 * one policy, applies it and hands out the ServerConfig as const. The context carries a bare
 * pointer back to that object, through which the callbacks reach the resolver, ALPN list, session
 * cache and ticket keys. During a handshake on_client_hello picks the certificate and leaves it on
 * the connection, where on_status_request finds it for stapling. The ServerConfig must therefore
 * outlive its connections.
 */
#include "tls/server_config.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "tls/handshake_note.hpp"
#include "tls/merge.hpp"

namespace kirvo::tls {

namespace {

constexpr std::string_view kLibrary = "OpenSSL";
constexpr const char* kNoCertificate = "no server certificate chain resolved";

// Where the callbacks find their configuration and per-connection state.
int config_index() {
    // A function-local static takes the index from OpenSSL once per process, on first use, and its
    // initialisation is thread-safe. The other index functions work the same way.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
int alpn_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL drops a connection's session from the session store when the connection is freed
// without having sent close_notify. A session stays resumable however its connection ended
// (most clients simply go away), so the program's own connections count as shut down by then.
// OpenSSL frees extra data before it looks at the session.
void on_connection_free(void* parent, void* marker, CRYPTO_EX_DATA*, int, long, void*) {
    // Only connections made by new_connection carry the marker. It is tested for null and not read
    // through.
    if (marker) SSL_set_shutdown(static_cast<SSL*>(parent), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}
int marker_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, on_connection_free);
    return index;
}
int chosen_cert_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const ServerConfig* config_of(const SSL_CTX* ctx) {
    return static_cast<const ServerConfig*>(SSL_CTX_get_ex_data(ctx, config_index()));
}
const ServerConfig* config_of(const SSL* ssl) { return config_of(SSL_get_SSL_CTX(ssl)); }

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The host name of a server_name extension body.
std::optional<std::string_view> server_name_of(const unsigned char* p, std::size_t len) {
    if (len < 2) return std::nullopt;
    std::size_t list = be16(p);
    p += 2;
    len -= 2;
    if (list > len) return std::nullopt;
    // An entry is a type byte, a two-byte length and the name. For 00 0E 00 00 0B followed by
    // example.com, list is 14 and n is 11, so 3 + n just fits and the eleven bytes are returned.
    // Entries of another type are stepped over.
    while (list >= 3) {
        const unsigned char type = p[0];
        const std::size_t n = be16(p + 1);
        if (3 + n > list) return std::nullopt;
        // The view points into the ClientHello, so it is good only while the callback runs.
        if (type == 0) return std::string_view(reinterpret_cast<const char*>(p + 3), n);
        p += 3 + n;
        list -= 3 + n;
    }
    return std::nullopt;
}

// The scheme codes of a signature_algorithms extension body.
std::vector<std::uint16_t> schemes_of(const unsigned char* p, std::size_t len) {
    std::vector<std::uint16_t> out;
    if (len < 2) return out;
    std::size_t list = be16(p);
    p += 2;
    len -= 2;
    // An overlong list length is cut to the bytes present, and an odd last byte is dropped below.
    // The body 00 04 04 03 08 04 gives 0x0403 and 0x0804.
    if (list > len) list = len;
    for (std::size_t i = 0; i + 1 < list; i += 2) out.push_back(be16(p + i));
    return out;
}

// The chain must hold at least the leaf; front() on an empty vector is undefined.
X509* leaf(const SiteCertificate& c) { return c.chain.front().get(); }

// A new stack (the caller frees it, not its certificates) of the certificates after the leaf.
STACK_OF(X509) * intermediates(const SiteCertificate& c) {
    // Null means the allocation failed. A chain of only the leaf gives an empty stack instead, and
    // the callers rely on that difference.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (std::size_t i = 1; chain && i < c.chain.size(); ++i) sk_X509_push(chain, c.chain[i].get());
    return chain;
}

// Runs before OpenSSL has processed the extensions, so it parses the raw bytes of the two it
// needs. A missing extension leaves the name unset or the schemes empty, and the resolver decides
// from that. No certificate from the resolver ends the handshake with an alert.
int on_client_hello(SSL* ssl, int* alert, void*) {
    const ServerConfig* cfg = config_of(ssl);
    if (!cfg) return SSL_CLIENT_HELLO_ERROR;
    const unsigned char* ext = nullptr;
    std::size_t ext_len = 0;
    std::optional<std::string_view> name;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &ext_len) == 1)
        name = server_name_of(ext, ext_len);
    std::vector<std::uint16_t> schemes;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &ext, &ext_len) == 1)
        schemes = schemes_of(ext, ext_len);

    SharedCertificate cert = cfg->resolver().resolve(name, schemes);
    if (!cert) {
        set_handshake_note(ssl, kNoCertificate);
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // The connection starts with every certificate of the context, one per key kind, and
    // OpenSSL would pick among them by the client's signature schemes: the chosen one must be
    // the only one it can present.
    SSL_certs_clear(ssl);
    STACK_OF(X509)* chain = intermediates(*cert);
    // The last argument allows replacing a certificate already set. OpenSSL takes its own
    // references to the leaf, key and chain, so the stack can be freed right after. A null stack
    // counts as a failure and ends in the internal error alert.
    const int used = chain ? SSL_use_cert_and_key(ssl, leaf(*cert), cert->key.pkey.get(), chain, 1) : 0;
    sk_X509_free(chain);
    if (used != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // The configuration owns the record for as long as the connection exists.
    SSL_set_ex_data(ssl, chosen_cert_index(), const_cast<SiteCertificate*>(cert.get()));
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The client's name chose the certificate: the server hello says so with an empty server_name
// extension. Without this callback OpenSSL leaves the extension out.
int on_server_name(SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; }

// Both lists are length-prefixed names. With ours as h2, http/1.1 and the client's as http/1.1,
// h2, the outer loop tries h2 first and picks it, whatever the client's order. The answer points
// into the client's own list. A connection's override replaces the configured list entirely.
int on_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
            void*) {
    const ServerConfig* cfg = config_of(ssl);
    const auto* override_list = static_cast<const std::string*>(SSL_get_ex_data(ssl, alpn_index()));
    static const std::string kNone;
    const std::string& wire = override_list ? *override_list : (cfg ? cfg->alpn_wire_form() : kNone);
    // Ours first: the first of our protocols that the client offers.
    std::size_t i = 0;
    while (i < wire.size()) {
        const std::size_t n = static_cast<unsigned char>(wire[i]);
        const std::string_view ours(wire.data() + i + 1, n);
        for (unsigned int j = 0; j < in_len;) {
            const unsigned int m = in[j];
            // An entry that claims to run past the client's list ends the scan for this protocol,
            // so nothing beyond in_len is read.
            if (j + 1 + m > in_len) break;
            if (std::string_view(reinterpret_cast<const char*>(in + j + 1), m) == ours) {
                *out = in + j + 1;
                *out_len = static_cast<unsigned char>(m);
                return SSL_TLSEXT_ERR_OK;
            }
            j += 1 + m;
        }
        i += 1 + n;
    }
    // Reached when nothing matches, which refuses the handshake. OpenSSL does not call this for a
    // client that sends no ALPN extension, so such a client can still connect.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int on_status_request(SSL* ssl, void*) {
    const auto* cert = static_cast<const SiteCertificate*>(SSL_get_ex_data(ssl, chosen_cert_index()));
    // NOACK leaves the stapled response out and lets the handshake go on, which is also the answer
    // to the failures below.
    if (!cert || !cert->ocsp_response) return SSL_TLSEXT_ERR_NOACK;
    const std::string& resp = *cert->ocsp_response;
    // OpenSSL takes ownership of the buffer and releases it with OPENSSL_free, so the record's
    // string cannot be handed over directly. At least one byte is requested because
    // OPENSSL_malloc(0) returns null, which would look like a failure.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(resp.size() ? resp.size() : 1));
    if (!copy) return SSL_TLSEXT_ERR_NOACK;
    std::memcpy(copy, resp.data(), resp.size());
    if (SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(resp.size())) != 1) {
        OPENSSL_free(copy);
        return SSL_TLSEXT_ERR_NOACK;
    }
    return SSL_TLSEXT_ERR_OK;
}

// ---- server session cache ----

std::string session_key(const SSL_SESSION* sess) {
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(sess, &len);
    return std::string(reinterpret_cast<const char*>(id), len);
}

// Stores a new session as DER under its ID, for on_get_session to decode later. Any failure merely
// leaves the session out of the cache; the connection is not affected.
int on_new_session(SSL* ssl, SSL_SESSION* sess) {
    const ServerConfig* cfg = config_of(ssl);
    TimedServerSessionCache* cache = cfg ? cfg->session_cache() : nullptr;
    if (!cache) return 0;
    // TLS 1.3 with tickets carries the whole session in the ticket: nothing to keep here.
    if (SSL_version(ssl) == TLS1_3_VERSION && (SSL_get_options(ssl) & SSL_OP_NO_TICKET) == 0) return 0;
    std::string key = session_key(sess);
    if (key.empty()) return 0;
    // The first call only measures. The second writes and moves p to the end of the output, which
    // is why p is separate from the string's data pointer.
    const int len = i2d_SSL_SESSION(sess, nullptr);
    if (len <= 0) return 0;
    std::string value(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(value.data());
    if (i2d_SSL_SESSION(sess, &p) != len) return 0;
    cache->put(std::move(key), std::move(value));
    return 0;  // OpenSSL keeps its own reference
}

// Sets copy to 0 because the decoded session is new and its one reference passes to OpenSSL;
// leaving it at 1 would add a reference that nobody releases. Null means not found, and the client
// gets a full handshake.
SSL_SESSION* on_get_session(SSL* ssl, const unsigned char* id, int id_len, int* copy) {
    *copy = 0;
    const ServerConfig* cfg = config_of(ssl);
    TimedServerSessionCache* cache = cfg ? cfg->session_cache() : nullptr;
    if (!cache || id_len <= 0) return nullptr;
    auto value = cache->get(std::string(reinterpret_cast<const char*>(id), static_cast<std::size_t>(id_len)));
    if (!value) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(value->data());
    SSL_SESSION* sess = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(value->size()));
    if (!sess) {
        // An entry that does not decode counts as a miss. Its errors are cleared so that a later
        // SSL_get_error on this thread does not blame them on the connection.
        ERR_clear_error();
        return nullptr;
    }
    // The cache decides how long a session lives.
    SSL_SESSION_set_timeout(sess, static_cast<long>(cache->lifetime().count()));
    return sess;
}

// OpenSSL calls this when it discards a session, for example an expired one. The key is built as
// in on_new_session, so the same entry is dropped.
void on_remove_session(SSL_CTX* ctx, SSL_SESSION* sess) {
    const ServerConfig* cfg = config_of(ctx);
    TimedServerSessionCache* cache = cfg ? cfg->session_cache() : nullptr;
    if (cache) (void)cache->take(session_key(sess));
}

// ---- keyed session tickets ----

int set_mac_key(EVP_MAC_CTX* hctx, const KeyedTicketer::TicketKey& key) {
    // The parameter takes a non-const pointer, hence a local array instead of a literal. The
    // length 0 passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.mac_key.data()),
                                          key.mac_key.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    return EVP_MAC_CTX_set_params(hctx, params);
}

// Serves both directions: enc 1 seals a new ticket, otherwise the key that sealed a presented one
// is sought by name. 0 means no ticket or no matching key, 1 means go ahead, and 2 means the
// ticket opens but should be replaced.
int on_ticket_key(SSL* ssl, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx,
                  EVP_MAC_CTX* hctx, int enc) {
    using TicketKey = KeyedTicketer::TicketKey;
    const ServerConfig* cfg = config_of(ssl);
    if (!cfg) return 0;
    const TicketSetup& setup = cfg->tickets();
    const std::int64_t secs = ticket_clock_now();
    // With a clock before 1970: no ticket, and presented ones do not open.
    if (secs < 0) return 0;
    const auto now = static_cast<std::uint64_t>(secs);
    TicketKey k;
    if (enc == 1) {
        // Keyed tickets come first, then rotating ones. The opening half below uses the same
        // order, and the two must agree or the server could not open its own tickets.
        if (setup.keyed && setup.keyed->size() > 0) {
            k = setup.keyed->key(setup.keyed->current_index(now));
        } else if (auto sealing = setup.rotating ? setup.rotating->sealing_key(now) : std::nullopt) {
            k = *sealing;
        } else {
            return 0;
        }
        // The IV is drawn anew for each ticket: CBC needs an unpredictable one, and the cipher key
        // serves many tickets. OpenSSL writes the name and IV into the ticket, which is how they
        // come back when it is presented.
        if (RAND_bytes(iv, 16) != 1) return 0;
        std::memcpy(key_name, k.name.data(), k.name.size());
        if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.cipher_key.data(), iv) != 1) return 0;
        if (set_mac_key(hctx, k) != 1) return 0;
        return 1;
    }
    // A ticket of the previous slot's key opens; the client gets a fresh one.
    int opened = 0;
    if (setup.keyed && setup.keyed->size() > 0) {
        // The first accepted index is taken as the current key and gives 1; a match on any later
        // one gives 2. The order of this list therefore decides which tickets are renewed.
        const std::vector<std::size_t> accepted = setup.keyed->accepted_indices(now);
        for (std::size_t idx : accepted) {
            if (CRYPTO_memcmp(key_name, setup.keyed->key(idx).name.data(), k.name.size()) != 0) continue;
            k = setup.keyed->key(idx);
            opened = idx == accepted.front() ? 1 : 2;
            break;
        }
    } else if (setup.rotating) {
        switch (setup.rotating->opening_key(now, key_name, k)) {
            case RotatingTicketer::Opened::No: break;
            case RotatingTicketer::Opened::Current: opened = 1; break;
            case RotatingTicketer::Opened::Previous: opened = 2; break;
        }
    }
    if (opened == 0) return 0;
    // The MAC key is needed when opening too, because OpenSSL checks the ticket's MAC before
    // decrypting it.
    if (set_mac_key(hctx, k) != 1) return 0;
    if (EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.cipher_key.data(), iv) != 1) return 0;
    return opened;
}

// ---- build steps ----

// Binds sessions to this listener's certificates and client-certificate settings, so that
// the same configuration in another worker or after a restart accepts them.
std::string session_id_context(const std::vector<std::vector<SharedCertificate>>& certs,
                               const config::TlsSecurityConfig& policy) {
    // Certificates are hashed in site and chain order, so reordering sites changes the result just
    // as a new certificate does, and sessions made under the old value no longer resume.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (const auto& site : certs)
        for (const SharedCertificate& c : site)
            for (const SharedX509& x : c->chain) {
                unsigned char* der = nullptr;
                const int len = i2d_X509(x.get(), &der);
                if (len > 0) EVP_DigestUpdate(md, der, static_cast<std::size_t>(len));
                OPENSSL_free(der);
            }
    // The separators keep neighbouring fields apart. A verify mode of integer value 1, no client
    // certificate setting and depth 2 give "1||2".
    const std::string mtls = fmt::format("{}|{}|{}", static_cast<int>(policy.ssl_verify_client),
                                         policy.ssl_client_certificate.value_or(""), policy.ssl_verify_depth);
    EVP_DigestUpdate(md, mtls.data(), mtls.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(md, digest, &digest_len);
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<const char*>(digest), digest_len);
}

core::KirvoError openssl_failure(std::string_view what) {
    return core::KirvoError::tls(fmt::format("{}: {}", what, take_openssl_error("unknown error")));
}

// Only logs: settings without effect are named here, and nothing in the policy or the context
// changes.
void emit_policy_events(const config::TlsSecurityConfig& m, const std::vector<std::string>& alpn) {
    if (!m.ssl_conf_command.empty())
        logging::warn(logging::kTargetTls, fmt::format("ssl_conf_command is not supported with {} and will be ignored", kLibrary));
    if (m.ssl_dhparam)
        logging::warn(logging::kTargetTls, fmt::format("ssl_dhparam is not supported with {} and will be ignored", kLibrary));
    if (!m.ssl_prefer_server_ciphers)
        logging::info(logging::kTargetTls, fmt::format("ssl_prefer_server_ciphers off is not supported; {} always uses server "
                                           "preference",
                                           kLibrary));
    if (m.ssl_verify_client == config::SslVerifyClient::Off && m.ssl_client_certificate)
        logging::warn(logging::kTargetTls, "ssl_client_certificate provided but ssl_verify_client is off");
    if ((m.ssl_stapling || m.ssl_ocsp.value_or(false)) && !m.ssl_stapling_file && !m.ssl_stapling_responder &&
        !m.ssl_ocsp_responder)
        logging::warn(logging::kTargetTls,
                      "ssl_stapling enabled without ssl_stapling_file or responder; using certificate OCSP responders "
                      "if available");
    // Early data cannot be read through the stream layer the connections use; it is refused.
    if (m.ssl_early_data)
        logging::warn(logging::kTargetTls, fmt::format("ssl_early_data is not supported with {} and will be ignored", kLibrary));
    logging::info(logging::kTargetTls, "tls policy applied",
                  {{"min_tls", m.min_tls_version},
                   {"session_cache", m.ssl_session_cache},
                   {"session_timeout", m.ssl_session_timeout},
                   {"session_tickets", m.ssl_session_tickets},
                   {"early_data", m.ssl_early_data},
                   {"alpn", debug_alpn(alpn)}});
}

}  // namespace

// Returns a connection the caller must free, or null with the error queue cleared. The override is
// kept as a bare pointer and read in on_alpn, so the string must stay alive until the handshake is
// over.
SSL* ServerConfig::new_connection(const std::string* alpn_override) const {
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) {
        ERR_clear_error();
        return nullptr;
    }
    if (alpn_override) SSL_set_ex_data(ssl, alpn_index(), const_cast<std::string*>(alpn_override));
    SSL_set_ex_data(ssl, marker_index(), const_cast<ServerConfig*>(this));
    return ssl;
}

// One list serves the whole configuration, so a single TLS listener with h2 on a TLS site turns it
// on for all of them. Case does not matter: "HTTP2" gives h2, http/1.1. A listener without
// protocols counts as http1.
std::vector<std::string> alpn_for_sites(const std::vector<router::Site>& sites) {
    for (const router::Site& site : sites) {
        if (!site.ssl) continue;
        for (const config::ListenConfig& l : site.listen) {
            if (!l.ssl) continue;
            const std::vector<std::string> protocols =
                l.protocols.empty() ? std::vector<std::string>{"http1"} : l.protocols;
            for (const std::string& p : protocols) {
                const std::string lower = core::to_ascii_lower(p);
                if (lower == "h2" || lower == "http2") return {"h2", "http/1.1"};
            }
        }
    }
    return {"http/1.1"};
}

// Puts a length byte before each name, the form on_alpn walks: h2 and http/1.1 become 02 h2 08
// http/1.1, twelve bytes.
std::string alpn_wire(const std::vector<std::string>& protocols) {
    std::string out;
    for (const std::string& p : protocols) {
        out.push_back(static_cast<char>(p.size()));
        out += p;
    }
    return out;
}

// Prints the names as lists of byte values: h2 alone gives [[104, 50]]. The unsigned cast keeps
// bytes above 127 from showing as negative.
std::string debug_alpn(const std::vector<std::string>& protocols) {
    std::string out = "[";
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        if (i) out += ", ";
        out += '[';
        for (std::size_t j = 0; j < protocols[i].size(); ++j) {
            if (j) out += ", ";
            out += std::to_string(static_cast<unsigned char>(protocols[i][j]));
        }
        out += ']';
    }
    out += ']';
    return out;
}

core::Result<std::shared_ptr<const ServerConfig>> build_tls_config_for_sites(
    const std::vector<router::Site>& sites, const std::optional<std::vector<std::string>>& listener_protocols,
    const std::optional<TicketSecret>& ticket_secret) {
    if (sites.empty()) return core::KirvoError::tls("no SSL certificates configured for any site");
    std::shared_ptr<ServerConfig> cfg(new ServerConfig());

    // Certificates, site by site, fed to the resolver as they load.
    std::vector<config::TlsSecurityConfig> records;
    std::vector<std::vector<SharedCertificate>> loaded;
    for (const router::Site& site : sites) {
        if (!site.ssl) continue;
        config::TlsSecurityConfig security = site.ssl->security ? *site.ssl->security
                                                                : config::TlsSecurityConfig::default_config();
        KIRVO_TRY(auto certs, load_site_certificates(site.name, site.server_name, site.ssl->ssl_certificate,
                                                     site.ssl->ssl_certificate_key, security));
        // The resolver must get the certificates before the next line moves them into loaded,
        // which is kept for the context checks and the session ID context.
        cfg->resolver_.add_site(site.server_name, site.default_site, site.ssl_reject_handshake, certs);
        loaded.push_back(std::move(certs));
        records.push_back(std::move(security));
    }
    // Catches a non-empty list of sites that left the resolver without entries, such as one where
    // no site has TLS settings.
    if (cfg->resolver_.entries().empty()) return core::KirvoError::tls("no SSL certificates configured for any site");
    cfg->resolver_.finish();

    KIRVO_TRY(cfg->policy_, merge_security(records));
    // The listener's own protocols replace the merged ones, so this has to come before
    // resolve_policy reads them.
    if (listener_protocols) cfg->policy_.ssl_protocols = *listener_protocols;
    KIRVO_TRY(cfg->resolved_, resolve_policy(cfg->policy_));
    const config::TlsSecurityConfig& m = cfg->policy_;
    if (m.ssl_verify_client != config::SslVerifyClient::Off) {
        KIRVO_TRY(cfg->verifier_, build_client_verifier(m));
    }

    cfg->ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = cfg->ctx_.get();
    if (!ctx) return openssl_failure("failed to create TLS context");
    // Must be set before any connection is made, since each callback that needs the configuration
    // starts here. The pointer does not own the object, so no reference cycle arises.
    SSL_CTX_set_ex_data(ctx, config_index(), cfg.get());
    // With IGNORE_UNEXPECTED_EOF, a peer that closes without close_notify counts as an ordinary
    // end of stream and not as an error.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    // The suites are listed in the order the server prefers (TLS 1.3 suites follow it too); a
    // client that puts ChaCha20 first, as those without AES hardware do, still gets it.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);

    // Versions, suites, groups. A version without a configured suite of its own could never
    // negotiate; it is left out so that OpenSSL accepts the suite lists.
    const std::string suites13 = openssl_tls13_suites(cfg->resolved_.suites);
    const std::string suites12 = openssl_tls12_suites(cfg->resolved_.suites);
    // With both versions enabled but only TLS 1.3 suites configured, suites12 is empty, tls12
    // becomes false, and minimum and maximum are both TLS 1.3.
    const bool tls12 = cfg->resolved_.versions.tls12 && !suites12.empty();
    const bool tls13 = cfg->resolved_.versions.tls13 && !suites13.empty();
    SSL_CTX_set_min_proto_version(ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx, suites13.c_str()) != 1) return openssl_failure("failed to set cipher suites");
    // OpenSSL refuses an empty TLS 1.2 list, so the call is skipped when tls12 is off; the version
    // bounds already exclude TLS 1.2 then.
    if (tls12 && SSL_CTX_set_cipher_list(ctx, suites12.c_str()) != 1)
        return openssl_failure("failed to set cipher suites");
    if (SSL_CTX_set1_groups_list(ctx, openssl_groups(cfg->resolved_.groups).c_str()) != 1)
        return openssl_failure("failed to set key exchange groups");

    // OpenSSL must be willing to serve each certificate (key size against the security level).
    for (const auto& site : loaded)
        for (const SharedCertificate& c : site) {
            // Loading each one here makes an unusable certificate fail the build with its path,
            // not a later handshake. Certificates of the same key kind replace one another in the
            // context, which does no harm because on_client_hello sets the connection's own.
            STACK_OF(X509)* chain = intermediates(*c);
            const int ok = chain ? SSL_CTX_use_cert_and_key(ctx, leaf(*c), c->key.pkey.get(), chain, 1) : 0;
            sk_X509_free(chain);
            if (ok != 1)
                return core::KirvoError::tls(
                    fmt::format("certificate {} cannot be used: {}", c->cert_path, take_openssl_error("refused")));
        }

    if (cfg->verifier_) cfg->verifier_->install(ctx);
    else SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const std::string sid = session_id_context(loaded, m);
    // The SHA-256 digest is 32 bytes, exactly OpenSSL's limit, so nothing is cut off.
    const auto sid_len = static_cast<unsigned int>(std::min<std::size_t>(sid.size(), SSL_MAX_SID_CTX_LENGTH));
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(sid.data()), sid_len);

    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx, on_server_name);
    SSL_CTX_set_tlsext_status_cb(ctx, on_status_request);

    cfg->alpn_ = alpn_for_sites(sites);
    cfg->alpn_wire_ = alpn_wire(cfg->alpn_);
    SSL_CTX_set_alpn_select_cb(ctx, on_alpn, nullptr);

    // The internal store is turned off, which leaves TimedServerSessionCache as the only one. A
    // size of 0 disables caching, and session_cache() then gives the callbacks null.
    if (m.ssl_session_cache > 0) {
        cfg->session_cache_ = std::make_unique<TimedServerSessionCache>(m.ssl_session_cache, m.ssl_session_timeout);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_CTX_sess_set_new_cb(ctx, on_new_session);
        SSL_CTX_sess_set_get_cb(ctx, on_get_session);
        SSL_CTX_sess_set_remove_cb(ctx, on_remove_session);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }

    // Comes after the session cache is set up, because the Off case looks at whether one exists.
    KIRVO_TRY(cfg->tickets_, build_ticketer(m, ticket_secret));
    switch (cfg->tickets_.mode) {
        case TicketSetup::Mode::Off:
            // For TLS 1.3 this option does not stop tickets: they then carry only a reference to a
            // session held on the server.
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            // With no store either, a TLS 1.3 ticket could never be redeemed: send none.
            if (!cfg->session_cache_) SSL_CTX_set_num_tickets(ctx, 0);
            break;
        case TicketSetup::Mode::Rotating:
        case TicketSetup::Mode::Keyed:
            // One callback covers both modes; it finds out from the TicketSetup which kind of key
            // to use. The timeout matches the ticket lifetime, while sessions from the cache get
            // the cache's own lifetime in on_get_session.
            SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, on_ticket_key);
            SSL_CTX_set_timeout(ctx, KeyedTicketer::kLifetimeSeconds);
            break;
    }

    SSL_CTX_set_max_early_data(ctx, 0);
    SSL_CTX_set_recv_max_early_data(ctx, 0);
    // A refused size does not fail the build: 8192 takes effect, whereas 100 makes the call fail
    // and its error is cleared.
    if (m.ssl_buffer_size && *m.ssl_buffer_size <= 0xFFFFFFFFu) {
        // OpenSSL takes 512 to 16384 bytes; other values keep its default.
        if (SSL_CTX_set_max_send_fragment(ctx, static_cast<long>(*m.ssl_buffer_size)) != 1) ERR_clear_error();
    }

    // Logged last, so a build that failed on the way never reports a policy as applied.
    emit_policy_events(m, cfg->alpn_);
    return std::shared_ptr<const ServerConfig>(std::move(cfg));
}

}  // namespace kirvo::tls
