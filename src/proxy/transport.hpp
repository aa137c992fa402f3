#pragma once
// One backend connection's byte stream, plain TCP or TLS, and where a backend lives (origin).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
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

    // Reads what has arrived, waiting for it when nothing has. On plain TCP a read that left the
    // socket drained hands the socket to the reactor's readiness watch, so the next read
    // waits for the event instead of first trying a read that would fail.
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buf);
    boost::asio::awaitable<boost::system::error_code> write_all(std::span<const boost::asio::const_buffer> bufs);
    boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes);

    Tcp& socket() noexcept;
    bool is_tls() const noexcept { return std::holds_alternative<Tls>(s_); }
    // Ends the sending half (TCP FIN; under TLS no close_notify is sent first).
    void shutdown_write() noexcept;
    // Closes the socket: every pending operation ends with an error.
    void close() noexcept;
    bool is_open() noexcept { return socket().is_open(); }
    // No unread byte and no end of stream is waiting: an idle connection still usable. On a
    // watched socket the reactor's readiness answers without a system call, unless `ask_socket`
    // (then the socket itself is asked as well: it also knows what came since the reactor last
    // looked).
    bool looks_idle_and_open(bool ask_socket = false) noexcept;

    // A wait for readability kept queued in the reactor from the moment a read left the socket
    // drained: while it waits, nothing has arrived (the socket is edge-triggered, so a wait
    // armed right after the drained read misses no arrival). Shared with the wait's handler,
    // which may outlive the transport.
    struct InputWatch {
        bool armed = false;  // the wait is queued
        bool fired = false;  // it completed: bytes, the end of stream or an error are there
        boost::system::error_code ec;
        // A read waiting for the watch, and the cancellation slot it came with.
        std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> waiter;
        boost::asio::cancellation_slot waiter_slot;
        int fd = -1;
        // The thread's reactor, looked up once per connection.
        boost::asio::detail::reactor* reactor = nullptr;
        void complete(boost::system::error_code result);
    };

private:
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_tcp(
        boost::asio::mutable_buffer buf);
    void watch_input();
    boost::asio::awaitable<std::tuple<boost::system::error_code>> wait_input();

    std::variant<Tcp, Tls> s_;
    std::shared_ptr<InputWatch> watch_;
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
