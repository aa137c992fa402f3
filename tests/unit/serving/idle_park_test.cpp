// The parking of idle connections: what wakes a parked connection (bytes, bytes already waiting,
// the peer's end; for one that speaks first, its deadline and a drain), what frees it without
// waking it (its deadline, the end of the event loop, a drain's deadline after a lingering
// close), and many woken at once. Each parked record sits on one end of a socket
// pair; the test holds the other.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "serving/connection_common.hpp"
#include "serving/idle_park.hpp"

// Inside the namespace rather than with a using-directive: the unity build puts other tests'
// files beside this one.
namespace kirvo::serving {
namespace {

using Local = boost::asio::local::stream_protocol;

struct Seen {
    int woken = 0;
    int freed = 0;
    bool wakes_at_end = false;  // the connection has something to say before it closes
};

class TestParked final : public ParkedConnection {
public:
    TestParked(boost::asio::io_context& io, int fd, Seen& seen) : socket_(io), seen_(seen) {
        socket_.assign(Local(), fd);
    }
    ~TestParked() override {
        unpark();
        ++seen_.freed;
    }

    static void park(std::unique_ptr<TestParked> p, std::shared_ptr<const ServiceContext> ctx,
                     Clock::time_point deadline) {
        const boost::asio::any_io_executor ex = p->socket_.get_executor();
        const int fd = p->socket_.native_handle();
        IdleParking::of(ex).park(std::move(p), fd, ctx, deadline, ex);
    }

protected:
    void woken(std::unique_ptr<ParkedConnection>, std::shared_ptr<const ServiceContext>,
               const boost::asio::any_io_executor&) override {
        ++seen_.woken;
    }
    bool wakes_at_end() const noexcept override { return seen_.wakes_at_end; }

private:
    Local::socket socket_;
    Seen& seen_;
};

// One parked connection and the client end of its socket pair.
struct Pair {
    int client = -1;
    ~Pair() {
        if (client >= 0) ::close(client);
    }
};

class IdleParkingTest : public ::testing::Test {
protected:
    IdleParkingTest() {
        ctx_->tracker = std::make_shared<DrainTracker>();
    }

    // Parks a new connection until `after` from now; its client end goes to `pair`.
    void park(Pair& pair, Seen& seen, Clock::duration after = std::chrono::hours(1)) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        pair.client = fds[1];
        TestParked::park(std::make_unique<TestParked>(*io_, fds[0], seen), ctx_, Clock::now() + after);
    }

    // Runs the loop until `done` holds (or a limit far beyond need, which only ends a failing test).
    template <class F>
    bool run_until(F done) {
        for (int i = 0; i < 600 && !done(); ++i) io_->run_one_for(std::chrono::milliseconds(100));
        return done();
    }

    std::size_t parked() { return IdleParking::of(io_->get_executor()).parked(); }

    std::optional<boost::asio::io_context> io_{std::in_place};
    std::shared_ptr<ServiceContext> ctx_ = std::make_shared<ServiceContext>();
};

TEST_F(IdleParkingTest, WhatWakesAParkedConnection) {
    struct Case {
        const char* name;
        bool before_parking;  // the client acts before the connection parks
        bool close;           // the client ends the connection instead of sending
    };
    const Case cases[] = {
        {"bytes", false, false},
        {"bytes already waiting", true, false},
        {"the client's end", false, true},
        {"an end already waiting", true, true},
    };
    for (const Case& k : cases) {
        Seen seen;
        Pair pair;
        auto act = [&] {
            if (k.close) {
                ::close(pair.client);
                pair.client = -1;
            } else {
                ASSERT_EQ(::write(pair.client, "G", 1), 1);
            }
        };
        if (k.before_parking) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
            pair.client = fds[1];
            act();
            TestParked::park(std::make_unique<TestParked>(*io_, fds[0], seen), ctx_, Clock::now() + std::chrono::hours(1));
        } else {
            park(pair, seen);
            io_->poll();
            EXPECT_EQ(seen.woken, 0) << k.name;
            act();
        }
        EXPECT_EQ(parked(), 1u) << k.name;
        EXPECT_TRUE(run_until([&] { return seen.freed == 1; })) << k.name;
        EXPECT_EQ(seen.woken, 1) << k.name;
        EXPECT_EQ(parked(), 0u) << k.name;
    }
}

TEST_F(IdleParkingTest, TheDeadlineFreesOnlyTheConnectionsWhoseTimeCame) {
    Seen early, late;
    Pair a, b;
    park(a, early, std::chrono::milliseconds(20));
    park(b, late);
    EXPECT_TRUE(run_until([&] { return early.freed == 1; }));
    EXPECT_EQ(early.woken, 0);
    EXPECT_EQ(late.freed, 0);
    EXPECT_EQ(parked(), 1u);
    // The client sees its connection closed.
    char c;
    EXPECT_EQ(::read(a.client, &c, 1), 0);
    // The other one is still watched.
    ASSERT_EQ(::write(b.client, "G", 1), 1);
    EXPECT_TRUE(run_until([&] { return late.woken == 1; }));
}

