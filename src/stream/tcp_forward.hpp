#pragma once
// The TCP service of a layer-4 service: accepts client connections and joins each with a new
// connection to the upstream, after an optional PROXY header from the client, copying bytes both
// ways (half-close passed on) until both sides are done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "config/stream_config.hpp"
#include "core/error.hpp"
#include "serving/drain.hpp"
#include "serving/notifier.hpp"
#include "stream/runtime.hpp"

namespace kirvo::stream {

// Per direction: large enough that a stream moves bulk data at the rate of its peers.
inline constexpr std::size_t kStreamCopyBuffer = 64 * 1024;

// The accept loop, until the group is told to stop. Connections go to the runtime threads in
// turn; each holds a drain guard from its first step. An accept error never ends the loop,
// except one showing the listener itself unusable (ERROR "stream proxy {} failed: {}").
// `listener_nodelay`: accepted connections inherit TCP_NODELAY from the listener.
boost::asio::awaitable<void> run_stream_tcp(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                            config::StreamProxyConfig config, serving::ShutdownReceiver shutdown,
                                            std::shared_ptr<serving::DrainTracker> tracker, bool proxy_protocol,
                                            StreamRuntime runtime, bool listener_nodelay);

// One accepted connection: the PROXY header when asked for, the upstream connection, the copy.
boost::asio::awaitable<core::Status> handle_stream_tcp(boost::asio::ip::tcp::socket client, std::string upstream,
                                                       bool proxy_protocol, boost::asio::thread_pool& pool,
                                                       std::chrono::seconds idle_limit);

// Copies both ways until each side has ended its sending half; a failure on either side closes
// both at once and is the result. When no byte has moved either way for `idle_limit` (0: no
// limit), a half-closed session included, both connections are closed and the session ends
// without an error.
boost::asio::awaitable<core::Status> copy_both_ways(boost::asio::ip::tcp::socket& client,
                                                    boost::asio::ip::tcp::socket& upstream,
                                                    std::chrono::seconds idle_limit);

}  // namespace kirvo::stream
