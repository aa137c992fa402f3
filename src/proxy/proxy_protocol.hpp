#pragma once
// The PROXY protocol header, versions 1 (a text line) and 2 (a binary block), in both
// directions: the header written at the start of a backend connection, announcing the client
// (port 0) towards the backend address the connection was opened to (the header's family is
// always the backend's), and the rules by which a header read from a client is recognised and
// decoded. The waiting and reading itself belongs to the connections that read one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The longest version 1 line, CR LF included, and the fixed part of a version 2 block.
inline constexpr std::size_t kProxyV1MaxLine = 256;
inline constexpr std::size_t kProxyV2FixedSize = 16;

// Where the bytes received so far at the start of a connection stand.
struct ProxyHeaderScan {
    enum class State : std::uint8_t {
        NeedMore,    // consistent with a header so far: more bytes decide
        NotAHeader,  // the bytes contradict both signatures
        V1TooLong,   // a version 1 line without CR LF within its 256 bytes
        Complete,    // the header is the first `size` bytes
    };
    State state = State::NeedMore;
    int version = 0;        // 1 or 2 once six bytes have decided it
    std::size_t size = 0;   // Complete only
};

// Decides as soon as the bytes allow, so a header split anywhere is read as well as a whole one.
ProxyHeaderScan scan_proxy_header(std::string_view seen);

// The source a complete header (as `scan_proxy_header` delimited it) announces, or nothing for
// a version 2 LOCAL command or a version 1 "UNKNOWN" line: load balancers use both for their
// own health checks. Failures are ConfigError with the reader's texts.
core::Result<std::optional<boost::asio::ip::tcp::endpoint>> decode_proxy_header(std::string_view header);

}  // namespace kirvo::router
