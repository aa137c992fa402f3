// Reads from a plain TCP backend connection on real loopback sockets. After a read that left
// the socket drained, the connection waits for the reactor's readiness instead of trying the
// socket: the next bytes still arrive, a cancelled or closed read still ends, and an idle
// connection whose backend closed it or sent anything is still never handed out again.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/body.hpp"
#include "proxy/http1_client.hpp"
#include "proxy/idle_pool.hpp"

namespace kirvo::router {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct ReadOutcome {
    error_code ec;
    std::string bytes;
};

class TransportRead : public ::testing::Test {
protected:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<H1Connection> conn_;
    tcp::socket backend_{io_};

    void SetUp() override {
        tcp::socket ours(io_);
        ours.connect(acceptor_.local_endpoint());
        backend_ = acceptor_.accept();
        conn_ = std::make_shared<H1Connection>(Transport(std::move(ours)));
    }

    // Starts one read of the connection; the outcome is filled when it ends.
    std::shared_ptr<std::optional<ReadOutcome>> start_read(asio::cancellation_slot slot = {}) {
        auto out = std::make_shared<std::optional<ReadOutcome>>();
        asio::co_spawn(io_, read_once(conn_, out), asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       }));
        return out;
    }

    static asio::awaitable<void> read_once(std::shared_ptr<H1Connection> conn,
                                           std::shared_ptr<std::optional<ReadOutcome>> out) {
        std::string buf(4096, '\0');
        auto [ec, n] = co_await conn->transport().read_some(asio::buffer(buf));
        *out = ReadOutcome{ec, buf.substr(0, n)};
    }

    // Runs the event loop until `done` holds (at most about ten seconds).
    template <class Pred>
    bool run_until(Pred done) {
        for (int i = 0; i < 10000 && !done(); ++i) {
            io_.restart();
            io_.poll();
            if (!done()) std::this_thread::sleep_for(1ms);
        }
        return done();
    }

    // The backend answers a read already waiting, as a backend answers a request, and the
    // connection reads the whole answer: the socket is drained.
    void exchange(std::string_view answer) {
        auto read = start_read();
        io_.restart();
        io_.poll();
        ASSERT_FALSE(read->has_value());
        asio::write(backend_, asio::buffer(answer));
        ASSERT_TRUE(run_until([&] { return read->has_value(); }));
        ASSERT_FALSE((*read)->ec);
        ASSERT_EQ((*read)->bytes, answer);
    }
};

TEST_F(TransportRead, TheNextBytesArriveAfterADrainedRead) {
    exchange("first answer");
    auto read = start_read();
    io_.restart();
    io_.poll();
    EXPECT_FALSE(read->has_value());  // nothing came yet: the read waits
    asio::write(backend_, asio::buffer(std::string_view("second answer")));
    ASSERT_TRUE(run_until([&] { return read->has_value(); }));
    EXPECT_FALSE((*read)->ec);
    EXPECT_EQ((*read)->bytes, "second answer");
}

TEST_F(TransportRead, BytesThatCameBeforeTheReadStartedAreRead) {
    exchange("first answer");
    asio::write(backend_, asio::buffer(std::string_view("already here")));
    // The event is handled while no read waits; the read that starts later still gets them.
    io_.restart();
    io_.poll();
    auto read = start_read();
    ASSERT_TRUE(run_until([&] { return read->has_value(); }));
    EXPECT_FALSE((*read)->ec);
    EXPECT_EQ((*read)->bytes, "already here");
}

