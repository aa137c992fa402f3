/*
 * Accepts TCP connections and carries bytes between each client and an upstream. run_stream_tcp
 * gives the accept loop a starter that spawns one stream_connection per socket; this runs
 * handle_stream_tcp, which reads the PROXY header, resolves and connects the upstream, sends on
 * the surplus bytes and enters copy_both_ways. There one coroutine per direction and, with an idle
 * limit, a watchdog share a CopyState. It lives in the frame of copy_both_ways, so all of them
 * must end before that returns.
 */
#include "stream/tcp_forward.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/async.hpp"
#include "logging/log.hpp"
#include "proxy/connector.hpp"
#include "proxy/transport.hpp"
#include "serving/accept_loop.hpp"
#include "serving/connection_common.hpp"
#include "serving/proxy_header.hpp"
#include "stream/upstream.hpp"

namespace kirvo::stream {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The result is ignored: without the option the connection still works, only small writes may be
// held back.
void set_nodelay(tcp::socket& s) noexcept {
    const int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The first failure of either direction; closing both sockets ends the other direction too.
// Each completed read or write moves the session's idle deadline; the watchdog closes both
// sockets once the deadline has passed.
struct CopyState {
    tcp::socket& a;
    tcp::socket& b;
    std::optional<core::KirvoError> error;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    // Counts down as the copies end; zero tells the watchdog that there is nothing left to guard.
    int directions_left = 2;
    // Set before the sockets are closed for idleness, so that `fail` does not record the aborted
    // reads and writes as an error.
    bool idle_closed = false;
    // Null when the session has no idle limit.
    asio::steady_timer* watchdog = nullptr;

    void fail(const boost::system::error_code& ec) {
        if (error || idle_closed) return;  // the other direction's abort, caused by the close below
        // Stored before the close, because the close makes the other direction fail too and the
        // test above must already see an error.
        error = router::io_error_from(ec);
        close_both();
    }
    void close_both() {
        boost::system::error_code ignored;
        a.close(ignored);
        b.close(ignored);
    }
    void moved() { last_activity = std::chrono::steady_clock::now(); }
    void direction_done() {
        // Wakes the watchdog at once; otherwise a finished session would linger until its idle
        // deadline.
        if (--directions_left == 0 && watchdog) watchdog->cancel();
    }
};

asio::awaitable<void> copy_one_way(tcp::socket& from, tcp::socket& to, CopyState& state) {
    // Counts the direction as done on every way out of the coroutine, so no co_return below has to
    // remember it.
    struct Done {
        CopyState& state;
        ~Done() { state.direction_done(); }
    } done{state};
    // The bytes start out unset; only the n bytes just read are written out.
    std::unique_ptr<char[]> buf(new char[kStreamCopyBuffer]);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kStreamCopyBuffer), core::use_nothrow);
        if (ec == asio::error::eof) {
            // The other way keeps flowing: only this direction's sending half ends.
            boost::system::error_code sec;
            // Passes the end of data on to the receiver. A request whose sender has finished can
            // still get its answer through the other copy.
            to.shutdown(tcp::socket::shutdown_send, sec);
            if (sec) state.fail(sec);
            co_return;
        }
        if (ec) {
            state.fail(ec);
            co_return;
        }
        state.moved();
        // Completes only when all n bytes are written or an error occurs, so the buffer is free
        // for the next read and a slow receiver holds back the sender.
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n), core::use_nothrow);
        (void)written;
        if (wec) {
            state.fail(wec);
            co_return;
        }
        state.moved();
    }
}

// Sleeps until the idle deadline, moved meanwhile by the copies, has really passed; then ends
// the session. Ends at once when both directions are done first.
asio::awaitable<void> watch_idle(asio::steady_timer& timer, CopyState& state, std::chrono::seconds limit) {
    while (state.directions_left > 0) {
        // The copies only store a time and leave the timer alone. With a limit of 60 s and the
        // last bytes at second 50, the timer set for second 60 wakes, finds the deadline at 110
        // and is set again.
        timer.expires_at(state.last_activity + limit);
        auto [ec] = co_await timer.async_wait(core::use_nothrow);
        // After an error `fail` has already closed both sockets, so nothing is left to do.
        if (state.directions_left == 0 || state.error) co_return;
        if (ec && ec != asio::error::operation_aborted) co_return;
        // Reached after a cancelled wait as well; the clock decides, not the way the wait ended.
        if (std::chrono::steady_clock::now() < state.last_activity + limit) continue;
        state.idle_closed = true;
        state.close_both();
        co_return;
    }
}

// Tries the addresses in order, each with a socket of its own family; the last failure is the
// result.
asio::awaitable<core::Result<tcp::socket>> connect_upstream(const std::vector<ResolvedUpstream>& addresses) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<core::KirvoError> last;
    for (const auto& a : addresses) {
        const tcp::endpoint ep(a.address, a.port);
        auto sock = router::open_socket(ex, ep);
        // A family the host cannot open a socket for costs only this address; the next one is
        // still tried.
        if (!sock.ok()) {
            last = std::move(sock).error();
            continue;
        }
        set_nodelay(*sock);
        auto [ec] = co_await sock->async_connect(ep, core::use_nothrow);
        if (!ec) co_return std::move(*sock);
        last = router::io_error_from(ec);
    }
    // `last` is empty only when the list was empty, since each failed address sets it.
    co_return last ? std::move(*last) : core::KirvoError::io(core::IoError::custom(EINVAL, "could not resolve to any address"));
}

