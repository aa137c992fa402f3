#pragma once
// The one host of a request, settled once before routing: the authority of an absolute-form
// target wins over the Host field, `:authority` wins over `host` (and a `host` that names
// another authority is refused), else the Host field, else the TLS server name. Routing, the
// cache key, `$host`, `$http_host` and the backend's Host all read what is settled here, so no
// two of them can speak of different sites.

#include <optional>
#include <string_view>

#include "core/headers.hpp"
#include "core/message.hpp"

namespace kirvo::pipeline {

struct HostInputs {
    core::HttpVersion version = core::HttpVersion::Http11;
    const core::HeaderMap* headers = nullptr;
    // The authority of an absolute-form (or CONNECT) target, or `:authority` of HTTP/2 and 3.
    std::optional<std::string_view> authority;
    std::optional<std::string_view> sni;
    bool tls = false;
};

struct SettledHost {
    // The authority as the client sent it, port included (empty when none was given).
    std::string_view source;
    // The Host field must be replaced by `source` so that everything reading it agrees: the
    // request carried both a target authority and a Host field naming something else.
    bool replace_host_field = false;
};

// The settled host, or the message of a 400 answer: "missing host header" (HTTP/1.1 without
// Host), "multiple host headers", "invalid host" (a Host value or authority that is not
// uri-host [":" port], userinfo included), "host does not match the authority" (HTTP/2 or 3
// with a `host` naming another authority than `:authority`).
struct HostDecision {
    std::optional<SettledHost> host;
    std::string_view refusal;
};
HostDecision settle_request_host(const HostInputs& in);

// uri-host [":" port] (RFC 9110 §7.2): a bracketed IPv6 or future literal, or a reg-name of
// unreserved, sub-delims and percent-escapes, then at most five port digits. The empty value
// passes (a target without authority is sent with an empty Host).
bool is_valid_host_value(std::string_view value) noexcept;

// Both name the same origin: the hosts equal in any letter case, the ports equal, a missing
// port standing for the scheme's default (443 under TLS, else 80).
bool same_authority(std::string_view a, std::string_view b, bool tls) noexcept;

}  // namespace kirvo::pipeline
