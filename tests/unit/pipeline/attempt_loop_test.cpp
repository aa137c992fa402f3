/*
 * Drives run_attempt_loop with scripted backends and a hand-moved clock, then checks the health
 * marks that finished attempts leave on an upstream pool. In the matrix, effective_retry_flags
 * feeds proxy_tries, and its result joins the one of retry_deadline in the AttemptLimits given to
 * the loop. The loop calls back with a candidate index, and the callback plays that backend. An
 * end without an answer is turned into a failure page before it is compared. The marks test keeps
 * one pool and one clock value through all its steps, so their order matters.
 */
#include "pipeline/attempt_loop.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "pipeline/backend_attempts.hpp"
#include "pipeline/proxy_policy.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a backend does with an attempt: fail with an error of some kind, or answer a status.
struct Backend {
    // When set it wins over status: the attempt callback tests it first, so the 0 in the failing
    // helpers is never read.
    std::optional<core::KirvoError> error;
    std::uint16_t status = 200;
};
Backend refuses() { return Backend{core::KirvoError::http_engine("http1", "connection refused"), 0}; }
// Retried under the timeout flag and not under the error flag; as the last failure it gives 504,
// where a refusal gives 502.
Backend times_out() { return Backend{core::KirvoError::config("proxy connect timeout"), 0}; }
Backend saturated() { return Backend{core::KirvoError::over_capacity("upstream b over connection limit 1"), 0}; }
Backend answers(std::uint16_t s) { return Backend{std::nullopt, s}; }

struct Row {
    std::string name;
    std::vector<std::string> tokens;  // proxy_next_upstream
    std::string method;
    // Unset leaves the count to proxy_tries. With two candidates answering 503 under http_503,
    // unset makes the second attempt the last try, so its 503 passes through. With 5, tries remain
    // after the second but no candidate does, and the end is a 502 page.
    std::optional<std::uint32_t> configured_tries;
    // Seconds of retry window; every attempt takes one second of the test clock.
    std::optional<std::uint64_t> deadline_secs;
    std::vector<Backend> backends;  // the candidates in order
    std::uint32_t attempts;         // attempts made
    std::uint16_t final_status;     // the backend's answer, or the failure page
    std::string page_message;       // the failure page's message; empty for an answer
};

