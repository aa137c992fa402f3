#pragma once
// The PROXY protocol header written at the start of a backend connection: version 1 (a text
// line) or 2 (a binary block), announcing the client (port 0) towards the backend address the
// connection was opened to. The header's family is always the backend's.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "core/error.hpp"
#include "proxy/proxy_client.hpp"

namespace kirvo::router {

// The header's bytes. A client address that is absent or of the other family gives the
// unspecified address (v1) or zero bytes (v2) as source.
std::string build_proxy_preface(ProxyProtocolVersion mode, const std::optional<std::string>& client_addr,
                                const boost::asio::ip::tcp::endpoint& backend);

// Writes the whole header before anything else; the stream's error otherwise.
boost::asio::awaitable<core::Status> write_proxy_preface(boost::asio::ip::tcp::socket& stream,
                                                         ProxyProtocolVersion mode,
                                                         const std::optional<std::string>& client_addr,
                                                         const boost::asio::ip::tcp::endpoint& backend);

}  // namespace kirvo::router
