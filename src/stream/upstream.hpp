#pragma once
// The upstream of a layer-4 service as `proxy_pass` names it ("10.0.0.5:5432", "[::1]:53",
// "db.internal:5432"), resolved again for every connection or datagram.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kirvo::stream {

struct UpstreamAddress {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};

// Splits "host:port" at the last colon; brackets around the host are dropped. Io errors
// "invalid socket address" (no port) and "invalid port value".
core::Result<UpstreamAddress> parse_upstream_address(std::string_view text);

struct ResolvedUpstream {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    bool operator==(const ResolvedUpstream&) const = default;
};

// The addresses of `text` in the resolver's order: an IP literal directly, a name through the
// system resolver on `pool`, so that no lookup holds up a runtime thread. A name that yields no
// address fails with "could not resolve to any address".
boost::asio::awaitable<core::Result<std::vector<ResolvedUpstream>>> resolve_upstream(boost::asio::thread_pool& pool,
                                                                                     const std::string& text);

// The addresses the upstream resolved to last, shared by every task of one service.
class LatestResolution {
public:
    using List = std::shared_ptr<const std::vector<ResolvedUpstream>>;
    void set(const std::vector<ResolvedUpstream>& resolved);
    List get() const;

private:
    mutable std::mutex mutex_;
    List resolved_ = std::make_shared<const std::vector<ResolvedUpstream>>();
};

}  // namespace kirvo::stream
