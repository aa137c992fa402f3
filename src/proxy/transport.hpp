#pragma once
// One backend connection's byte stream, plain TCP or TLS, and where a backend lives (origin).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::router {

// The part of a backend URL that picks a connection: how to speak to it and where it is.
struct Origin {
    bool tls = false;        // https, grpcs
    bool h2_only = false;    // grpc, grpcs: HTTP/2 whatever the client
    std::string scheme;      // "http" or "https" (the request's :scheme)
    std::string host;        // without brackets
    std::uint16_t port = 0;
    bool host_is_ip = false;

    // "https://host:port": the key of the pools.
    std::string key() const;
    // The Host header value: host (bracketed for IPv6) and the port unless it is the default.
    std::string authority() const;
};

// Reads the origin of an absolute backend URI. An unknown scheme gives HttpEngine "unsupported
// upstream scheme {scheme}"; a URI without host gives HttpEngine as well.
core::Result<Origin> origin_of(std::string_view uri);

// The path and query of a request target ("/" when the path is empty), as sent in a request
// line or `:path`.
core::Result<std::string> origin_form_target(std::string_view target);

// An I/O error of a backend stream as an `Io` error (errno kinds keep their code).
core::KirvoError io_error_from(const boost::system::error_code& ec);

// The connection's byte stream.
class Transport {
public:
    using Tcp = boost::asio::ip::tcp::socket;
    using Tls = boost::asio::ssl::stream<Tcp>;

    explicit Transport(Tcp s) : s_(std::move(s)) {}
    explicit Transport(Tls s) : s_(std::move(s)) {}
    Transport(Transport&&) = default;
    Transport& operator=(Transport&&) = default;

    // The stream's own read, awaited directly (no coroutine of its own).
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buf);
    boost::asio::awaitable<boost::system::error_code> write_all(std::span<const boost::asio::const_buffer> bufs);
    boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes);
    // Sends what the socket takes at once, without waiting: the bytes sent (0 on TLS, whose
    // records go through the stream, or when the socket is full). A small request head on a
    // backend connection almost always goes out whole this way, without an asynchronous write.
    std::size_t send_now(std::string_view bytes, boost::system::error_code& ec) noexcept;
    // Reads what has already arrived on plain TCP, without waiting: true with the bytes read
    // (`n`), or with the end or error in `ec`; false when nothing has arrived yet (and always on
    // TLS), for the caller to wait (the socket's readiness, or `read_some` on TLS). Spares the
    // event loop's trip of an awaited read that would complete at once.
    bool read_now(boost::asio::mutable_buffer buf, boost::system::error_code& ec, std::size_t& n) noexcept;

    Tcp& socket() noexcept;
    bool is_tls() const noexcept { return std::holds_alternative<Tls>(s_); }
    // Ends the sending half (TCP FIN; under TLS no close_notify is sent first).
    void shutdown_write() noexcept;
    // Closes the socket: every pending operation ends with an error.
    void close() noexcept;
    bool is_open() noexcept { return socket().is_open(); }
    // No unread byte and no end of stream is waiting: an idle connection still usable.
    bool looks_idle_and_open() noexcept;

private:
    std::variant<Tcp, Tls> s_;
};

// The backend side of an upgraded connection as the tunnel reads and writes it.
class TransportByteStream final : public core::ByteStream {
public:
    TransportByteStream(Transport t, std::string already_read)
        : t_(std::move(t)), pending_(std::move(already_read)) {}
    boost::asio::awaitable<core::Result<std::size_t>> read_some(std::span<char> buf) override;
    boost::asio::awaitable<core::Status> write_all(std::span<const char> buf) override;
    boost::asio::awaitable<core::Status> shutdown_write() override;
    void close() override { t_.close(); }

private:
    Transport t_;
    std::string pending_;  // bytes the backend sent behind its 101 head
};

}  // namespace kirvo::router
