#pragma once
// The HTTP/3 side of an HTTP service group: one endpoint per prepared listener.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "serving/connection_common.hpp"
#include "serving/notifier.hpp"
#include "serving/quic/http3_listener.hpp"

namespace kirvo::serving {

// Starts receiving on the listener's socket on `ex` and spawns its accept task, which logs INFO
// "HTTP/3 enabled on {}" and, at the group's order to stop, stops admitting new connections
// (the open ones go on until they end). Fails with the Io error of registering the socket.
core::Result<TaskHandle> run_http3_listener(std::shared_ptr<Http3Listener> listener, const boost::asio::any_io_executor& ex,
                                            std::shared_ptr<const ServiceContext> ctx, ShutdownReceiver shutdown,
                                            std::uint64_t handshake_limit);

}  // namespace kirvo::serving