TEST_F(TransportRead, AWaitingReadEndsWhenItsWaitEnds) {
    enum class End { Cancelled, ConnectionClosed, BackendEndedTheStream };
    struct Case {
        const char* what;
        End end;
        error_code ec;       // empty: any error
        bool still_usable;   // a later read gets the backend's next bytes
    };
    const Case cases[] = {
        {"cancelled", End::Cancelled, asio::error::operation_aborted, true},
        {"the connection closed", End::ConnectionClosed, {}, false},
        {"the backend ended the stream", End::BackendEndedTheStream, asio::error::eof, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        exchange("first answer");
        asio::cancellation_signal cancel;
        auto read = start_read(cancel.slot());
        io_.restart();
        io_.poll();
        ASSERT_FALSE(read->has_value());
        if (c.end == End::Cancelled) cancel.emit(asio::cancellation_type::terminal);
        if (c.end == End::ConnectionClosed) conn_->abort();
        if (c.end == End::BackendEndedTheStream) backend_.close();
        ASSERT_TRUE(run_until([&] { return read->has_value(); }));
        if (c.ec) EXPECT_EQ((*read)->ec, c.ec);
        else EXPECT_TRUE((*read)->ec);
        if (c.still_usable) {
            auto next = start_read();
            asio::write(backend_, asio::buffer(std::string_view("later")));
            ASSERT_TRUE(run_until([&] { return next->has_value(); }));
            EXPECT_FALSE((*next)->ec);
            EXPECT_EQ((*next)->bytes, "later");
        }
    }
}

TEST_F(TransportRead, AnIdleConnectionIsHandedOutOnlyWhileNothingArrived) {
    // What the backend does while the connection sits in the pool; null: nothing.
    using Arrival = void (*)(tcp::socket&);
    const std::pair<const char*, Arrival> arrivals[] = {
        {"untouched", nullptr},
        {"closed by the backend", [](tcp::socket& b) { b.close(); }},
        {"the backend sent bytes",
         [](tcp::socket& b) { asio::write(b, asio::buffer(std::string_view("HTTP/1.1 408 x\r\n"))); }},
    };
    for (const auto& [what, arrival] : arrivals) {
        SCOPED_TRACE(what);
        SetUp();
        exchange("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
        auto pool = std::make_shared<H1IdlePool>(4, 300s);
        H1Connection* raw = conn_.get();
        pool->put("o", conn_);
        if (arrival) {
            arrival(backend_);
            EXPECT_TRUE(run_until([&] { return !raw->transport().looks_idle_and_open(); }));
        } else {
            io_.restart();
            io_.poll();
        }
        std::shared_ptr<H1Connection> got = pool->take("o");
        EXPECT_EQ(got != nullptr, arrival == nullptr);
        if (got) {
            // Still usable: the next answer is read.
            asio::write(backend_, asio::buffer(std::string_view("next")));
            auto read = start_read();
            ASSERT_TRUE(run_until([&] { return read->has_value(); }));
            EXPECT_EQ((*read)->bytes, "next");
        }
        conn_.reset();
        got.reset();
        pool.reset();
        io_.restart();
        io_.poll();
    }
}

TEST_F(TransportRead, ACloseTheReactorHasNotSeenYet) {
    exchange("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
    auto pool = std::make_shared<H1IdlePool>(4, 300s);
    pool->put("o", conn_);
    backend_.close();  // the end of stream is on our socket; the event loop has not run since
    // Asked, the socket tells: the connection is not handed out.
    EXPECT_EQ(pool->take("o", true), nullptr);

    // Taken on the reactor's word alone, a request that can go out again is resent on a new
    // connection once the closed one gives no answer.
    SetUp();
    exchange("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
    pool->put("o", conn_);
    backend_.close();
    std::shared_ptr<H1Connection> got = pool->take("o");
    ASSERT_EQ(got, conn_);
    auto origin = origin_of("http://127.0.0.1:1");
    ASSERT_TRUE(origin.ok());
    struct Case {
        const char* method;
        bool with_body;
        bool retry;
    };
    for (const Case& c : {Case{"GET", false, true}, Case{"HEAD", false, true}, Case{"POST", false, false},
                          Case{"GET", true, false}}) {
        SCOPED_TRACE(std::string(c.method) + (c.with_body ? " with a body" : ""));
        if (!got) {
            SetUp();
            exchange("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
            pool->put("o", conn_);
            backend_.close();
            got = pool->take("o");
            ASSERT_EQ(got, conn_);
        }
        core::Request req;
        req.method = c.method;
        req.target = "http://127.0.0.1:1/x";
        req.headers.append("host", std::string("b"));
        if (c.with_body) {
            req.headers.append("content-length", std::string("0"));
            req.body = std::make_unique<core::MemoryBodyStream>(std::string());
        }
        auto result = std::make_shared<std::optional<bool>>();
        asio::co_spawn(
            io_,
            [](std::shared_ptr<H1Connection> conn, core::Request& r, Origin o,
               std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
                H1ExchangeResult x = co_await http1_exchange(std::move(conn), r, o, ReuseFn{});
                EXPECT_FALSE(x.result.ok());
                *out = x.retry;
            }(std::move(got), req, *origin, result),
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        ASSERT_TRUE(run_until([&] { return result->has_value(); }));
        EXPECT_EQ(**result, c.retry);
    }
}

}  // namespace
}  // namespace kirvo::router
