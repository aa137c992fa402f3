/*
 * Turns the upstream's text into addresses and keeps the last published result. resolve_upstream
 * parses the text, looks up the host and returns a non-empty list or an error. It does not touch
 * LatestResolution, which changes only when a caller passes it a list.
 */
#include "stream/upstream.hpp"

#include "core/text.hpp"
#include "proxy/connector.hpp"

namespace kirvo::stream {

namespace asio = boost::asio;

core::Result<UpstreamAddress> parse_upstream_address(std::string_view text) {
    // The last colon also splits an IPv6 host without brackets: "::1:53" gives host "::1" and port
    // 53.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return core::KirvoError::io(core::IoError::custom(EINVAL, "invalid socket address"));
    const auto port = core::parse_plain_u16(text.substr(colon + 1));
    if (!port || text[colon + 1] == '+')
        return core::KirvoError::io(core::IoError::custom(EINVAL, "invalid port value"));
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return UpstreamAddress{std::string(host), *port};
}

asio::awaitable<core::Result<std::vector<ResolvedUpstream>>> resolve_upstream(asio::thread_pool& pool,
                                                                              const std::string& text) {
    auto parsed = parse_upstream_address(text);
    if (!parsed.ok()) co_return std::move(parsed).error();
    auto endpoints = co_await router::resolve_host(pool, parsed->host, parsed->port);
    if (!endpoints.ok()) co_return std::move(endpoints).error();
    if (endpoints->empty())
        co_return core::KirvoError::io(core::IoError::custom(EINVAL, "could not resolve to any address"));
    std::vector<ResolvedUpstream> out;
    out.reserve(endpoints->size());
    for (const auto& ep : *endpoints) out.push_back({ep.address(), ep.port()});
    co_return out;
}

void LatestResolution::set(const std::vector<ResolvedUpstream>& resolved) {
    std::lock_guard lock(mutex_);
    // An unchanged answer keeps the current list. A changed one goes into a new vector, so a list
    // already handed out by `get` stays as it was.
    if (*resolved_ == resolved) return;
    resolved_ = std::make_shared<const std::vector<ResolvedUpstream>>(resolved);
}

LatestResolution::List LatestResolution::get() const {
    std::lock_guard lock(mutex_);
    return resolved_;
}

}  // namespace kirvo::stream
