#pragma once
// The task of one HTTPS connection: the TLS handshake within the configured time, then HTTP/1.1
// or HTTP/2 over the TLS stream as the listener's protocol flags select.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

#include "serving/connection_common.hpp"
#include "serving/https_listener.hpp"
#include "serving/serve_conn.hpp"

namespace kirvo::serving {

// Starts the connection's task detached on the socket's executor. Without a configuration the
// connection is refused with ERROR "TLS configuration unavailable for HTTPS listener"; a
// handshake that times out, fails or is given up by the client closes it. The connection takes
// an id only once its handshake completed.
void spawn_tls_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                          std::string listener, std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags,
                          std::shared_ptr<const HttpsListenerTls> tls);

// How a failed handshake is reported: its text, and whether the client ended it (connection
// reset or aborted, broken pipe, timed out, end of stream, or a text naming one of these).
struct HandshakeFailure {
    bool by_client = false;
    std::string text;
};
// `note`, when set, is the program's own reason for refusing the handshake.
HandshakeFailure classify_handshake_error(const boost::system::error_code& ec, const char* note);

}  // namespace kirvo::serving