asio::awaitable<void> stream_connection(tcp::socket client, tcp::endpoint peer, std::string upstream,
                                        std::shared_ptr<serving::DrainTracker> tracker, bool proxy_protocol,
                                        asio::thread_pool* pool, std::chrono::seconds idle_limit) {
    // Held for the whole coroutine, so the connection stays counted through the lookup and the
    // connect, not just the copying.
    const serving::DrainGuard guard(std::move(tracker));
    const core::Status done =
        co_await handle_stream_tcp(std::move(client), std::move(upstream), proxy_protocol, *pool, idle_limit);
    // The task is detached and nobody receives its result, so a failure is logged here and ends
    // here.
    if (!done.ok())
        logging::warn("kirvo", fmt::format("stream tcp connection from {} failed: {}", serving::endpoint_text(peer),
                                           done.error().display()));
}

}  // namespace

asio::awaitable<core::Status> copy_both_ways(tcp::socket& client, tcp::socket& upstream,
                                             std::chrono::seconds idle_limit) {
    using namespace asio::experimental::awaitable_operators;
    CopyState state{client, upstream, std::nullopt};
    // A limit of zero means none: no timer and no watchdog are started.
    if (idle_limit.count() == 0) {
        // `&&` waits for both copies. They put I/O errors into `state` instead of throwing, so one
        // direction ending does not cancel the other.
        co_await (copy_one_way(client, upstream, state) && copy_one_way(upstream, client, state));
    } else {
        // Declared in this block, outside the awaited group, so it outlives the watchdog and the
        // copies that cancel it through `state`.
        asio::steady_timer watchdog(co_await asio::this_coro::executor);
        state.watchdog = &watchdog;
        co_await (copy_one_way(client, upstream, state) && copy_one_way(upstream, client, state) &&
                  watch_idle(watchdog, state, idle_limit));
    }
    if (state.error) co_return std::move(*state.error);
    // An idle close is a normal end: it is logged for debugging and the status stays ok.
    if (state.idle_closed && logging::enabled(logging::Level::Debug, "kirvo"))
        logging::debug("kirvo", fmt::format("stream tcp session idle for {}s: closed", idle_limit.count()));
    co_return core::Status{};
}

asio::awaitable<core::Status> handle_stream_tcp(tcp::socket client, std::string upstream, bool proxy_protocol,
                                                asio::thread_pool& pool, std::chrono::seconds idle_limit) {
    // Comes before the lookup, so a client with a bad header costs neither a name lookup nor an
    // upstream connection.
    auto header = co_await serving::parse_proxy_header(client, proxy_protocol);
    if (!header.ok()) co_return std::move(header).error();
    // Asked for on each connection; this function keeps no addresses for the next one.
    auto addresses = co_await resolve_upstream(pool, upstream);
    if (!addresses.ok()) co_return std::move(addresses).error();
    auto connected = co_await connect_upstream(*addresses);
    if (!connected.ok()) co_return std::move(connected).error();
    tcp::socket& up = *connected;
    // What the client sent behind its PROXY header goes first.
    if (!header->surplus.empty()) {
        // Must finish before the copying starts, or later client bytes could overtake these.
        auto [ec, n] = co_await asio::async_write(up, asio::buffer(header->surplus), core::use_nothrow);
        (void)n;
        if (ec) co_return router::io_error_from(ec);
    }
    co_return co_await copy_both_ways(client, up, idle_limit);
}

asio::awaitable<void> run_stream_tcp(std::shared_ptr<tcp::acceptor> listener, config::StreamProxyConfig config,
                                     serving::ShutdownReceiver shutdown,
                                     std::shared_ptr<serving::DrainTracker> tracker, bool proxy_protocol,
                                     StreamRuntime runtime, bool listener_nodelay) {
    logging::info("kirvo", fmt::format("stream proxy {} listening on {} -> {} (tls_passthrough={})", config.name,
                                       config.listen, config.proxy_pass, config.tls_passthrough ? "true" : "false"));
    const std::string failed = fmt::format("stream proxy {} failed", config.name);
    const std::string accept_error = fmt::format("stream proxy {} accept error", config.name);
    // A plain pointer, copied into each connection: the pool must outlive all of them.
    asio::thread_pool* pool = runtime.blocking;
    std::string upstream = config.proxy_pass;
    // Past a year the limit means none: the deadline arithmetic stays far from overflow.
    const std::chrono::seconds idle_limit(std::min<std::uint64_t>(config.proxy_timeout, 365ull * 24 * 3600));
    // The captures are copies, so the connections do not depend on this coroutine's frame.
    std::function<serving::ConnectionStarter(const std::string&)> make_starter =
        [tracker, proxy_protocol, pool, upstream, listener_nodelay, idle_limit](const std::string&) {
            return serving::ConnectionStarter([=](tcp::socket socket, tcp::endpoint peer) {
                if (!listener_nodelay) set_nodelay(socket);
                // Taken before the call below: the order in which arguments are evaluated is not
                // fixed, and the socket may be moved from first.
                auto ex = socket.get_executor();
                serving::spawn_detached(ex,
                                        stream_connection(std::move(socket), peer, upstream, tracker,
                                                          proxy_protocol, pool, idle_limit),
                                        "stream tcp connection");
            });
        };
    co_await serving::run_accept_loop(std::move(shutdown), std::move(listener), runtime.executors,
                                      serving::AcceptLoopLabels{failed, accept_error, true}, std::move(make_starter));
}

}  // namespace kirvo::stream