TEST(AttemptLoop, RetryMatrix) {
    // Empty tokens mean the default flags, under which a GET retries errors and timeouts but
    // passes a 503 on. The deadline rows follow the one-second attempts: with 1, the first attempt
    // ends at second 1, which already closes the window; with 2, the second attempt still starts
    // at second 1; with 0, not even the first one starts.
    const std::vector<Row> rows = {
        {"GET, error retried to the next", {}, "GET", {}, {}, {refuses(), answers(200)}, 2, 200, ""},
        {"GET, timeout retried", {}, "GET", {}, {}, {times_out(), answers(200)}, 2, 200, ""},
        {"GET, all refuse", {}, "GET", {}, {}, {refuses(), refuses()}, 2, 502, "upstream request failed"},
        {"GET, last error a timeout", {}, "GET", {}, {}, {refuses(), times_out()}, 2, 504, "upstream request timeout"},
        {"POST not retried", {}, "POST", {}, {}, {refuses(), answers(200)}, 1, 502, "upstream request failed"},
        {"POST timeout", {}, "POST", {}, {}, {times_out(), answers(200)}, 1, 504, "upstream request timeout"},
        {"POST with non_idempotent", {"non_idempotent", "error"}, "POST", {}, {}, {refuses(), answers(201)}, 2, 201,
         ""},
        {"off: one attempt whatever the method", {"off", "error"}, "GET", {}, {}, {refuses(), answers(200)}, 1, 502,
         "upstream request failed"},
        {"only timeout flag: error not retried", {"timeout"}, "GET", {}, {}, {refuses(), answers(200)}, 1, 502,
         "upstream request failed"},
        {"only error flag: timeout not retried", {"error"}, "GET", {}, {}, {times_out(), answers(200)}, 1, 504,
         "upstream request timeout"},
        {"http_503 retried", {"http_503"}, "GET", {}, {}, {answers(503), answers(200)}, 2, 200, ""},
        {"http_503 on the last try passes", {"http_503"}, "GET", {}, {}, {answers(503), answers(503)}, 2, 503, ""},
        {"503 without its flag passes", {}, "GET", {}, {}, {answers(503), answers(200)}, 1, 503, ""},
        {"501 never retried", {"http_500", "http_502", "http_503"}, "GET", {}, {}, {answers(501), answers(200)}, 1,
         501, ""},
        {"404 retried on its flag", {"http_404"}, "GET", {}, {}, {answers(404), answers(200)}, 2, 200, ""},
        {"tries 5 over two 503s: unavailable", {"http_503"}, "GET", 5, {}, {answers(503), answers(503)}, 2, 502,
         "upstream request failed"},
        {"tries 1", {}, "GET", 1, {}, {refuses(), answers(200)}, 1, 502, "upstream request failed"},
        {"over capacity retried on error", {}, "GET", {}, {}, {saturated(), answers(200)}, 2, 200, ""},
        {"deadline 0: no attempt", {}, "GET", {}, 0, {answers(200)}, 0, 502, "upstream request failed"},
        {"deadline 1: one attempt", {}, "GET", {}, 1, {refuses(), answers(200)}, 1, 502, "upstream request failed"},
        {"deadline 2: two attempts", {}, "GET", {}, 2, {refuses(), answers(200), answers(200)}, 2, 200, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const router::RetryFlags flags = effective_retry_flags(row.tokens);
        const Clock::time_point start{};
        // Moves only inside the attempt callback, so the deadline rows give the same result
        // however slow the machine is.
        Clock::time_point now = start;
        AttemptLimits limits;
        limits.candidates = row.backends.size();
        limits.tries = proxy_tries(flags, row.configured_tries, row.method, false, row.backends.size());
        limits.deadline = retry_deadline(row.deadline_secs, start);
        // The limits hold a pointer, so flags has to outlive the run of the loop below.
        limits.flags = &flags;
        // Captured by reference, so the loop sees the seconds that the attempts add.
        limits.now = [&now] { return now; };
        // A coroutine lambda reads its captures from the lambda object, not from its own frame.
        // The object must therefore live until the coroutine is done, which holds here because
        // test::run returns before attempt goes out of scope.
        AttemptFn attempt = [&](std::size_t n) -> boost::asio::awaitable<AttemptOutcome> {
            // Added before the outcome is chosen, so a failed attempt uses up the window just as
            // an answered one does.
            now += 1s;
            const Backend& b = row.backends[n];
            if (b.error) co_return AttemptOutcome{*b.error};
            core::Response r;
            r.status = b.status;
            co_return AttemptOutcome{std::move(r)};
        };
        AttemptLoopEnd end = test::run(run_attempt_loop(limits, attempt));
        EXPECT_EQ(end.attempts, row.attempts);
        EXPECT_FALSE(end.abandoned);
        // An empty message marks a row that ends with a backend's answer; the page checks below do
        // not apply to it.
        if (row.page_message.empty()) {
            ASSERT_TRUE(end.response.has_value());
            EXPECT_EQ(end.response->status, row.final_status);
            continue;
        }
        ASSERT_FALSE(end.response.has_value());
        // The loop can end with no error to report, for example when nothing was tried. A general
        // error then stands in, so that a page can still be worked out.
        const core::KirvoError error = end.error ? *end.error : core::KirvoError::config("proxy unavailable");
        const core::ErrorStatus page = core::upstream_error_status(error);
        EXPECT_EQ(page.status, row.final_status);
        EXPECT_EQ(page.message, row.page_message);
    }
}

// An abandoned attempt stops the loop although two candidates and two tries are left. Its error is
// handed on unchanged.
TEST(AttemptLoop, AbandonedAttemptEndsTheLoop) {
    const router::RetryFlags flags = effective_retry_flags({});
    AttemptLimits limits;
    limits.candidates = 3;
    limits.tries = 3;
    limits.flags = &flags;
    // No deadline is set in this test, so the real clock will do.
    limits.now = [] { return Clock::now(); };
    AttemptFn attempt = [](std::size_t) -> boost::asio::awaitable<AttemptOutcome> {
        // The second member, true, is what marks the attempt as abandoned; the error alone would
        // not tell it from a failure to retry.
        co_return AttemptOutcome{core::KirvoError::config("request body too large"), true};
    };
    AttemptLoopEnd end = test::run(run_attempt_loop(limits, attempt));
    EXPECT_EQ(end.attempts, 1u);
    EXPECT_TRUE(end.abandoned);
    ASSERT_TRUE(end.error.has_value());
    EXPECT_EQ(end.error->text(), "request body too large");
}

}  // namespace
}  // namespace kirvo::pipeline

