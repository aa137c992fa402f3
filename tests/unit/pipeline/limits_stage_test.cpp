// The request limits of a matched location: `limit_req` zones with their delay, `limit_conn`
// zones and the site's rate limit, through handle_request with a clock that only moves when
// a test moves it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "pipeline/handler.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;
namespace asio = boost::asio;

// Each test builds its own state from config text and sends GET /x through handle_request. The
// rate limiter inside that state reads the fixture's `now`, so advancing `now` moves time for a
// state that already exists. Such a state must not be used once the fixture is gone.
class RequestLimitsTest : public ::testing::Test {
protected:
    // `top` holds zone definitions; `server` and `location` the lines of the site and of its
    // one location "/".
    std::shared_ptr<AppState> state_for(std::string_view top, std::string_view server,
                                        std::string_view location = "") {
        // The zone lines stand outside the server block. The `server` lines come before the
        // location, and the `location` lines end up inside its braces after `root`. Every fragment
        // has to bring its own semicolons, as nothing is added to them.
        const std::string text = std::string(top) + "\n" +
                                 server_blocks({"127.0.0.1:8080"}, std::string(server) + "\n location / { root " +
                                                                       www.path() + "; " + std::string(location) + " }");
        AppStateParts parts;
        parts.dispatchers = recording_dispatchers(seen);
        // The lambda holds `this` rather than a copy of the time, so each check sees the current
        // value of `now`.
        parts.rate_limiter = limits::RateLimiter([this] { return now; });
        return state_from_text(text, std::move(parts));
    }
    core::Result<core::Response> get(const AppState& state, const core::ConnInfo& c = test_conn()) {
        return run(handle_request(request("GET", "/x", {{"host", "example.com"}}), c, state));
    }
    // The clock does not move between the n requests, so for the rate limits they all fall in the
    // same instant.
    std::vector<std::uint16_t> statuses(const AppState& state, int n) {
        std::vector<std::uint16_t> out;
        for (int i = 0; i < n; ++i) {
            auto r = get(state);
            // A failed result is recorded as 0, which equals no expected status, so it shows up as
            // a mismatch in the list instead of being dereferenced.
            out.push_back(r.ok() ? r->status : 0);
        }
        return out;
    }

