#pragma once
// Completion tokens and small helpers for coroutines on the worker's runtime.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/version.hpp>

#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kirvo::core {

namespace asio = boost::asio;

// Errors as values: `auto [ec, n] = co_await sock.async_read_some(buf, use_nothrow);`
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// A completion condition for `asio::async_write` that offers the stream all that is left on
// every call. Asio's own conditions stop each call at 64 KiB and queue the next piece behind
// every other ready handler of the event loop, so a large write went out a piece per turn,
// after every other busy connection's.
struct WholeWrites {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const noexcept {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// Reads what has already arrived on a stream socket, without waiting: true with the bytes read
// (`n`), or with the end (`eof`) or an error in `ec`; false when nothing has arrived yet. An
// awaited read that would complete at once still makes a trip through the event loop, and one
// awaited after this found nothing would first try (and fail) once more: callers await the
// socket's readiness instead and call this again.
inline bool recv_now(int fd, asio::mutable_buffer buf, boost::system::error_code& ec, std::size_t& n) noexcept {
    ec.clear();
    n = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) {
            n = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            ec = asio::error::eof;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        ec = boost::system::error_code(errno, asio::error::get_system_category());
        return true;
    }
}

// Boost 1.81's epoll reactor, whose private state `found_empty` and `read_still_waits` reach;
// other versions or reactors go without (reads then try the socket first, which is correct, only
// dearer).
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KIRVO_READ_HINTS 1
namespace detail {
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>);
void mark_read_drained(asio::detail::epoll_reactor::per_descriptor_data state) noexcept;
bool read_queued(asio::detail::epoll_reactor::per_descriptor_data state) noexcept;
void report_end(asio::detail::epoll_reactor::per_descriptor_data state) noexcept;
void mark_emptied(asio::detail::epoll_reactor::per_descriptor_data state) noexcept;
bool reads_try_first(asio::detail::epoll_reactor::per_descriptor_data state) noexcept;
template <class Socket>
auto reactor_state(Socket& sock) noexcept {
    struct Access : Socket {
        static auto state(Socket& s) noexcept { return (s.*(&Access::impl_)).get_implementation().reactor_data_; }
    };
    return Access::state(sock);
}
}  // namespace detail
#endif

// Tells the event loop that a receive on `sock` has just found nothing (EAGAIN), so that the next
// read it starts waits for the socket's readiness at once. Asio's reactor otherwise starts every
// read by trying the socket, a system call that fails again here, and its other way to wait
// (`async_wait`) changes the socket's epoll registration, another one. It is sound because the
// registration is edge-triggered: anything that arrives after that receive brings a readiness
// event, and every readiness event lets reads try the socket again. Call it only right after the
// receive that found nothing, before anything else runs on the event loop: an event handled in
// between would be forgotten. (Or on a socket registered but not yet connected: nothing can have
// arrived yet.) A receive that brought fewer bytes than it had room for does not
// do: the peer's end may have come with them, its event handled already.
template <class Socket>
void found_empty(Socket& sock) noexcept {
#ifdef KIRVO_READ_HINTS
    detail::mark_read_drained(detail::reactor_state(sock));
#else
    (void)sock;
#endif
}

// Whether a read started on `sock` still waits in the event loop: no readiness event has
// completed it since it began. Empty where the event loop's state cannot be looked at (see
// `found_empty`); the caller then asks the socket itself.
template <class Socket>
std::optional<bool> read_still_waits(Socket& sock) noexcept {
#ifdef KIRVO_READ_HINTS
    return detail::read_queued(detail::reactor_state(sock));
#else
    (void)sock;
    return std::nullopt;
#endif
}

// Asks the event loop to report, with each readiness event of `sock`, whether the peer has ended
// its side (EPOLLRDHUP): `note_receive` needs it to tell a receive that emptied the socket from
// one that left the peer's end behind. A system call the first time, none after; nothing where
// the event loop's state cannot be reached.
template <class Socket>
void report_peer_end(Socket& sock) noexcept {
#ifdef KIRVO_READ_HINTS
    detail::report_end(detail::reactor_state(sock));
#else
    (void)sock;
#endif
}

