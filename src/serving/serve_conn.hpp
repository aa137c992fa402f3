#pragma once
// Serving one accepted connection over any stream in the mode its listener's protocol flags
// select: HTTP/1.1 only, HTTP/2 only (the client opens with the connection preface), or both,
// where a connection whose first bytes are the preface is served as HTTP/2.

#include <boost/asio/cancellation_signal.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "core/error.hpp"
#include "core/message.hpp"
#include "serving/connection_common.hpp"
#include "serving/drain.hpp"
#include "serving/idle_park.hpp"
#include "serving/h2_session.hpp"
#include "serving/http1_connection.hpp"
#include "serving/tls_stream.hpp"

namespace kirvo::serving {

struct ProtocolFlags {
    bool http1 = true;
    bool http2 = false;
};

// What a connection holds for as long as it lives, parked or not: its place in the drain
// count, whatever its stream needs kept alive (a TLS listener's configuration) and its label
// in the log ("HTTP" or "HTTPS").
struct ConnectionHold {
    DrainGuard guard;
    std::shared_ptr<const void> keep;
    bool tls = false;

    const char* label() const noexcept { return tls ? "HTTPS" : "HTTP"; }
};

// Serves until the connection ends; the error it ended with, if any, is an `HttpEngine` error.
// The connection is never parked: its task lasts as long as the connection.
template <class Stream>
boost::asio::awaitable<core::Status> serve_http_conn(Stream stream, std::shared_ptr<const ServiceContext> ctx,
                                                     core::ConnInfo base, ProtocolFlags flags,
                                                     std::shared_ptr<boost::asio::cancellation_signal> hangup) {
    if (!flags.http1) {
        co_return co_await serve_http2(stream, std::move(ctx), std::move(base), std::string());
    }
    auto conn = std::make_shared<Http1Connection<Stream>>(std::move(stream), ctx, base, flags.http2, std::move(hangup));
    auto result = co_await conn->run();
    if (result.outcome != Http1Connection<Stream>::Outcome::Http2) co_return std::move(result.status);
    std::string initial = conn->take_buffered();
    co_return co_await serve_http2(conn->stream(), std::move(ctx), std::move(base), std::move(initial));
}

template <class Stream>
boost::asio::awaitable<void> serve_http1_conn(std::shared_ptr<Http1Connection<Stream>> conn, ConnectionHold hold);

// What a parked connection keeps of its stream: a plain socket as its descriptor.
template <class Stream>
class ParkedStream {
public:
    static_assert(std::is_same_v<Stream, boost::asio::ip::tcp::socket>);
    static constexpr bool kTls = false;

    // A plain connection's hold keeps nothing alive besides its drain count.
    ParkedStream(Stream&& s, std::shared_ptr<const void> keep) : socket_(std::move(s)) { (void)keep; }
    int fd() const noexcept { return socket_.fd(); }
    // The stream again on `ex`, and its socket's own address in `local`; none when the event
    // loop refuses the socket.
    std::optional<Stream> take(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::endpoint& local) {
        boost::system::error_code ec;
        Stream s = socket_.take(ex, local, ec);
        if (ec) return std::nullopt;
        return std::optional<Stream>(std::move(s));
    }
    std::shared_ptr<const void> take_keep() noexcept { return nullptr; }

private:
    ParkedSocket socket_;
};

// A TLS stream keeps only its socket's descriptor, its TLS object and what its listener's
// configuration needs kept alive: the stream's own buffers for records (some 17 KB) are not
// needed between requests, and a new stream takes the TLS object over when the client speaks
// again. The stream is parked only with nothing pending on either side of its TLS object, so
// nothing is lost with them.
template <>
class ParkedStream<TlsStream> {
public:
    static constexpr bool kTls = true;

    ParkedStream(TlsStream&& s, std::shared_ptr<const void> keep)
        : keep_(std::move(keep)), ssl_(s.native_handle()), socket_(std::move(s.next_layer())) {
        SSL_up_ref(ssl_);
        // Nor does the TLS object keep its record buffers: it takes them again when needed.
        SSL_free_buffers(ssl_);
    }
    ParkedStream(const ParkedStream&) = delete;
    ParkedStream& operator=(const ParkedStream&) = delete;
    ~ParkedStream() {
        if (ssl_) SSL_free(ssl_);
    }
    int fd() const noexcept { return socket_.fd(); }
    std::optional<TlsStream> take(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::endpoint& local) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket next = socket_.take(ex, local, ec);
        if (ec) return std::nullopt;
        return std::optional<TlsStream>(std::in_place, std::move(next), std::exchange(ssl_, nullptr));
    }
    std::shared_ptr<const void> take_keep() noexcept { return std::move(keep_); }

private:
    // Let go last: the TLS object is freed before its listener's configuration may be.
    std::shared_ptr<const void> keep_;
    SSL* ssl_;
    ParkedSocket socket_;
};

