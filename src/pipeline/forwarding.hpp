#pragma once
// Who the client is: which forwarding headers a request may keep, the collapse of a trusted
// proxy's X-Forwarded-For chain, and the client address that limits, rules, logs and backends
// see. Only peers inside the trusted networks may speak for a client.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/main_config.hpp"
#include "core/cidr.hpp"
#include "core/headers.hpp"

namespace kirvo::pipeline {

// The headers removed from requests of untrusted peers, in the order they are removed.
inline constexpr std::string_view FORWARDING_HEADERS[] = {
    "forwarded",          "x-forwarded-for",   "x-real-ip", "cf-connecting-ip", "true-client-ip",
    "x-forwarded-proto", "x-forwarded-scheme", "front-end-https",
};

// The peer is known and some trusted network contains it.
bool is_trusted_peer(const std::optional<core::IpAddr>& peer, const std::vector<core::IpNetwork>& trusted) noexcept;

// The pieces of a comma-separated chain that are bare IPv4 or IPv6 addresses (white space
// trimmed, everything else skipped), walked from the right: the first address no trusted
// network contains, in its canonical text. Nothing when every address is trusted or none parses.
std::optional<std::string> resolve_forwarded_chain_ip(std::string_view chain,
                                                      const std::vector<core::IpNetwork>& trusted);

// A name that reads as one of FORWARDING_HEADERS or X-Forwarded-Host once each "_" is taken as
// "-" (X_Forwarded_For): CGI and WSGI backends read both spellings as the same variable.
bool is_underscored_forwarding_header(std::string_view lower_name) noexcept;

// Removes every value of each of FORWARDING_HEADERS and of their underscore spellings; nothing
// else is touched.
void strip_untrusted_forwarding_headers(core::HeaderMap& headers);

// A trusted peer's X-Forwarded-For: all its values, joined with "," in order, form the chain;
// it is replaced by the one address the chain resolves to, or removed when it resolves to none
// or when any of its values is not a visible header value. Other headers are left alone.
void sanitize_trusted_forwarding_headers(core::HeaderMap& headers, const std::vector<core::IpNetwork>& trusted);

// The client address: nothing without a peer; the peer's address, unless the peer is trusted
// and `real_ip_header` names a header whose first value resolves (as a chain) to an address.
std::optional<std::string> resolve_client_ip(const core::HeaderMap& headers, const std::optional<core::IpAddr>& peer,
                                             const config::MainConfig& main_config);
// The same, given the peer's address already written out (`peer->to_string()`).
std::optional<std::string> resolve_client_ip(const core::HeaderMap& headers, const std::optional<core::IpAddr>& peer,
                                             std::string_view peer_text, const config::MainConfig& main_config);

// The first Expect value is text and one of its comma-separated items is "100-continue"
// (trimmed, any letter case).
bool request_expects_continue(const core::HeaderMap& headers);

}  // namespace kirvo::pipeline
