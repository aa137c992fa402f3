#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "core/async.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace kirvo::core;

namespace {

// Two ends of a loopback TCP connection on one event loop.
struct Pair {
    asio::io_context ctx{1};
    tcp::socket near{ctx}, far{ctx};
    Pair() {
        tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        near.connect(acc.local_endpoint());
        acc.accept(far);
        near.non_blocking(true);
    }
    // Nothing to read yet: the receive that proves it, then the hint.
    void find_empty() {
        char c;
        error_code ec;
        std::size_t n = 0;
        ASSERT_FALSE(recv_now(near.native_handle(), asio::buffer(&c, 1), ec, n));
    }
};

// What the peer does after the read has begun waiting.
enum class Then { Sends, Closes };

}  // namespace

// A read that was told the socket is empty waits without trying it, and must still complete
// with whatever arrives after that: bytes, or the end.
TEST(ReadHints, AReadToldTheSocketIsEmptyStillGetsWhatArrivesLater) {
    for (const Then then : {Then::Sends, Then::Closes}) {
        SCOPED_TRACE(then == Then::Sends ? "sends" : "closes");
        Pair p;
        p.find_empty();
        char buf[64];
        std::optional<std::tuple<error_code, std::size_t>> got;
        asio::co_spawn(
            p.ctx,
            [&]() -> asio::awaitable<void> { got = co_await recv_when_ready(p.near, asio::buffer(buf)); },
            asio::detached);
        p.ctx.poll();
        ASSERT_FALSE(got);
        if (const auto waits = read_still_waits(p.near)) {
            EXPECT_TRUE(*waits);
        }
        if (then == Then::Sends) asio::write(p.far, asio::buffer(std::string("hello")));
        else p.far.close();
        while (!got) p.ctx.run_one();
        const auto [ec, n] = *got;
        if (then == Then::Sends) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(std::string(buf, n), "hello");
        } else {
            EXPECT_EQ(ec, asio::error::eof);
        }
    }
}

// A watch whose first try met the end has completed even though its completion has not run
// yet: it no longer waits, so a taker must not trust the socket to be silent.
TEST(ReadHints, AWatchThatMetTheEndNoLongerWaitsBeforeItsCompletionRuns) {
    Pair p;
    p.far.close();
    // The end has reached this side before the watch begins (a loaded machine may deliver it later).
    pollfd arrived{p.near.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
    char peeked = 0;
    bool ran = false;
    p.near.async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                         [&](const error_code&, std::size_t) { ran = true; });
    const std::optional<bool> waits = read_still_waits(p.near);
    if (!waits) GTEST_SKIP() << "the event loop's state cannot be looked at with this Boost";
    EXPECT_FALSE(*waits);
    EXPECT_FALSE(ran);
    p.ctx.poll();
    EXPECT_TRUE(ran);
}

// One that met nothing still waits, and stops waiting once an arrival's event is handled.
TEST(ReadHints, AWatchStillWaitsUntilSomethingArrives) {
    Pair p;
    p.find_empty();
    found_empty(p.near);
    char peeked = 0;
    bool ran = false;
    p.near.async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                         [&](const error_code&, std::size_t) { ran = true; });
    p.ctx.poll();
    const std::optional<bool> waits = read_still_waits(p.near);
    if (!waits) GTEST_SKIP() << "the event loop's state cannot be looked at with this Boost";
    EXPECT_TRUE(*waits);
    asio::write(p.far, asio::buffer(std::string("x")));
    while (!ran) p.ctx.run_one();
    EXPECT_EQ(peeked, 'x');
    EXPECT_FALSE(*read_still_waits(p.near));
}

namespace {

// How the receive that empties the socket is made: by the caller itself, or by a read that
// waited for readiness.
enum class By { OwnCall, Waited };

// What the peer sends before that receive: bytes, or bytes and then its end.
enum class Before { Bytes, BytesThenEnd };

// Reads as the server's connections read: at once unless the socket is known to be empty, else
// once it is readable.
asio::awaitable<std::tuple<error_code, std::size_t>> read_like_a_connection(tcp::socket& s, asio::mutable_buffer room) {
    error_code ec;
    std::size_t n = 0;
    if (try_receive(s, room, ec, n)) co_return std::tuple{ec, n};
    co_return co_await recv_when_ready(s, room);
}

// Runs the loop until the read has ended; false when nothing happens for ten seconds (a read
// that missed its event would wait forever).
bool run_until_read(asio::io_context& ctx, const std::optional<std::tuple<error_code, std::size_t>>& got) {
    while (!got)
        if (ctx.run_one_for(std::chrono::seconds(10)) == 0) return false;
    return true;
}

}  // namespace

