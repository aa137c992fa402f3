/*
 * Builds a site with one TLS listener from a few arguments, so that a test names only the settings
 * it cares about. The address is a fixed text and nothing here opens a socket.
 */
#pragma once
// Sites as the routing table holds them, for building listener configurations in tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "router/site.hpp"

namespace kirvo::tls::test {

inline router::Site make_site(std::string name, std::vector<std::string> server_names,
                              std::vector<std::pair<std::string, std::string>> pairs,  // certificate, key
                              std::optional<config::TlsSecurityConfig> security = std::nullopt,
                              bool default_site = false, bool reject = false,
                              std::vector<std::string> protocols = {"http1"}) {
    router::Site s;
    s.name = std::move(name);
    s.server_name = std::move(server_names);
    config::SslConfig ssl;
    // Certificates and keys are stored in two parallel lists: entry i of one belongs to entry i of
    // the other, so both must grow together.
    for (const auto& [c, k] : pairs) {
        ssl.ssl_certificate.push_back(c);
        ssl.ssl_certificate_key.push_back(k);
    }
    ssl.security = std::move(security);
    // Set even when there are no pairs, so the site then has TLS settings with empty certificate
    // lists.
    s.ssl = ssl;
    config::ListenConfig l;
    l.address = "127.0.0.1:8443";
    l.ssl = true;
    l.protocols = std::move(protocols);
    s.listen.push_back(l);
    s.default_site = default_site;
    s.ssl_reject_handshake = reject;
    return s;
}

}  // namespace kirvo::tls::test