// Called right after a receive on `sock` brought `n` bytes where it had room for `room`, before
// anything else runs on the event loop: either a receive of the caller's own, or the read it
// awaited after `nothing_arrived` or `found_empty` said the socket was empty (such a read is only
// tried when a readiness event is handled, and its completion resumes the caller within that
// handling). A receive short of its room emptied the socket. Unless the peer's end had been
// reported by then (it is then still to be read, and no new event would say so), the next read
// may wait without trying: anything arriving later brings an event. Only once `report_peer_end`
// has been asked for `sock`; otherwise nothing.
template <class Socket>
void note_receive(Socket& sock, std::size_t n, std::size_t room) noexcept {
#ifdef KIRVO_READ_HINTS
    if (n > 0 && n < room) detail::mark_emptied(detail::reactor_state(sock));
#else
    (void)sock, (void)n, (void)room;
#endif
}

// Whether nothing has been seen arriving on `sock` since a receive found it empty (`found_empty`)
// or emptied it (`note_receive`): a read then waits without trying the socket first, and the
// socket holds neither bytes nor an end whose event has been handled. Empty where the event
// loop's state cannot be looked at. Says nothing about a socket whose end has been read.
template <class Socket>
std::optional<bool> nothing_arrived(Socket& sock) noexcept {
#ifdef KIRVO_READ_HINTS
    return !detail::reads_try_first(detail::reactor_state(sock));
#else
    (void)sock;
    return std::nullopt;
#endif
}

// `recv_now` on `sock`, unless it is known to be empty: then false at once, without a system
// call. A receive that empties the socket is noted (`note_receive`).
template <class Socket>
bool try_receive(Socket& sock, asio::mutable_buffer buf, boost::system::error_code& ec, std::size_t& n) noexcept {
    if (nothing_arrived(sock).value_or(false) || !recv_now(sock.native_handle(), buf, ec, n)) return false;
    if (!ec) note_receive(sock, n, buf.size());
    return true;
}

// After `recv_now` or `try_receive` found nothing: waits until `sock` is readable and reads what
// arrived, as `recv_now` gives it (a read that ends with an error gives that error and no
// bytes). A receive that empties the socket is noted (`note_receive`).
template <class Socket>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> recv_when_ready(Socket& sock,
                                                                                     asio::mutable_buffer buf) {
    found_empty(sock);
    auto [ec, n] = co_await sock.async_read_some(buf, use_nothrow);
    if (!ec) note_receive(sock, n, buf.size());
    co_return std::tuple{ec, n};
}

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor.
// (`co_await post(pool)` would not move the coroutine onto the pool.) `fn` must return a value.
// Pass a named callable: g++ 12 destroys a capturing lambda temporary written inside the
// `co_await` expression twice.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(asio::thread_pool& pool, Fn fn) {
    using R = std::invoke_result_t<Fn>;
    static_assert(!std::is_void_v<R>, "run_blocking needs a value");
    auto ex = co_await asio::this_coro::executor;
    std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                         void(std::exception_ptr, std::optional<R>)>(
        [&pool, ex](auto handler, Fn f) {
            asio::post(pool, [h = std::move(handler), f = std::move(f), ex]() mutable {
                std::exception_ptr ep;
                std::optional<R> result;
                try {
                    result.emplace(f());
                } catch (...) {
                    ep = std::current_exception();
                }
                asio::post(ex, [h = std::move(h), ep, result = std::move(result)]() mutable {
                    std::move(h)(ep, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(fn));
    co_return std::move(*out);
}

// Whether the coroutine's request was abandoned: its client went away and the connection
// cancelled what the request awaits. A failure seen then is the cancellation's, not a backend's.
asio::awaitable<bool> request_abandoned();

// Tells Asio that `socket`'s descriptor, made by us, is already non-blocking and nobody's
// duplicate. Asio assumes neither of a descriptor handed to it, and that costs system calls the
// descriptor does not need: it makes the socket non-blocking before the first asynchronous
// operation, and removes it from epoll before closing it (closing a descriptor nobody shares
// removes it). Its state is set directly, reached through a derived class because the member is
// protected.
template <class Socket>
void adopt_own_descriptor(Socket& socket) noexcept {
    struct Access : Socket {
        static void adopt(Socket& s) noexcept {
            namespace ops = asio::detail::socket_ops;
            auto& impl = (s.*(&Access::impl_)).get_implementation();
            impl.state_ |= ops::internal_non_blocking;
            impl.state_ &= static_cast<ops::state_type>(~ops::possible_dup);
        }
    };
    Access::adopt(socket);
}

}  // namespace kirvo::core
