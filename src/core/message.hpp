#pragma once
// The request and response every protocol hands to and takes from the request pipeline.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/body.hpp"
#include "core/cidr.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"

namespace kirvo::core {

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2, Http3 };

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0".
std::string_view http_version_text(HttpVersion v) noexcept;

struct Request {
    std::string method;          // as received, e.g. "GET"
    std::string target;          // raw request target: origin form, absolute form, authority or "*"
    HttpVersion version = HttpVersion::Http11;
    HeaderMap headers;
    // Authority of an HTTP/2 or HTTP/3 request (":authority"), or of an absolute-form target.
    std::optional<std::string> authority;
    // ":protocol" of an extended CONNECT (WebSocket over HTTP/2).
    std::optional<std::string> protocol;
    // The body; null when the request has none.
    BodyStreamPtr body;
};

// A connection after a 101 answer: the raw byte stream of the client.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) = 0;
    virtual boost::asio::awaitable<Status> write_all(std::span<const char> buf) = 0;
    virtual boost::asio::awaitable<Status> shutdown_write() = 0;
    virtual void close() = 0;
};

// A client connection handed over after a 101 answer.
struct UpgradedClient {
    std::unique_ptr<ByteStream> stream;
    std::string already_read;  // bytes the client sent past the request head
};

// Called once the 101 head is written, with the client's connection, or with the reason the
// connection could not be handed over (the head could not be written, say).
using UpgradeHandler = std::function<boost::asio::awaitable<void>(Result<UpgradedClient> client)>;

struct Response {
    std::uint16_t status = 200;
    HeaderMap headers;
    Body body;
    // Set on a 101 answer: the connection hands itself over once the head is written.
    UpgradeHandler upgrade;
};

// TLS facts of the connection a request came on.
struct TlsInfo {
    std::optional<std::string> sni;
    std::optional<std::string> version;   // "TLSv1_2" or "TLSv1_3"
    // e.g. "TLS13_AES_128_GCM_SHA256" or "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
    std::optional<std::string> cipher;
};

// What the connection layer knows about where a request came from.
// The two addresses are kept as text and, when the text is an address, parsed: both are set
// together once per connection, so its requests read the parsed form instead of parsing again.
struct ConnInfo {
    // IP text of the peer (IPv4-mapped peers as plain IPv4); empty when unknown.
    void set_peer_addr(std::string text);
    const std::string& peer_addr() const noexcept { return peer_addr_; }
    const std::optional<IpAddr>& peer_ip() const noexcept { return peer_ip_; }
    // `peer_ip()` written out (`IpAddr::to_string`), empty without one: kept for the requests.
    const std::string& peer_ip_text() const noexcept { return peer_ip_text_; }
    std::uint16_t peer_port = 0;
    // IP text of the accepting socket; empty when unknown.
    void set_local_addr(std::string text);
    const std::string& local_addr() const noexcept { return local_addr_; }
    const std::optional<IpAddr>& local_ip() const noexcept { return local_ip_; }
    std::uint16_t local_port = 0;
    std::string listener;         // normalised listen address of the accepting listener
    bool tls = false;
    std::optional<TlsInfo> tls_info;
    std::uint64_t connection_id = 0;
    std::uint64_t request_index = 0;  // requests on this connection so far, this one included

private:
    std::string peer_addr_;
    std::optional<IpAddr> peer_ip_;
    std::string peer_ip_text_;
    std::string local_addr_;
    std::optional<IpAddr> local_ip_;
};

}  // namespace kirvo::core
