#pragma once
// The loop of one HTTP/2 connection over any stream: read -> feed the session -> let the
// handlers that are ready submit -> gather what the session sends -> one write. Only this loop
// calls into the session. A read is outstanding whenever the session wants one, also while a
// write is: a client that reads a long answer slowly still has its PING acknowledgements and
// WINDOW_UPDATEs seen (the session's windows bound what it can send meanwhile). An idle
// connection holds no read buffer: it waits for the socket to become readable instead.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/async.hpp"
#include "serving/connection_common.hpp"
#include "serving/h2_engine.hpp"
#include "serving/idle_park.hpp"
#include "serving/loop_park.hpp"
#include "serving/socket_options.hpp"
#include "serving/stream_io.hpp"
#include "serving/timers.hpp"
#include "serving/tls_stream.hpp"

namespace kirvo::serving {

namespace h2_detail {

struct LoopState {
    explicit LoopState(const boost::asio::any_io_executor& ex) : wake(ex) {}
    LoopPark wake;
    std::unique_ptr<char[]> buf;  // none while the connection waits idle
    bool read_pending = false;    // a read, or the idle wait for readability
    bool read_done = false;
    bool readable = false;  // the idle wait ended: the next read takes a block
    boost::system::error_code read_ec;
    std::size_t read_n = 0;
    H2Output out;  // what the write in flight sends
    bool write_pending = false;
    bool write_done = false;
    boost::system::error_code write_ec;
    bool read_yielded = false;  // the read after a write gave way to the loop's other work once
    bool idle_wait = false;     // the pending read or wait is an idle one, which may be ended to park
    bool park_now = false;      // the connection ended its idle wait itself to park
    bool lingering_over = false;
};

// After our GOAWAY went out, with nothing more to write: ends the sending side (on TLS the
// client closes once it has read the GOAWAY), then reads and drops what the client still sends
// until its end, for 2 seconds at most, and closes. Closing with its bytes unread would reset
// the connection, and the client could lose the GOAWAY and the last answers before it.
template <class Stream>
boost::asio::awaitable<void> linger_then_close(Stream& stream, std::shared_ptr<LoopState> loop) {
    namespace asio = boost::asio;
    constexpr std::size_t kMostDropped = 1u << 20;
    auto& sock = tcp_socket_of(stream);
    boost::system::error_code ec;
    while (loop->write_pending) co_await loop->wake.wait();
    if constexpr (is_plain_tcp_v<Stream>) {
        // A plain read can be cancelled and the socket used again; on TLS the read under way is
        // kept and becomes the first lingering one.
        if (loop->read_pending) {
            sock.cancel(ec);
            while (loop->read_pending) co_await loop->wake.wait();
            loop->read_done = false;
        }
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    asio::steady_timer timer(sock.get_executor());
    timer.expires_after(std::chrono::seconds(2));
    timer.async_wait([loop, s = &sock](const boost::system::error_code& tec) {
        if (tec || loop->lingering_over) return;
        boost::system::error_code ignored;
        s->cancel(ignored);
    });
    std::size_t dropped = 0;
    for (;;) {
        if (loop->read_done) {
            loop->read_done = false;
            if (loop->read_ec) break;
            dropped += loop->read_n;
            if (dropped >= kMostDropped) break;
        }
        if (!loop->read_pending) {
            if (!loop->buf) loop->buf = take_h2_read_block();
            loop->read_pending = true;
            stream.async_read_some(asio::buffer(loop->buf.get(), kH2ReadBlock),
                                   [loop](const boost::system::error_code& rec, std::size_t n) {
                                       loop->read_pending = false;
                                       loop->read_done = true;
                                       loop->read_ec = rec;
                                       loop->read_n = n;
                                       loop->wake.resume_now();
                                   });
        }
        co_await loop->wake.wait();
    }
    // The timer's wait, ended here or already queued, no longer touches the socket.
    loop->lingering_over = true;
    timer.cancel();
    if (loop->read_pending) {
        sock.cancel(ec);
        while (loop->read_pending) co_await loop->wake.wait();
    }
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    sock.close(ec);
}

// The loop's wait for the client while the connection is idle (nothing to write, no stream
// open): a wait for readability, or a read. Its event loop's sweep, or the connection itself
// when its loop is crowded, may end it so that the connection parks.
template <class Stream>
class IdleWait final : public IdleWatch {
public:
    explicit IdleWait(Stream& stream) : stream_(stream) {}
    ~IdleWait() { unwatch(); }

    void begin() noexcept {
        idle_begin();
        if constexpr (!is_plain_tcp_v<Stream>) written_mark_ = BIO_number_written(SSL_get_wbio(stream_.native_handle()));
    }
    // Ends the wait at once, as the sweep does.
    void end_now() { ask_park(); }

private:
    void ask_park() override {
        if constexpr (!is_plain_tcp_v<Stream>) {
            // A TLS read may be cancelled only while it waits for the socket: if the TLS layer
            // wrote during the wait (an answer to a post-handshake message), that write may
            // still be under way and is left alone.
            if (BIO_number_written(SSL_get_wbio(stream_.native_handle())) != written_mark_) return;
        }
        boost::system::error_code ec;
        tcp_socket_of(stream_).cancel(ec);
    }
    Stream& stream_;
    std::uint64_t written_mark_ = 0;
};

}  // namespace h2_detail

// How an HTTP/2 connection that may park comes back from and goes into its parking.
struct H2Parking {
    // What a parked connection kept of its session, to build it again from.
    std::optional<H2IdleState> revive;
    // Set when the loop ended to park: what to keep, and until when (the next keep-alive PING).
    std::optional<H2IdleState> parked;
    std::optional<core::ConnInfo> info;
    Clock::time_point deadline{};
};

// Serves HTTP/2 on `stream` until the connection ends, or, given `parking`, until it ends or
// parks. `initial` holds bytes already read (starting with the connection preface; none for a
// parked connection).
template <class Stream>
boost::asio::awaitable<core::Status> serve_http2(Stream& stream, std::shared_ptr<const ServiceContext> ctx,
                                                 core::ConnInfo base, std::string initial,
                                                 H2Parking* parking = nullptr) {
    namespace asio = boost::asio;
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto loop = std::make_shared<h2_detail::LoopState>(ex);
    const bool nopush = ctx->settings.tcp_nopush;
    bool corked = false;

    H2Engine engine(
        ex, ctx, std::move(base), [loop] { loop->wake.notify(); },
        [&stream] {
            boost::system::error_code ignored;
            tcp_socket_of(stream).cancel(ignored);
        },
        [&stream] { return tcp_bytes_acked(tcp_socket_of(stream).native_handle()); });
    core::Status status = engine.start(parking && parking->revive ? &*parking->revive : nullptr);
    if (!status.ok()) co_return status;
    h2_detail::IdleWait<Stream> idle(stream);
    std::uint64_t answered_before = 0;
    if (parking) {
        idle.watch(IdleParking::of(ex), ex);
        // A parked connection woke because its socket became readable (or to send something):
        // it reads first.
        if (parking->revive) {
            loop->readable = true;
            answered_before = parking->revive->requests;
        }
    }
    // What a woken connection's client sent before a drain began is read before the drain's
    // GOAWAY goes out, so that the GOAWAY counts it in: a request sent just before a reload is
    // answered, as on a connection that was not parked.
    bool read_first = false;
    if (parking && parking->revive) {
        boost::system::error_code ignored;
        read_first = tcp_socket_of(stream).available(ignored) > 0;
    }

    // A drain only needs to wake the loop, which then reads the tracker's flag.
    Notifier::Registration drain_reg;
    if (ctx->tracker) {
        std::weak_ptr<h2_detail::LoopState> weak = loop;
        drain_reg = ctx->tracker->on_drain([weak, ex] {
            asio::post(ex, [weak] {
                if (auto l = weak.lock()) l->wake.notify();
            });
        });
    }
    bool drain_seen = false;

    // Parks the connection when its session is idle: the loop then ends, and its caller parks it.
    auto try_park = [&] {
        if (!parking || !holds_no_bytes(stream)) return false;
        parking->parked = engine.idle_state();
        if (!parking->parked) return false;
        parking->info = engine.conn_info();
        parking->deadline = parking->parked->last_read + ctx->settings.http2_keep_alive_interval;
        return true;
    };

    bool ended_by_peer = false;
    std::optional<core::KirvoError> io_error;
    // A failure here is kept by the engine; what the session queued still goes out.
    if (!initial.empty()) (void)engine.receive(initial);

    for (;;) {
        bool wrote = false;
        if (!drain_seen && !read_first && ctx->tracker && ctx->tracker->draining()) {
            drain_seen = true;
            engine.on_drain();
        }
        if (loop->read_done) {
            loop->read_done = false;
            read_first = false;
            if (std::exchange(loop->idle_wait, false)) {
                idle.idle_end();
                const bool asked = idle.take_park_request() | std::exchange(loop->park_now, false);
                if (asked && loop->read_ec == asio::error::operation_aborted) {
                    // The wait was ended to park (a cancelled read took nothing): the
                    // connection parks if it is still idle, and else waits again.
                    loop->read_ec = {};
                    loop->readable = false;
                    if (try_park()) break;
                }
            }
            if (loop->read_ec) {
                if (peer_went_away(loop->read_ec)) ended_by_peer = true;
                else io_error = http2_error("error reading from connection", loop->read_ec);
                break;
            }
            if (loop->read_n > 0) (void)engine.receive(std::string_view(loop->buf.get(), loop->read_n));
        }
        if (loop->write_done) {
            loop->write_done = false;
            if (loop->write_ec) {
                if (peer_went_away(loop->write_ec)) ended_by_peer = true;
                else io_error = http2_error("error writing to connection", loop->write_ec);
                break;
            }
        }
        // A handler that can answer at once has done so by now: a stream's task starts inline,
        // inside `receive`, and runs until it first waits.
        engine.service();
        if (!loop->write_pending) {
            loop->out.clear();
            if (!engine.produce(loop->out, kH2WriteBytes).ok() && loop->out.empty()) break;
            if (!loop->out.empty()) {
                if (nopush && !corked) {
                    set_tcp_cork(tcp_socket_of(stream).native_handle(), true);
                    corked = true;
                }
                loop->write_pending = true;
                wrote = true;
                asio::async_write(stream, asio::buffer(loop->out.data(), loop->out.size()), core::WholeWrites{},
                                  [loop](const boost::system::error_code& ec, std::size_t) {
                                      loop->write_pending = false;
                                      loop->write_done = true;
                                      loop->write_ec = ec;
                                      loop->wake.resume_now();
                                  });
            } else {
                if (nopush && corked) {
                    set_tcp_cork(tcp_socket_of(stream).native_handle(), false);
                    corked = false;
                }
                // A connection with no stream open gives its write block back; a busy one keeps
                // it from one write to the next (taking a fresh block for every write costs more).
                if (engine.open_streams() == 0) loop->out.release();
                if (engine.done() || engine.failure()) break;
            }
        }
        if (engine.fatal()) break;
        // An idle connection (no stream open, nothing to write, no bytes held in the stream)
        // gives its block back and waits until the socket has something to read. Only the step
        // back from idle costs the extra turn of the event loop, never a busy read.
        // (A read that gave way after answers is a busy one.)
        if (!loop->read_pending && !loop->read_done && !loop->readable && !loop->write_pending &&
            !loop->read_yielded && loop->out.empty() && engine.open_streams() == 0 && engine.wants_read() &&
            holds_no_bytes(stream)) {
            loop->read_pending = true;
            give_h2_read_block(std::move(loop->buf));
            tcp_socket_of(stream).async_wait(asio::socket_base::wait_read, [loop](const boost::system::error_code& ec) {
                loop->read_pending = false;
                loop->read_done = true;
                loop->read_ec = ec;
                loop->read_n = 0;
                loop->readable = true;
                loop->wake.resume_now();
            });
        }
        if (!loop->read_pending && !loop->read_done && engine.wants_read() && wrote && !loop->read_yielded) {
            // Right after its answers went out the client has seldom sent more, so a read tried
            // now mostly finds nothing and costs a system call for nothing: the read starts on
            // the next turn, after the loop's other ready work (the client's bytes cannot be
            // missed meanwhile: a read tries the socket before it waits).
            loop->read_yielded = true;
            loop->wake.notify();
        } else if (!loop->read_pending && !loop->read_done && engine.wants_read()) {
            loop->read_yielded = false;
            loop->read_pending = true;
            loop->readable = false;
            if (!loop->buf) loop->buf = take_h2_read_block();
            stream.async_read_some(asio::buffer(loop->buf.get(), kH2ReadBlock),
                                   [loop](const boost::system::error_code& ec, std::size_t n) {
                                       loop->read_pending = false;
                                       loop->read_done = true;
                                       loop->read_ec = ec;
                                       loop->read_n = n;
                                       loop->wake.resume_now();
                                   });
        }
        if (parking && loop->read_pending && !loop->idle_wait && !loop->write_pending && loop->out.empty() &&
            engine.open_streams() == 0) {
            // The connection waits for its client with nothing else to do: the sweep may ask
            // it to park. Answers given in this task count it in its loop's crowd; with a large
            // crowd it parks at once (see `IdleParking::kCrowd`).
            if (engine.requests_served() > answered_before) idle.answered();
            loop->idle_wait = true;
            idle.begin();
            if (idle.park_at_once() && engine.idle_state()) {
                loop->park_now = true;
                idle.end_now();
            }
        }
        co_await loop->wake.wait();
    }

    if (parking && parking->parked) {
        // Nothing is under way: the idle wait ended, and no write was pending.
        engine.shutdown();
        drain_reg.reset();
        give_h2_read_block(std::move(loop->buf));
        loop->out.release();
        co_return core::Status{};
    }
    const std::size_t open = engine.open_streams();
    core::Status result;
    if (engine.fatal()) result = *engine.fatal();
    else if (io_error) result = *io_error;
    else if (engine.failure()) result = *engine.failure();
    else if (ended_by_peer && open > 0) result = http2_error(kEngineIncomplete);
    // Our GOAWAY (and the answers before it) went out whole, and the client may still be
    // sending: closing now would reset the connection, and the client might never read them.
    const bool linger = engine.goaway_sent() && !engine.fatal() && !io_error && !ended_by_peer;
    engine.shutdown();
    drain_reg.reset();

    if (linger) {
        // All it had to say is written: the session goes before the wait for the client's end.
        engine.drop_session();
        co_await h2_detail::linger_then_close(stream, loop);
        co_return result;
    }
    auto& sock = tcp_socket_of(stream);
    boost::system::error_code ec;
    if (loop->read_pending || loop->write_pending) {
        sock.cancel(ec);
        while (loop->read_pending || loop->write_pending) co_await loop->wake.wait();
    }
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    sock.close(ec);
    co_return result;
}

}  // namespace kirvo::serving