// What every parked connection keeps: its socket's descriptor (and TLS object), its facts and
// its place in the drain count, in the parking of its event loop (which keeps its service
// context); its buffers and coroutine frames are gone. The end of the event loop closes it.
template <class Stream>
class ParkedHttp : public ParkedConnection {
public:
    // Out of the parking before the socket closes.
    ~ParkedHttp() override { unpark(); }

    // Parks the connection `self` of `ctx` on `ex` until `deadline`.
    template <class Self>
    static void park(std::unique_ptr<Self> self, std::shared_ptr<const ServiceContext> ctx,
                     const boost::asio::any_io_executor& ex, Clock::time_point deadline) {
        const int fd = self->stream_.fd();
        IdleParking::of(ex).park(std::move(self), fd, std::move(ctx), deadline, ex);
    }

protected:
    ParkedHttp(Stream&& stream, ConnectionHold hold, core::ConnInfo&& info)
        : stream_(std::move(stream), std::move(hold.keep)), facts_(std::move(info)), guard_(std::move(hold.guard)) {}

    // The connection taken back on `ex`: its stream, facts and hold.
    struct Awake {
        Stream stream;
        core::ConnInfo info;
        ConnectionHold hold;
    };
    // Starts the woken connection's task on `ex`, logging under `label`.
    virtual void restart(Awake awake, std::shared_ptr<const ServiceContext> ctx,
                         const boost::asio::any_io_executor& ex, const char* label) = 0;

    void woken(std::unique_ptr<ParkedConnection>, std::shared_ptr<const ServiceContext> ctx,
               const boost::asio::any_io_executor& ex) final {
        boost::asio::ip::tcp::endpoint local;
        std::optional<Stream> stream = stream_.take(ex, local);
        // The event loop refused the socket back: the connection ends here, closed with this record.
        if (!stream) return;
        Awake awake{std::move(*stream), facts_.take(local),
                    ConnectionHold{std::move(guard_), stream_.take_keep(), ParkedStream<Stream>::kTls}};
        const char* label = awake.hold.label();
        restart(std::move(awake), std::move(ctx), ex, label);
    }

private:
    ParkedStream<Stream> stream_;
    ParkedFacts facts_;
    DrainGuard guard_;
};

// A keep-alive connection between requests. Readability starts its request task again; the
// keep-alive deadline or a drain closes it (without an answer or a log line).
template <class Stream>
class ParkedHttp1 final : public ParkedHttp<Stream> {
public:
    ParkedHttp1(Http1Connection<Stream>& conn, ConnectionHold hold)
        : ParkedHttp<Stream>(std::move(conn.stream()), std::move(hold), std::move(conn.base_info())),
          served_(conn.requests_served()) {}

protected:
    void restart(typename ParkedHttp<Stream>::Awake awake, std::shared_ptr<const ServiceContext> ctx,
                 const boost::asio::any_io_executor& ex, const char* label) override {
        // A parked connection has no task a hang-up could cancel: the signal is new.
        auto hangup = std::make_shared<boost::asio::cancellation_signal>();
        auto conn = std::make_shared<Http1Connection<Stream>>(std::move(awake.stream), std::move(ctx),
                                                              std::move(awake.info), false, hangup, served_);
        spawn_connection_task(ex, serve_http1_conn(std::move(conn), std::move(awake.hold)), std::move(hangup), label);
    }

private:
    std::uint64_t served_;
};

template <class Stream>
boost::asio::awaitable<void> serve_parkable_http2(Stream& stream, std::shared_ptr<const ServiceContext> ctx,
                                                  core::ConnInfo base, std::string initial, ConnectionHold& hold,
                                                  std::optional<H2IdleState> revive = std::nullopt);