    TempDir www;
    // Shared by all states a test builds, so what it records adds up across them.
    std::shared_ptr<Served> seen = std::make_shared<Served>();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// At 2r/s one request leaks away every 500 ms. The key is the client address, so requests made
// with the default test_conn() count against each other.
constexpr std::string_view PER_IP_2RS = "limit_req_zone $remote_addr zone=perip:10m rate=2r/s;";

TEST_F(RequestLimitsTest, LimitReqRefusesAboveTheBurst) {
    struct Case {
        const char* entry;
        int requests;
        std::vector<std::uint16_t> expected;
    };
    // A request is refused once the count passes burst + 1. With no burst the second one makes 2 >
    // 1; with burst=5 the sixth makes 6, which still fits, and the seventh makes 7 > 6.
    const std::vector<Case> cases = {
        {"limit_req zone=perip;", 2, {200, 429}},
        {"limit_req zone=perip burst=5 nodelay;", 7, {200, 200, 200, 200, 200, 200, 429}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // A new state for each case starts with empty counters; with a shared one the second case
        // would inherit the excess of the first.
        auto state = state_for(PER_IP_2RS, c.entry);
        EXPECT_EQ(statuses(*state, c.requests), c.expected);
    }
    auto state = state_for(PER_IP_2RS, "limit_req zone=perip;");
    ASSERT_EQ(statuses(*state, 1), std::vector<std::uint16_t>{200});
    expect_error_page(get(*state), 429, "rate limited");

    // A refused request stays counted: half a second leaks one request, which the next one
    // takes again; a whole second leaks enough.
    now += std::chrono::milliseconds(500);
    // The count was 2 after the refusal: 2 - 1 leaked + 1 new = 2, still above the 1 allowed.
    EXPECT_EQ(statuses(*state, 1), std::vector<std::uint16_t>{429});
    now += std::chrono::seconds(1);
    // One second at 2r/s leaks 2, so the count goes 2 - 2 + 1 = 1 and the request passes.
    EXPECT_EQ(statuses(*state, 1), std::vector<std::uint16_t>{200});
}

TEST_F(RequestLimitsTest, LimitReqDelaysWithinTheBurst) {
    for (bool nodelay : {false, true}) {
        SCOPED_TRACE(nodelay ? "nodelay" : "delayed");
        auto state = state_for(PER_IP_2RS, nodelay ? "limit_req zone=perip burst=5 nodelay;" : "limit_req zone=perip burst=5;");
        ASSERT_EQ(statuses(*state, 1), std::vector<std::uint16_t>{200});
        // The second request in the same instant waits (2 - 1) / 2 seconds before it goes on.
        const core::ConnInfo c = test_conn();
        asio::io_context io;
        // Stays empty until the coroutine completes, which tells "still waiting" apart from
        // "finished with an error".
        std::optional<core::Result<core::Response>> result;
        asio::co_spawn(io, handle_request(request("GET", "/x", {{"host", "example.com"}}), c, *state),
                       [&](std::exception_ptr, core::Result<core::Response> r) { result.emplace(std::move(r)); });
        // poll() runs what is ready and does not wait for timers: the nodelay request finishes
        // here, the delayed one stays suspended.
        io.poll();
        EXPECT_EQ(result.has_value(), nodelay);
        // Waits out the remaining sleep in real time, as `now` stands still here. With nodelay the
        // context has already run out of work and run() returns at once.
        io.run();
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->ok());
        EXPECT_EQ((*result)->status, 200);
    }
}

TEST_F(RequestLimitsTest, ZonesThatDoNotLimit) {
    // Three zones that exist but do not count: a key from a header the request does not send, a
    // key of blanks, and a rate of 0. At 1r/s a counting zone would refuse the second of three
    // requests in one instant.
    const std::string zones = "limit_req_zone $http_x_missing zone=nokey:10m rate=1r/s;\n"
                              "limit_req_zone \"  \" zone=blank:10m rate=1r/s;\n"
                              "limit_req_zone $remote_addr zone=off:10m rate=0r/s;";
    auto state = state_for(zones, "limit_req zone=nokey; limit_req zone=blank; limit_req zone=off; limit_req zone=ghost;",
                           "limit_req zone=phantom;");
    logging::EventCapture cap;
    EXPECT_EQ(statuses(*state, 3), (std::vector<std::uint16_t>{200, 200, 200}));
    // One event per request and missing zone, the site's entries before the location's.
    std::vector<std::string> missing;
    for (const auto& e : cap.events()) {
        if (e.message != "limit_req zone not found") continue;
        EXPECT_EQ(e.level, logging::Level::Warn);
        EXPECT_EQ(*e.field("site"), "main");
        missing.push_back(*e.field("zone"));
    }
    EXPECT_EQ(missing, (std::vector<std::string>{"ghost", "phantom", "ghost", "phantom", "ghost", "phantom"}));
    // Skipped entries do not even create a counter, so requests without a key cannot fill the
    // table.
    EXPECT_EQ(state->rate_limiter.zone_states->size(), 0u);
}

TEST_F(RequestLimitsTest, LimitConnSlots) {
    const std::string zone = "limit_conn_zone $remote_addr zone=conns:10m;";
    struct Case {
        const char* name;
        const char* server;
        const char* location;
        std::uint16_t status;
        std::uint64_t held_inside;  // slots of "conns:192.0.2.1" while the back end runs
    };
    // Slots are taken entry by entry, the site's first. With limit 2 in both lists one request
    // takes slots 1 and 2 of the same counter; with limit 1 the site's entry takes the only slot,
    // the location's is refused, and the first slot has to be given back.
    const std::vector<Case> cases = {
        {"limit 0 refuses everything", "limit_conn conns 0;", "", 503, 0},
        {"one zone in both lists counts twice", "limit_conn conns 2;", "limit_conn conns 2;", 200, 2},
        {"the second entry refuses", "limit_conn conns 1;", "limit_conn conns 1;", 503, 0},
        {"missing zone skipped", "limit_conn ghost 1;", "limit_conn conns 5;", 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = state_for(zone, c.server, c.location);
        // Remains 0 when the request is refused, because the back end, and with it `inspect`, is
        // not reached.
        std::uint64_t held = 0;
        // The lambda refers to this round's `held`; the next round replaces it before sending a
        // request.
        seen->inspect = [&](RequestContext& ctx) { held = ctx.state.limit_conn_counts->count("conns:192.0.2.1"); };
        logging::EventCapture cap;
        auto r = get(*state);
        if (c.status == 503)
            expect_error_page(r, 503, "connection limit reached");
        else
            ASSERT_TRUE(r.ok() && r->status == c.status);
        EXPECT_EQ(held, c.held_inside);
        // Every slot is back, and a refusal leaves no entry behind.
        EXPECT_EQ(state->limit_conn_counts->size(), 0u);
        EXPECT_EQ(cap.has(logging::Level::Warn, "limit_conn zone not found"), std::string_view(c.server).find("ghost") != std::string_view::npos);
    }
}

TEST_F(RequestLimitsTest, SiteRateLimit) {
    // Rate 1 with burst 0 holds a single token, so the second request in the same instant is
    // refused.
    auto state = state_for("", "rate_limit 1 0;");
    logging::EventCapture cap;
    ASSERT_EQ(statuses(*state, 1), std::vector<std::uint16_t>{200});
    expect_error_page(get(*state), 429, "rate limited");
    EXPECT_TRUE(cap.has(logging::Level::Warn, "alert: rate limit triggered for site main client 192.0.2.1"));

    // Requests without a client address share one bucket, keyed by the site alone.
    core::ConnInfo anonymous = test_conn();
    anonymous.set_peer_addr("");
    ASSERT_TRUE(get(*state, anonymous).ok());
    expect_error_page(get(*state, anonymous), 429, "rate limited");
    // The table is read directly here, so its mutex is taken by hand, and only after the last
    // request has finished.
    std::lock_guard lock(state->rate_limiter.buckets->mutex);
    EXPECT_TRUE(state->rate_limiter.buckets->entries.contains("main:"));
}

// A client that goes away while its request sleeps in a `limit_req` delay gives back every
// slot the request took.
TEST_F(RequestLimitsTest, AbandonedDuringTheDelay) {
    // The three limits of 10 are too high to refuse anything; they are there so that the request
    // takes a slot in each counter before it sleeps.
    auto state = state_for(PER_IP_2RS,
                           "graceful_degradation 10;\n connection_limit 10;\n client_connection_limit 10;\n"
                           " limit_req zone=perip burst=5;");
    // Uses up the undelayed request, so the next one has to wait.
    ASSERT_EQ(statuses(*state, 1), std::vector<std::uint16_t>{200});
    const core::ConnInfo c = test_conn();
    {
        // Destroying the io_context at the end of this block destroys the suspended coroutine, and
        // with it whatever gives the slots back. The counters belong to `state`, which outlives
        // the block.
        asio::io_context io;
        asio::co_spawn(io, handle_request(request("GET", "/x", {{"host", "example.com"}}), c, *state),
                       [](std::exception_ptr, core::Result<core::Response>) { ADD_FAILURE() << "completed"; });
        io.poll();
        EXPECT_EQ(state->load_shedder.counts->count("main"), 1u);
        EXPECT_EQ(state->connection_limiter.counts->count("main"), 1u);
        EXPECT_EQ(state->client_connection_limiter.counts->count("main:192.0.2.1"), 1u);
    }
    EXPECT_EQ(state->load_shedder.counts->size(), 0u);
    EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
    EXPECT_EQ(state->client_connection_limiter.counts->size(), 0u);
    // Only the first request got as far as the back end.
    EXPECT_EQ(seen->calls, 1);
}

}  // namespace
}  // namespace kirvo::pipeline
