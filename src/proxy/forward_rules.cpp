/*
 * Splits, checks and combines plain values for the code that sends backend requests, the health
 * probe included. The functions keep no state between calls. Input they cannot use yields an
 * error, an empty optional or untouched headers.
 */
#include "proxy/forward_rules.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "proxy/uri_syntax.hpp"
#include "router/header_policy.hpp"

namespace kirvo::router {

std::pair<std::string_view, std::optional<std::string_view>> split_backend_url(std::string_view url) noexcept {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {url, std::nullopt};
    const auto slash = url.find('/', sep + 3);
    if (slash == std::string_view::npos) return {url, std::nullopt};
    return {url.substr(0, slash), url.substr(slash)};
}

std::pair<std::string, std::optional<std::string>> split_backend_base_and_path(std::string_view url) {
    const auto [base, path] = split_backend_url(url);
    return {std::string(base), path ? std::optional<std::string>(*path) : std::nullopt};
}

core::HttpVersion backend_http_version(config::ProxyHttpVersion configured) noexcept {
    switch (configured) {
    case config::ProxyHttpVersion::Http11:
        return core::HttpVersion::Http11;
    case config::ProxyHttpVersion::Http2:
        return core::HttpVersion::Http2;
    default:
        return core::HttpVersion::Http10;
    }
}

core::Result<core::Request> build_proxy_request(std::string_view method, std::string_view uri,
                                                core::HttpVersion version, core::HeaderMap headers,
                                                core::BodyStreamPtr body) {
    if (!is_valid_header_name(method)) return core::KirvoError::http("invalid HTTP method");
    // An empty string is a valid URI reference by the standard, so it is refused on its own. The
    // full parser runs only when the quick check says no.
    if (uri.empty() || (!is_plain_uri_reference(uri) && !boost::urls::parse_uri_reference(uri))) return core::KirvoError::http("invalid uri character");
    for (const auto& [name, value] : headers) {
        if (!is_valid_header_name(name)) return core::KirvoError::http("invalid HTTP header name");
        if (!core::is_valid_built_header_value(value)) return core::KirvoError::http("failed to parse header value");
    }
    core::Request req;
    req.method = std::string(method);
    req.target = std::string(uri);
    req.version = version;
    req.headers = std::move(headers);
    req.body = std::move(body);
    return req;
}

void apply_proxy_redirect(core::HeaderMap& headers, const config::ProxyRedirectConfig& redirect) {
    if (redirect.kind != config::ProxyRedirectConfig::Kind::Replace) return;
    const auto location = headers.get_text("location");
    if (!location || !location->starts_with(redirect.from)) return;
    std::string value = redirect.to;
    value += location->substr(redirect.from.size());
    if (core::is_valid_built_header_value(value)) headers.set("location", std::move(value));
}

std::optional<SendLimit> send_time_limit(std::uint64_t connect_timeout, std::uint64_t send_timeout) noexcept {
    // SendLimit keeps only a view, which stays valid because string literals live as long as the
    // program.
    constexpr std::string_view connect_text = "proxy connect timeout";
    constexpr std::string_view send_text = "proxy send timeout";
    // 0 means unset, so zeros are sorted out before the comparison, where 0 would win as the
    // smaller value. (5, 30) gives 5 with the connect text, (30, 5) gives 5 with the send text,
    // and (0, 30) gives 30.
    if (connect_timeout == 0 && send_timeout == 0) return std::nullopt;
    if (connect_timeout == 0) return SendLimit{send_timeout, send_text};
    if (send_timeout == 0 || send_timeout >= connect_timeout) return SendLimit{connect_timeout, connect_text};
    return SendLimit{send_timeout, send_text};
}

}  // namespace kirvo::router
