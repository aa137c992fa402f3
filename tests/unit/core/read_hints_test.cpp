#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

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
