#pragma once
// The decisions of a site's policy over a matched request: its time-outs, whether its access
// rules let the client in, whether the request carries the site's credentials, and the texts
// of the answers that refuse it. Pure functions; the stage that applies them is
// `run_site_policy` (stages.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/route_config.hpp"
#include "config/site_config.hpp"
#include "core/headers.hpp"
#include "router/site.hpp"

namespace kirvo::pipeline {

// How long a request may idle, fixed once per request: the body time-out bounds each wait for a
// chunk while a body is buffered; the pair also goes to the FastCGI handler.
struct TimeoutPolicy {
    std::uint64_t keepalive_secs = 15;
    std::uint64_t body_timeout_secs = 25;
};

// The site's `timeouts` record, else 15 and 25 seconds.
TimeoutPolicy timeout_policy(const router::Site& site) noexcept;

// Whether the rules let the client in: a `deny` network that contains the address refuses it;
// otherwise `allow all` or an `allow` network that contains it admits it; otherwise `deny all`
// or a non-empty `allow` list refuses it. A client without an address, or whose text is not an
// IP address, is contained in no network and refused by `deny all` and by any allow entry.
bool access_allows(const router::AccessRules& rules, const std::optional<std::string>& client);

// Whether the first Authorization value is text, starts with exactly "Basic " and carries the
// Base64 form (with padding) of "{username}:{password}". The two tokens are compared as SHA-256
// digests in constant time, so the time taken tells nothing about the secret.
bool basic_auth_passes(const config::BasicAuthConfig& auth, const core::HeaderMap& headers);

// `Basic realm="{realm}"`, the realm being the configured one or the site name, as written;
// nothing when that is not a valid header value.
std::optional<std::string> basic_auth_challenge(const config::BasicAuthConfig& auth, std::string_view site_name);

// "https://" + host + path and query; nothing when that is not a valid header value.
std::optional<std::string> https_redirect_location(std::string_view host, std::string_view request_uri);

// The status of a shedding refusal: the configured one when it lies in 100..=999, else 503.
std::uint16_t shedding_status(std::uint16_t configured) noexcept;

// "Prefix", "PrefixStrict", "Exact", "Regex", "RegexInsensitive".
std::string_view match_kind_name(config::MatchKind kind) noexcept;

}  // namespace kirvo::pipeline
