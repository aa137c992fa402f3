#pragma once
// The task of one plain-TCP HTTP connection, from its accept to its end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "serving/connection_common.hpp"
#include "serving/serve_conn.hpp"

namespace kirvo::serving {

// Counts the connection for draining and starts its task detached on the socket's executor.
// The task applies the per-connection TCP options, takes a connection id, serves the
// connection and logs how it ended.
void spawn_tcp_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                          std::string listener, std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags);

}  // namespace kirvo::serving
