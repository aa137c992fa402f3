// The pool of idle HTTP/1.x backend connections, on real loopback sockets: a connection is
// handed out only while it still looks usable, and idle ones leave when their backend closes
// them, sends anything, or when the idle time has passed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "proxy/idle_pool.hpp"

namespace kirvo::router {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
    std::shared_ptr<H1Connection> conn;  // our end, as the pool keeps it
    tcp::socket backend;                 // the backend's end
};

class IdlePool : public ::testing::Test {
protected:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    Pair connect() {
        tcp::socket ours(io_);
        ours.connect(acceptor_.local_endpoint());
        tcp::socket theirs = acceptor_.accept();
        return Pair{std::make_shared<H1Connection>(Transport(std::move(ours))), std::move(theirs)};
    }

    // Runs the event loop until the origin has no idle connection left (at most a minute).
    bool run_until_empty(const H1IdlePool& pool, const std::string& origin) {
        for (int i = 0; i < 600 && pool.idle_count(origin) != 0; ++i) {
            io_.restart();
            io_.run_for(100ms);
        }
        return pool.idle_count(origin) == 0;
    }
};

TEST_F(IdlePool, HandsOutOnlyConnectionsThatStillLookUsable) {
    enum class Then { Nothing, BackendCloses, BackendSends };
    struct Case {
        const char* what;
        Then then;
        bool taken;
    };
    const Case cases[] = {
        {"untouched", Then::Nothing, true},
        {"closed by the backend", Then::BackendCloses, false},
        {"the backend sent bytes", Then::BackendSends, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pool = std::make_shared<H1IdlePool>(4, 300s);
        Pair p = connect();
        H1Connection* raw = p.conn.get();
        pool->put("o", std::move(p.conn));
        EXPECT_EQ(pool->idle_count("o"), 1u);
        if (c.then == Then::BackendCloses) p.backend.close();
        if (c.then == Then::BackendSends) asio::write(p.backend, asio::buffer(std::string_view("HTTP/1.1 408 x\r\n")));
        // The bytes or the end of stream may take a moment on loopback: wait for them to land.
        if (c.then != Then::Nothing) {
            for (int i = 0; i < 1000 && raw->transport().looks_idle_and_open(); ++i) std::this_thread::sleep_for(1ms);
        }
        std::shared_ptr<H1Connection> got = pool->take("o");
        EXPECT_EQ(got != nullptr, c.taken);
        if (got) {
            EXPECT_EQ(got.get(), raw);
            EXPECT_TRUE(got->reused());
        }
        EXPECT_EQ(pool->idle_count("o"), 0u);
        EXPECT_EQ(pool->take("o"), nullptr);
    }
}

TEST_F(IdlePool, ConnectionsPastTheIdleTimeOrClosedByUsAreNeverHandedOut) {
    // Even one that came back a moment ago is looked at: the backend's bytes may already be there.
    auto pool = std::make_shared<H1IdlePool>(4, 300s);
    Pair talker = connect();
    H1Connection* talker_raw = talker.conn.get();
    pool->put("o", std::move(talker.conn));
    asio::write(talker.backend, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstray")));
    for (int i = 0; i < 1000 && talker_raw->transport().looks_idle_and_open(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool->take("o"), nullptr);

    Pair closed = connect();
    std::shared_ptr<H1Connection> ours = closed.conn;
    pool->put("o", std::move(closed.conn));
    ours->abort();
    EXPECT_EQ(pool->take("o"), nullptr);

    auto short_pool = std::make_shared<H1IdlePool>(4, 20ms);
    Pair old = connect();
    short_pool->put("o", std::move(old.conn));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(short_pool->take("o"), nullptr);
    EXPECT_EQ(short_pool->idle_count("o"), 0u);
}

TEST_F(IdlePool, MostRecentFirstAndAtMostTheLimitPerOrigin) {
    auto pool = std::make_shared<H1IdlePool>(2, 300s);
    Pair a = connect(), b = connect(), c = connect(), d = connect();
    H1Connection* first = a.conn.get();
    H1Connection* second = b.conn.get();
    std::shared_ptr<H1Connection> third = c.conn;
    pool->put("o", a.conn);
    pool->put("o", b.conn);
    pool->put("o", c.conn);  // over the limit: closed
    pool->put("p", d.conn);  // another origin has its own room
    EXPECT_FALSE(third->transport().is_open());
    EXPECT_EQ(pool->idle_count("o"), 2u);
    EXPECT_EQ(pool->idle_count("p"), 1u);
    EXPECT_EQ(pool->take("o").get(), second);
    EXPECT_EQ(pool->take("o").get(), first);
    EXPECT_EQ(pool->take("o"), nullptr);
}

TEST_F(IdlePool, IdleConnectionsLeaveWhenTheBackendClosesThem) {
    auto pool = std::make_shared<H1IdlePool>(4, 300s);
    Pair p = connect();
    std::shared_ptr<H1Connection> conn = p.conn;
    pool->put("o", std::move(p.conn));
    p.backend.close();
    ASSERT_TRUE(run_until_empty(*pool, "o"));
    EXPECT_FALSE(conn->transport().is_open());
}

TEST_F(IdlePool, IdleConnectionsLeaveAfterTheIdleTime) {
    auto pool = std::make_shared<H1IdlePool>(4, 50ms);
    Pair p = connect();
    std::shared_ptr<H1Connection> conn = p.conn;
    pool->put("o", std::move(p.conn));
    ASSERT_TRUE(run_until_empty(*pool, "o"));
    EXPECT_FALSE(conn->transport().is_open());
    // Closed by us: the backend sees the end of its connection.
    char c;
    boost::system::error_code ec;
    p.backend.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(IdlePool, WithoutIdleTimeNothingIsKept) {
    auto pool = std::make_shared<H1IdlePool>(4, 0s);
    Pair p = connect();
    std::shared_ptr<H1Connection> conn = p.conn;
    pool->put("o", std::move(p.conn));
    EXPECT_EQ(pool->idle_count("o"), 0u);
    EXPECT_FALSE(conn->transport().is_open());
}

}  // namespace
}  // namespace kirvo::router