// A receive that empties a socket whose peer's end is reported lets the next read wait without
// trying the socket; that read must still get whatever comes after, and an end that came with
// the bytes must never be lost (no event would bring it again).
TEST(ReadHints, AReceiveThatEmptiesTheSocketLosesNoLaterByteAndNoEnd) {
    for (const By by : {By::OwnCall, By::Waited}) {
        for (const Before before : {Before::Bytes, Before::BytesThenEnd}) {
            SCOPED_TRACE(std::string(by == By::OwnCall ? "own call, " : "waited, ") +
                         (before == Before::Bytes ? "bytes" : "bytes then end"));
            Pair p;
            // Several reads in turn: the loop must not stop when one has ended.
            const auto busy = asio::make_work_guard(p.ctx);
            report_peer_end(p.near);
            char buf[64];
            std::optional<std::tuple<error_code, std::size_t>> got;
            const auto read = [&] {
                got.reset();
                asio::co_spawn(
                    p.ctx,
                    [&]() -> asio::awaitable<void> { got = co_await read_like_a_connection(p.near, asio::buffer(buf)); },
                    asio::detached);
            };
            if (by == By::Waited) {
                p.find_empty();
                found_empty(p.near);
                read();
                p.ctx.poll();
                ASSERT_FALSE(got);
            }
            asio::write(p.far, asio::buffer(std::string("hello")));
            if (before == Before::BytesThenEnd) p.far.shutdown(tcp::socket::shutdown_send);
            // Everything sent has reached this side before the loop looks (a loaded machine
            // may deliver it later).
            pollfd arrived{p.near.native_handle(), POLLIN | POLLRDHUP, 0};
            ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
            if (before == Before::BytesThenEnd) {
                while ((arrived.revents & POLLRDHUP) == 0) {
                    ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
                }
            }
            if (by == By::OwnCall) read();
            ASSERT_TRUE(run_until_read(p.ctx, got));
            ASSERT_FALSE(std::get<0>(*got));
            ASSERT_EQ(std::string(buf, std::get<1>(*got)), "hello");
            const std::optional<bool> known_empty = nothing_arrived(p.near);
            if (!known_empty) GTEST_SKIP() << "the event loop's state cannot be looked at with this Boost";
            // Waited for, the end came in the event that woke the read: the socket is not taken
            // for empty. Read by an own call before the loop looked, it may be; the end's own
            // event then wakes the next read.
            if (before == Before::Bytes || by == By::Waited) {
                EXPECT_EQ(*known_empty, before == Before::Bytes);
            }
            read();
            p.ctx.poll();
            if (before == Before::Bytes) {
                EXPECT_FALSE(got);
                asio::write(p.far, asio::buffer(std::string("more")));
                ASSERT_TRUE(run_until_read(p.ctx, got));
                EXPECT_FALSE(std::get<0>(*got));
                EXPECT_EQ(std::string(buf, std::get<1>(*got)), "more");
            } else {
                ASSERT_TRUE(run_until_read(p.ctx, got));
                EXPECT_EQ(std::get<0>(*got), asio::error::eof);
            }
        }
    }
}

// Without the peer's end reported, a receive short of its room proves nothing: the next read
// tries the socket first.
TEST(ReadHints, AShortReceiveProvesNothingUnlessThePeersEndIsReported) {
    Pair p;
    asio::write(p.far, asio::buffer(std::string("hello")));
    pollfd arrived{p.near.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
    char buf[64];
    error_code ec;
    std::size_t n = 0;
    ASSERT_TRUE(try_receive(p.near, asio::buffer(buf), ec, n));
    ASSERT_EQ(n, 5u);
    const std::optional<bool> known_empty = nothing_arrived(p.near);
    if (!known_empty) GTEST_SKIP() << "the event loop's state cannot be looked at with this Boost";
    EXPECT_FALSE(*known_empty);
}