template <class Stream>
boost::asio::awaitable<void> serve_woken_http2(Stream stream, std::shared_ptr<const ServiceContext> ctx,
                                               core::ConnInfo info, H2IdleState revive, ConnectionHold hold) {
    co_await serve_parkable_http2(stream, std::move(ctx), std::move(info), std::string(), hold, std::move(revive));
}

// An idle HTTP/2 connection without its session: what it takes to build the session again (see
// `H2IdleState`). Readability builds it and serves on; so do its keep-alive deadline (the
// connection sends its PING then) and a drain (the connection sends its GOAWAY).
template <class Stream>
class ParkedHttp2 final : public ParkedHttp<Stream> {
public:
    ParkedHttp2(Stream&& stream, ConnectionHold hold, core::ConnInfo&& info, const H2IdleState& state)
        : ParkedHttp<Stream>(std::move(stream), std::move(hold), std::move(info)), state_(state) {}

protected:
    void restart(typename ParkedHttp<Stream>::Awake awake, std::shared_ptr<const ServiceContext> ctx,
                 const boost::asio::any_io_executor& ex, const char* label) override {
        spawn_connection_task(ex,
                              serve_woken_http2(std::move(awake.stream), std::move(ctx), std::move(awake.info), state_,
                                                std::move(awake.hold)),
                              std::make_shared<boost::asio::cancellation_signal>(), label);
    }
    bool wakes_at_end() const noexcept override { return true; }

private:
    H2IdleState state_;
};

// Serves HTTP/2 on `stream` until the connection ends or parks (the stream is then moved into
// the parking), and logs how it ended under the hold's label. `revive`: what the connection
// kept of its session when it was parked.
template <class Stream>
boost::asio::awaitable<void> serve_parkable_http2(Stream& stream, std::shared_ptr<const ServiceContext> ctx,
                                                  core::ConnInfo base, std::string initial, ConnectionHold& hold,
                                                  std::optional<H2IdleState> revive) {
    H2Parking parking;
    parking.revive = std::move(revive);
    core::Status status = co_await serve_http2(stream, ctx, std::move(base), std::move(initial), &parking);
    if (parking.parked) {
        const auto ex = tcp_socket_of(stream).get_executor();
        ParkedHttp<Stream>::park(std::make_unique<ParkedHttp2<Stream>>(std::move(stream), std::move(hold),
                                                                       std::move(*parking.info), *parking.parked),
                                 std::move(ctx), ex, parking.deadline);
        co_return;
    }
    if (!status.ok()) log_connection_error(hold.label(), status.error());
}

// Serves an HTTP/1.x connection until it ends or parks; a connection whose first bytes are the
// HTTP/2 preface goes on as HTTP/2. How it ended is logged under the hold's label.
template <class Stream>
boost::asio::awaitable<void> serve_http1_conn(std::shared_ptr<Http1Connection<Stream>> conn, ConnectionHold hold) {
    conn->allow_parking();
    auto result = co_await conn->run();
    using Outcome = typename Http1Connection<Stream>::Outcome;
    if (result.outcome == Outcome::Parked) {
        const auto ex = tcp_socket_of(conn->stream()).get_executor();
        ParkedHttp<Stream>::park(std::make_unique<ParkedHttp1<Stream>>(*conn, std::move(hold)), conn->context(), ex,
                                 conn->park_deadline());
        co_return;
    }
    if (result.outcome == Outcome::Http2) {
        std::string initial = conn->take_buffered();
        co_await serve_parkable_http2(conn->stream(), conn->context(), conn->base_info(), std::move(initial), hold);
        co_return;
    }
    if (!result.status.ok()) log_connection_error(hold.label(), result.status.error());
}

// Serves an accepted connection as `serve_http_conn` does, parking it between requests, and
// logs how it ended under the hold's label.
template <class Stream>
boost::asio::awaitable<void> start_http_conn(Stream stream, std::shared_ptr<const ServiceContext> ctx,
                                             core::ConnInfo base, ProtocolFlags flags,
                                             std::shared_ptr<boost::asio::cancellation_signal> hangup,
                                             ConnectionHold hold) {
    if (!flags.http1) {
        co_await serve_parkable_http2(stream, std::move(ctx), std::move(base), std::string(), hold);
        co_return;
    }
    auto conn = std::make_shared<Http1Connection<Stream>>(std::move(stream), std::move(ctx), std::move(base),
                                                          flags.http2, std::move(hangup));
    co_await serve_http1_conn(std::move(conn), std::move(hold));
}

}  // namespace kirvo::serving