namespace kirvo::pipeline {
namespace {

// Marks of finished attempts and the way back after the down time, on an injected clock.
TEST(BackendMarks, PassiveMarkingAndRecovery) {
    // Shared, so that the copies of the clock function read the same value that the test changes
    // later.
    auto now = std::make_shared<std::uint64_t>(1000);
    router::PoolClock clock{[now] { return *now; }, [] { return std::uint64_t{0}; }};
    auto pool = router::UpstreamPool::from_strings({"http://a", "http://b"}, 0, clock);
    ASSERT_TRUE(pool.ok());
    router::Site site;
    site.name = "main";
    // Refers to the entry inside the pool, so the checks see each mark as it is made; the pool has
    // to outlive it.
    const router::Upstream& a = pool->upstreams()[0];
    const auto refused = core::KirvoError::http_engine("http1", "connection refused");
    // Collected into a set because the order of the candidates does not matter here, just which
    // indices are offered.
    auto offered = [&] {
        std::set<std::size_t> s;
        for (std::size_t i : pool->ordered_candidate_indices(std::nullopt, std::nullopt, "/")) s.insert(i);
        return s;
    };

    // Set up before the first mark, so that the count of events further down covers all of them.
    logging::EventCapture cap;
    mark_after_error(*pool, "http://a", site, refused, PROXY_FAILURE_EVENTS);
    EXPECT_TRUE(a.healthy.load());  // the first failure only counts
    EXPECT_EQ(offered(), (std::set<std::size_t>{0, 1}));
    // A 502 answer counts together with the earlier connection error. It is the second failure, so
    // the backend goes down until 1000 + 10 = 1010.
    mark_after_response(*pool, "http://a", site, 502, PROXY_FAILURE_EVENTS);
    EXPECT_FALSE(a.healthy.load());
    EXPECT_EQ(a.down_until.load(), 1010u);
    EXPECT_EQ(offered(), (std::set<std::size_t>{1}));
    mark_after_error(*pool, "http://a", site, refused, PROXY_FAILURE_EVENTS);  // already down: no event
    // A failure while the backend is down does not push the end of the down time further away.
    EXPECT_EQ(a.down_until.load(), 1010u);
    std::size_t events = 0;
    for (const auto& e : cap.events())
        if (e.message == "backend marked unhealthy after upstream response") {
            ++events;
            EXPECT_EQ(*e.field("backend"), "http://a");
            EXPECT_EQ(*e.field("status"), "502");
            EXPECT_EQ(*e.field("site"), "main");
        }
    // Three failures were reported, but just the one that changed the state is logged, and under
    // the response message since a 502 caused it.
    EXPECT_EQ(events, 1u);
    EXPECT_FALSE(cap.has(logging::Level::Warn, "backend marked unhealthy after upstream error"));

    // Once the down time has passed it is offered again, still unhealthy, until a success.
    *now = 1010;
    // The clock now equals down_until, and that moment already counts as passed.
    EXPECT_EQ(offered(), (std::set<std::size_t>{0, 1}));
    EXPECT_FALSE(a.healthy.load());
    // A 404 counts as a success, since the backend did answer. It restores the healthy mark and
    // clears both the failure count and the down time.
    mark_after_response(*pool, "http://a", site, 404, PROXY_FAILURE_EVENTS);
    EXPECT_TRUE(a.healthy.load());
    EXPECT_EQ(a.failures.load(), 0u);
    EXPECT_EQ(a.down_until.load(), 0u);
}

}  // namespace
}  // namespace kirvo::pipeline