// A drain lets a parked connection of its group wait for one more request until the drain's
// last-request deadline: a request then wakes it; at the deadline it is closed lingering (its
// sending side first, what the client still sends dropped until the client's end). Other groups
// are left alone.
TEST_F(IdleParkingTest, ADrainBoundsTheWaitOfItsGroupAndClosesLingering) {
    auto other = std::make_shared<ServiceContext>();
    other->tracker = std::make_shared<DrainTracker>();
    Seen asks, silent, theirs;
    Pair a, b, c;
    park(a, asks);
    park(b, silent);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    c.client = fds[1];
    TestParked::park(std::make_unique<TestParked>(*io_, fds[0], theirs), other, Clock::now() + std::chrono::hours(1));
    ctx_->tracker->start_drain(std::chrono::milliseconds(300));
    io_->poll();
    // A request sent while the group drains still wakes its connection.
    ASSERT_EQ(::write(a.client, "G", 1), 1);
    EXPECT_TRUE(run_until([&] { return asks.woken == 1; }));
    // The silent one sees its end at the deadline, not before; it is not freed until its
    // client's end (or the linger's own limit).
    char ch;
    EXPECT_TRUE(run_until([&] { return ::read(b.client, &ch, 1) == 0; }));
    EXPECT_GE(Clock::now(), ctx_->tracker->last_request_deadline());
    EXPECT_EQ(silent.woken, 0);
    // What the client sends now is dropped: the connection ends cleanly, without a reset.
    ASSERT_EQ(::write(b.client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    ::shutdown(b.client, SHUT_WR);
    EXPECT_TRUE(run_until([&] { return silent.freed == 1; }));
    EXPECT_EQ(silent.woken, 0);
    EXPECT_EQ(theirs.freed, 0);
    // An emptied group lets go of its context at once; the other still holds its own.
    EXPECT_EQ(ctx_.use_count(), 1);
    EXPECT_EQ(other.use_count(), 2);
    ASSERT_EQ(::write(c.client, "G", 1), 1);
    EXPECT_TRUE(run_until([&] { return theirs.woken == 1; }));
    EXPECT_EQ(other.use_count(), 1);
}

// A connection that has something to say before it closes (an HTTP/2 connection's PING or
// GOAWAY) is woken, not closed, by its deadline and by a drain of its group; the drain wakes it at
// once, while the others of the group wait for the drain's deadline.
TEST_F(IdleParkingTest, TheEndOfTheWaitWakesAConnectionThatSpeaksFirst) {
    Seen timed, drained, plain;
    timed.wakes_at_end = drained.wakes_at_end = true;
    Pair a, b, c;
    park(a, timed, std::chrono::milliseconds(20));
    park(b, drained);
    park(c, plain);
    EXPECT_TRUE(run_until([&] { return timed.freed == 1; }));
    EXPECT_EQ(timed.woken, 1);
    EXPECT_EQ(drained.woken + plain.woken + drained.freed + plain.freed, 0);
    ctx_->tracker->start_drain(std::chrono::seconds(600));
    EXPECT_TRUE(run_until([&] { return drained.freed == 1; }));
    EXPECT_EQ(drained.woken, 1);
    EXPECT_EQ(plain.freed, 0);
    EXPECT_EQ(parked(), 1u);
}

// A client that neither sends nor closes does not hold a lingering close for long.
TEST_F(IdleParkingTest, ALingeringCloseEndsAtItsLimit) {
    Seen seen;
    Pair pair;
    park(pair, seen);
    ctx_->tracker->start_drain(std::chrono::milliseconds(0));
    EXPECT_TRUE(run_until([&] { return seen.freed == 1; }));
    EXPECT_EQ(seen.woken, 0);
    EXPECT_EQ(parked(), 0u);
}

TEST_F(IdleParkingTest, TheEndOfTheEventLoopFreesParkedConnections) {
    Seen seen;
    Pair pair;
    park(pair, seen);
    io_->poll();
    io_.reset();
    EXPECT_EQ(seen.freed, 1);
    EXPECT_EQ(seen.woken, 0);
    char c;
    EXPECT_EQ(::read(pair.client, &c, 1), 0);
}

TEST_F(IdleParkingTest, ManyWokenAtOnceAreAllWoken) {
    // More than the parking takes from its readiness set in one pass.
    constexpr int kCount = 200;
    std::vector<Seen> seen(kCount);
    std::vector<Pair> pairs(kCount);
    for (int i = 0; i < kCount; ++i) park(pairs[i], seen[i]);
    io_->poll();
    for (auto& p : pairs) ASSERT_EQ(::write(p.client, "G", 1), 1);
    EXPECT_TRUE(run_until([&] {
        for (const Seen& s : seen)
            if (s.woken != 1 || s.freed != 1) return false;
        return true;
    }));
    EXPECT_EQ(parked(), 0u);
    // The parking watches again for the next ones.
    Seen next;
    Pair pair;
    park(pair, next);
    ASSERT_EQ(::write(pair.client, "G", 1), 1);
    EXPECT_TRUE(run_until([&] { return next.woken == 1; }));
}

// A connection in its own task, as the parking sees it.
class InTask final : public IdleWatch {
public:
    ~InTask() { unwatch(); }

protected:
    void ask_park() override {}
};

TEST_F(IdleParkingTest, ConnectionsParkAtOnceOnlyInACrowdOfAnsweredOnes) {
    IdleParking& parking = IdleParking::of(io_->get_executor());
    std::vector<std::unique_ptr<InTask>> tasks;
    auto add = [&] {
        tasks.push_back(std::make_unique<InTask>());
        tasks.back()->watch(parking, io_->get_executor());
        return tasks.back().get();
    };
    for (std::size_t i = 0; i < IdleParking::kCrowd; ++i) add()->answered();
    EXPECT_EQ(parking.crowd(), IdleParking::kCrowd);
    EXPECT_FALSE(tasks.front()->park_at_once());
    // Connections that never answered (silent ones, or just woken) are no crowd, nor park.
    InTask* silent = add();
    EXPECT_FALSE(tasks.front()->park_at_once());
    silent->answered();
    silent->answered();  // counted once
    EXPECT_EQ(parking.crowd(), IdleParking::kCrowd + 1);
    EXPECT_TRUE(tasks.front()->park_at_once());
    EXPECT_TRUE(silent->park_at_once());
    InTask* woken = add();
    EXPECT_FALSE(woken->park_at_once());
    // One leaves (its connection parked or ended): the rest wait in their tasks again.
    tasks.front()->unwatch();
    EXPECT_FALSE(tasks.front()->park_at_once());
    EXPECT_FALSE(silent->park_at_once());
    tasks.pop_back();
    tasks.pop_back();
    EXPECT_EQ(parking.crowd(), IdleParking::kCrowd - 1);
}

// A parked connection's facts come back as they went in, whatever form the client's address
// takes (either family, one with a zone, none at all, not an address), with TLS facts; the local
// address comes from the socket's own address on wake, written as at accept (a mapped IPv4
// address as plain IPv4).
TEST(ParkedFactsTest, FactsComeBackAsTheyWentIn) {
    namespace ip = boost::asio::ip;
    struct Case {
        const char* name;
        std::string peer;
        ip::tcp::endpoint local;
        std::string local_text;
        bool tls;
    };
    auto v6 = [](const char* text) { return ip::address(ip::make_address_v6(text)); };
    const Case cases[] = {
        {"IPv4", "192.0.2.7", {ip::make_address("127.0.0.1"), 8443}, "127.0.0.1", false},
        {"IPv6", "2001:db8::1:0:0:1", {v6("::1"), 8443}, "::1", false},
        {"a zone", "fe80::1%1", {v6("fe80::2"), 8443}, "fe80::2", false},
        {"no client address", "", {ip::make_address("10.1.2.3"), 80}, "10.1.2.3", false},
        {"not an address", "client", {v6("::ffff:10.0.0.1"), 8080}, "10.0.0.1", false},
        {"TLS", "203.0.113.9", {ip::make_address("198.51.100.1"), 443}, "198.51.100.1", true},
    };
    for (const Case& k : cases) {
        core::ConnInfo in;
        in.set_peer_addr(k.peer);
        in.peer_port = 50123;
        in.set_local_addr("left behind");
        in.local_port = 1;
        in.listener = std::string("listener-") + k.name;
        in.tls = k.tls;
        if (k.tls) in.tls_info = core::TlsInfo{"s.test", "TLSv1_3", "TLS13_AES_128_GCM_SHA256"};
        in.connection_id = 77;
        const core::ConnInfo want = in;
        ParkedFacts parked(std::move(in));
        const core::ConnInfo got = parked.take(k.local);
        EXPECT_EQ(got.peer_addr(), want.peer_addr()) << k.name;
        EXPECT_EQ(got.peer_ip(), want.peer_ip()) << k.name;
        EXPECT_EQ(got.peer_port, want.peer_port) << k.name;
        EXPECT_EQ(got.local_addr(), k.local_text) << k.name;
        EXPECT_EQ(got.local_ip(), core::IpAddr::parse(k.local_text)) << k.name;
        EXPECT_EQ(got.local_port, k.local.port()) << k.name;
        EXPECT_EQ(got.listener, want.listener) << k.name;
        EXPECT_EQ(got.tls, want.tls) << k.name;
        ASSERT_EQ(got.tls_info.has_value(), want.tls_info.has_value()) << k.name;
        if (got.tls_info) {
            EXPECT_EQ(got.tls_info->sni, want.tls_info->sni) << k.name;
            EXPECT_EQ(got.tls_info->version, want.tls_info->version) << k.name;
            EXPECT_EQ(got.tls_info->cipher, want.tls_info->cipher) << k.name;
        }
        EXPECT_EQ(got.connection_id, want.connection_id) << k.name;
    }
}

}  // namespace
}  // namespace kirvo::serving
