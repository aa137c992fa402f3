#pragma once
// Reading the PROXY protocol header a load balancer writes at the start of a connection, for the
// layer-4 services that ask for one. The format's rules live beside the writer (proxy/).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kirvo::serving {

struct ProxyHeaderRead {
    // What the header announces; nothing for a LOCAL or UNKNOWN header (or when disabled).
    std::optional<boost::asio::ip::tcp::endpoint> source;
    // Bytes read past the header: the first bytes of the client's own data, to be passed on
    // before anything read later.
    std::string surplus;
};

inline constexpr std::chrono::seconds kProxyHeaderLimit{5};

// Disabled: returns at once, reading nothing. Enabled: consumes one header. The first limit
// runs until the bytes decide the version (and, for version 2, its 16 fixed bytes are there),
// the second until the whole header is there. Failures close the connection: ConfigError with
// the header's texts ("proxy protocol header timeout" when a limit passes), Io for a failed read
// or an end of stream inside a header.
boost::asio::awaitable<core::Result<ProxyHeaderRead>> parse_proxy_header(
    boost::asio::ip::tcp::socket& conn, bool enabled,
    std::chrono::steady_clock::duration limit = kProxyHeaderLimit);

}  // namespace kirvo::serving
