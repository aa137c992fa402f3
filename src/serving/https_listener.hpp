#pragma once
// HTTPS listeners: the accept loop that hands each connection its listener's TLS configuration
// with the listener's own ALPN list.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "serving/connection_common.hpp"
#include "serving/notifier.hpp"
#include "serving/serve_conn.hpp"
#include "tls/listener_configs.hpp"

namespace kirvo::serving {

// What every connection of one HTTPS listener shares.
struct HttpsListenerTls {
    std::shared_ptr<const tls::ServerConfig> config;  // null: none for the listener's address
    std::string alpn_wire;                              // the listener's ALPN list, wire form
};

// "h2" first when HTTP/2 is on, then "http/1.1" when HTTP/1.1 is on; "http/1.1" alone
// without HTTP/2.
std::vector<std::string> listener_alpn(ProtocolFlags flags);

// The listener's TLS side: the configuration under `listener` (the socket's address text), else
// under `planned` (the planned address), else none.
std::shared_ptr<const HttpsListenerTls> https_listener_tls(const tls::ListenerTlsConfigs* configs,
                                                           const std::string& listener, const std::string& planned,
                                                           const std::vector<std::string>& alpn);

// Accepts until shut down; each connection runs the TLS handshake and then HTTP. The
// configuration is looked up once, before the first accept.
boost::asio::awaitable<void> run_https_listener(ShutdownReceiver shutdown,
                                                std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                                std::vector<boost::asio::any_io_executor> conn_executors,
                                                std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags,
                                                std::vector<std::string> alpn, std::string planned_address,
                                                std::shared_ptr<const tls::ListenerTlsConfigs> configs);

}  // namespace kirvo::serving
