#pragma once
// Opening backend connections: name lookup on the blocking pool, TCP connect with the second
// address family 300 ms behind the first, socket options, and the TLS handshake with SNI,
// ALPN and server authentication.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "proxy/transport.hpp"
#include "proxy/upstream_tls.hpp"

namespace kirvo::router {

// How long the second address family waits behind the first.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};
// TCP keep-alive idle time of backend connections.
inline constexpr int kKeepaliveIdleSecs = 60;

// The addresses of `host` (an IP literal needs no lookup), in the resolver's order. A name is
// looked up with the system resolver on `pool`, never on the calling thread. The error text is
// the resolver's own.
boost::asio::awaitable<core::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_host(
    boost::asio::thread_pool& pool, const std::string& host, std::uint16_t port);

// A non-blocking, close-on-exec TCP socket of the endpoint's family, not connected.
core::Result<boost::asio::ip::tcp::socket> open_socket(const boost::asio::any_io_executor& ex,
                                                       const boost::asio::ip::tcp::endpoint& ep);

struct Connected {
    Transport transport;
    bool h2 = false;  // speak HTTP/2 on it (ALPN chose "h2", or the client speaks nothing else)
};

struct ConnectOptions {
    boost::asio::thread_pool* blocking = nullptr;
    std::shared_ptr<const UpstreamTlsConfig> tls;  // needed for TLS origins
    bool h2_only = false;                          // offer only "h2" and speak HTTP/2
    bool http1_only = false;                       // offer only "http/1.1" (upgrade requests)
};

// Connects to the origin and, for a TLS origin, completes the handshake. Failures are
// HttpEngine errors naming the origin.
boost::asio::awaitable<core::Result<Connected>> connect_origin(const Origin& origin, const ConnectOptions& opts);

}  // namespace kirvo::router
