// The rewriting of a client request for its backend.

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/upgrade_request.hpp"
#include "proxy/proxy_client.hpp"
#include "proxy/uri_syntax.hpp"
#include "router/header_policy.hpp"

namespace kirvo::router {

namespace {

// An authority without user information: host and port as the client sent them.
std::string_view authority_host_port(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

// The path and query of the request's target: origin form as it is, the part of an absolute
// URI after its authority ("/" when that is empty), "*" as it is, nothing for authority form.
std::string_view path_and_query(std::string_view target) {
    if (target.empty() || target.front() == '/' || target == "*") return target;
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path = core::uri_authority_end(rest, 0);
    if (path == rest.size() || rest[path] == '#') return "/";
    return rest.substr(path);
}

bool valid_value(std::string_view v) { return core::is_valid_built_header_value(v); }

// Towards HTTP/2 the connection-specific fields make a request malformed; `te` may only say
// "trailers".
void drop_connection_specific(core::HeaderMap& headers) {
    for (std::string_view name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
        headers.remove(name);
    const std::string* te = headers.get("te");
    if (!te) return;
    const bool trailers = core::iequals(core::trim_unicode(*te), "trailers");
    headers.remove("te");
    if (trailers) headers.set("te", "trailers");
}

}  // namespace

bool ProxyClient::is_upgrade(const core::HeaderMap& headers) noexcept { return core::is_upgrade_request(headers); }

core::Status ProxyClient::decorate_request(std::string_view base, core::Request& request,
                                           const std::optional<std::string>& client_ip, bool trusted_peer,
                                           bool is_tls, core::HttpVersion version,
                                           const std::vector<config::ProxyHeaderConfig>& set_headers,
                                           const VarMap& vars) {
    core::HeaderMap& h = request.headers;
    const bool to_h2 = version == core::HttpVersion::Http2;

    // 1. The authority of the URI as it came: the backend is asked for it as the client was,
    //    port included, whatever the protocol the client spoke.
    std::optional<std::string> uri_host;
    if (request.authority && !request.authority->empty()) {
        const std::string_view host = authority_host_port(*request.authority);
        if (!host.empty()) uri_host = std::string(host);
    }

    // 2. The target: the base joined with the path and query.
    const std::string_view pq = path_and_query(request.target);
    std::string_view b = base;
    while (b.ends_with('/')) b.remove_suffix(1);
    std::string_view s = pq;
    while (s.starts_with('/')) s.remove_prefix(1);
    std::string target;
    target.reserve(b.size() + 1 + s.size());
    if (b.empty()) {
        target += '/';
        target += s;
    } else if (pq == "/") {
        target += b;
        target += '/';
    } else if (s.empty()) {
        target += b;
    } else {
        target += b;
        target += '/';
        target += s;
    }
    if (!is_plain_uri_reference(target)) {
        if (auto parsed = boost::urls::parse_uri_reference(target); !parsed)
            return core::KirvoError::config(fmt::format("invalid backend uri {}: {}", base, parsed.error().message()));
    }
    request.target = std::move(target);
    request.authority.reset();
    request.version = version;

    // 3. host
    if (uri_host && valid_value(*uri_host)) h.set("host", *uri_host);

    // 4. x-forwarded-for
    if (client_ip) {
        std::optional<std::string_view> existing;
        if (trusted_peer) existing = h.get_text("x-forwarded-for");
        std::string value;
        if (existing && !existing->empty()) {
            const auto comma = existing->rfind(',');
            const std::string_view last =
                core::trim_unicode(comma == std::string_view::npos ? *existing : existing->substr(comma + 1));
            value = std::string(*existing);
            if (last != *client_ip) {
                value += ", ";
                value += *client_ip;
            }
        } else {
            value = *client_ip;
        }
        if (valid_value(value)) h.set("x-forwarded-for", std::move(value));
    }

    // 5. x-forwarded-proto
    h.set("x-forwarded-proto", is_tls ? "https" : "http");

    // 6. x-forwarded-host
    {
        std::optional<std::string> forwarded_host;
        const std::string* from_var = nullptr;
        if (!vars.empty() && vars.contains("http_host")) from_var = vars.find("http_host");
        else if (vars.contains("host")) from_var = vars.find("host");
        if (from_var && valid_value(*from_var)) forwarded_host = *from_var;
        else if (const std::string* host = h.get("host")) forwarded_host = *host;
        if (forwarded_host) h.set("x-forwarded-host", std::move(*forwarded_host));
    }

    // 7. What an upgrade needs back after the hop-by-hop fields are gone.
    const bool was_upgrade = is_upgrade(h);
    std::optional<std::string> saved_upgrade;
    std::optional<std::string> saved_connection;
    if (const std::string* v = h.get("upgrade")) saved_upgrade = *v;
    if (const std::string* v = h.get("connection")) saved_connection = *v;

    // 8. Hop-by-hop fields, in one pass over the list.
    h.remove_if([to_h2](std::string_view name) {
        switch (name.size()) {
        case 2: return !to_h2 && name == "te";
        case 6: return name == "expect";
        case 7: return name == "trailer" || name == "upgrade";
        case 10: return name == "keep-alive" || name == "connection";
        case 16: return name == "proxy-connection";
        case 17: return name == "transfer-encoding";
        default: return false;
        }
    });

    // 9. proxy_set_header, in order: a later entry for a name wins.
    for (const config::ProxyHeaderConfig& entry : set_headers) {
        const std::string rendered = render_vars(entry.value, vars);
        const std::string_view value = core::trim_unicode(rendered);
        if (!is_valid_header_name(entry.name)) continue;
        if (value.empty()) h.remove(core::to_ascii_lower(entry.name));
        else if (valid_value(value)) h.set(entry.name, std::string(value));
    }
    if (to_h2) drop_connection_specific(h);

    // 10. The upgrade fields come back unless an entry set them.
    if (!to_h2 && was_upgrade) {
        if (!h.contains("upgrade") && saved_upgrade) h.set("upgrade", *saved_upgrade);
        if (!h.contains("connection") && saved_connection) h.set("connection", *saved_connection);
    }

    // 11. A `connection` field survives only on an upgrade.
    if (!to_h2 && !is_upgrade(h)) h.remove("connection");

    // 12. Several cookie fields become one.
    const auto cookies = h.get_all("cookie");
    if (cookies.size() >= 2) {
        std::string joined;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (i) joined += "; ";
            joined += cookies[i];
        }
        if (valid_value(joined)) {
            h.remove("cookie");
            h.set("cookie", std::move(joined));
        }
    }
    return core::Status{};
}

}  // namespace kirvo::router
