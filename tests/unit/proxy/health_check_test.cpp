/*
 * Checks active health checking from its pure helpers up to the running checker. The two helpers
 * build a router from in-memory route configs, so that targets come out of the same collection
 * step in the later tests. One test then drives a single probe and its outcome by hand with a
 * fixed clock value, and the last lets the checker coroutine do both until it is told to stop.
 * Results are read from the upstream's atomics in the shared pool, from captured log events and
 * from the requests the backend saw.
 */
#include "proxy/health_check.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "proxy_test_support.hpp"
#include "router/build.hpp"

namespace kirvo::proxy::test {
namespace {

// Without a proxy URL the route serves from a root directory but still carries the health check,
// which gives the collector a route it has to reject.
config::RouteConfig checked_location(std::string path, std::optional<std::string> proxy, std::string probe,
                                      bool enabled = true) {
    config::RouteConfig r;
    r.path = std::move(path);
    if (proxy) r.proxy_pass = std::vector<std::string>{*proxy};
    else r.root = "/srv";
    r.health_check = config::HealthCheckConfig{std::move(probe), 5, 2, enabled};
    return r;
}

// A build error is recorded as a test failure and an empty router comes back, so callers check the
// target count before they index into it.
router::Router router_of(const std::vector<config::RouteConfig>& locations, const kirvo::test::TempDir& dir,
                         std::vector<std::string> names = {"example.com"}) {
    config::SiteConfig s;
    s.name = "main";
    s.server_name = std::move(names);
    config::ListenConfig l;
    l.address = "127.0.0.1:8080";
    l.protocols = {"http1"};
    s.listen = {l};
    s.location = locations;
    auto r = router::build_router({s}, {}, dir.path());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(r).value() : router::Router{};
}

TEST(HealthCheck, TimingAndProbePaths) {
    struct Case {
        std::uint64_t interval, timeout, period, down, limit;
    };
    // The period follows the interval and the probe limit the timeout, each at least 1, while the
    // down time is the larger of the two: 5 and 30 give 5, 30 and 30, but 10 and 2 give 10, 10 and
    // 2.
    for (const Case& c : {Case{0, 0, 1, 1, 1}, Case{5, 30, 5, 30, 30}, Case{10, 2, 10, 10, 2}}) {
        const HealthCheckTiming t = health_check_timing(config::HealthCheckConfig{"/", c.interval, c.timeout, true});
        EXPECT_EQ(t.period_secs, c.period);
        EXPECT_EQ(t.down_secs, c.down);
        EXPECT_EQ(t.probe_limit_secs, c.limit);
    }
    // A relative probe path is joined to the base URL's path without doubling the slash; an empty
    // one probes the base path itself, or "/" when the base has none.
    EXPECT_EQ(probe_request_path("health", "http://192.0.2.10:8080/app/"), "/app/health");
    EXPECT_EQ(probe_request_path("", "http://192.0.2.10:8080/app"), "/app");
    EXPECT_EQ(probe_request_path("", "http://192.0.2.10:8080"), "/");
    EXPECT_EQ(probe_request_path("/healthz", "http://192.0.2.10:8080"), "/healthz");

    router::Site site;
    site.name = "named";
    EXPECT_EQ(probe_host(site), "named");
    // The empty server name is passed over in favour of the next one, which also wins over the
    // site's name.
    site.server_name = {"", "www.example.com"};
    EXPECT_EQ(probe_host(site), "www.example.com");
    EXPECT_EQ(probe_host(router::Site{}), "localhost");
}

TEST(HealthCheck, TargetsOnlyForProxyRoutes) {
    kirvo::test::TempDir dir;
    logging::EventCapture cap;
    router::Router r = router_of({checked_location("/static/", std::nullopt, "/"),
                                  checked_location("/api/", "http://127.0.0.1:9", "/health"),
                                  checked_location("/off/", "http://127.0.0.1:9", "/health", false)},
                                 dir);
    auto targets = collect_health_check_targets(r);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].route.matcher.path, "/api/");
    EXPECT_EQ(targets[0].site.name, "main");
    std::size_t warned = 0;
    for (const auto& e : cap.events())
        if (e.message == "health_check is only supported on proxy/grpc routes") {
            ++warned;
            EXPECT_EQ(*e.field("path"), "/static/");
            EXPECT_EQ(*e.field("site"), "main");
        }
    // The disabled route is dropped silently; a warning for it would make this 2.
    EXPECT_EQ(warned, 1u);
    // The target's pool is the routing table's: marks through it are seen by requests.
    const router::Upstream* u = targets[0].route.backend.pool()->backend_by_url("http://127.0.0.1:9");
    ASSERT_NE(u, nullptr);
    (void)u->mark_probe_failure(7);
    // Index 1 is the /api/ location, the second one configured.
    EXPECT_FALSE((*r.sites)[0].routes[1].backend.pool()->upstreams()[0].healthy.load());
}

TEST(HealthCheck, ProbesMarkABackendDownAndUp) {
    kirvo::test::TempDir dir;
    PyBackend backend(dir, {"--name", "probe"});
    Runtime rt;
    auto table = make_table(rt);
    router::Router r = router_of({checked_location("/", backend.url(), "/status?code=503")}, dir);
    auto targets = collect_health_check_targets(r);
    ASSERT_EQ(targets.size(), 1u);
    const HealthCheckTarget& t = targets[0];
    const router::UpstreamPool& pool = *t.route.backend.pool();
    const router::Upstream& u = pool.upstreams()[0];

    logging::EventCapture cap;
    auto failing = rt.run(probe_backend_health(*table, t.site, t.route, "/status?code=503", backend.url()));
    ASSERT_TRUE(failing.ok()) << failing.error().display();
    EXPECT_EQ(*failing, 503);
    // One failed probe is enough to mark the backend down, and down_until is the sum of the last
    // two arguments: 1000 + 30 = 1030.
    apply_probe_outcome(pool, backend.url(), t.site, "/status?code=503", failing, 30, 1000);
    EXPECT_FALSE(u.healthy.load());
    EXPECT_EQ(u.failures.load(), 1u);
    EXPECT_EQ(u.down_until.load(), 1030u);
    // The probe named the site's host; the response body was never needed.
    EXPECT_EQ(backend.requests(), std::vector<std::string>{"GET /status?code=503"});

    auto passing = rt.run(probe_backend_health(*table, t.site, t.route, "name", backend.url()));
    ASSERT_TRUE(passing.ok());
    EXPECT_EQ(*passing, 200);
    // The clock value is still 1000, before the 1030 set above: a passing probe clears the mark
    // and the counters without waiting for the down time to end.
    apply_probe_outcome(pool, backend.url(), t.site, "name", passing, 30, 1000);
    EXPECT_TRUE(u.healthy.load());
    EXPECT_EQ(u.failures.load(), 0u);
    EXPECT_EQ(u.down_until.load(), 0u);

    // A refused connection is an error outcome.
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    auto refused = rt.run(probe_backend_health(*table, t.site, t.route, "/", dead));
    EXPECT_FALSE(refused.ok());

    // The refused probe was not applied to the pool, so just two state changes are logged. The
    // recovery event has no status field, hence the trailing space in its expected text.
    std::vector<std::string> seen;
    for (const auto& e : cap.events())
        if (e.message.starts_with("backend ")) seen.push_back(e.message + " " + (e.field("status") ? *e.field("status") : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"backend marked unhealthy by active health check 503",
                                              "backend recovered and marked healthy "}));
}

TEST(HealthCheck, CheckerProbesAtOnceAndStops) {
    kirvo::test::TempDir dir;
    PyBackend backend(dir);
    Runtime rt;
    std::shared_ptr<ProxyClientTable> table = make_table(rt);
    config::RouteConfig loc = checked_location("/", backend.url(), "/status?code=404");
    loc.health_check->interval = 3600;  // only the first tick falls due during the test
    router::Router r = router_of({loc}, dir, {"_"});
    auto targets = collect_health_check_targets(r);
    ASSERT_EQ(targets.size(), 1u);
    const router::Upstream& u = targets[0].route.backend.pool()->upstreams()[0];

    auto stop = std::make_shared<HealthCheckStop>(rt.context().get_executor());
    // The future lets the test thread wait for the coroutine's end while the runtime's context
    // runs it.
    auto done = asio::co_spawn(rt.context(), run_backend_health_checker(targets[0], table, stop), asio::use_future);
    // The deadline keeps a checker that never probes from hanging the test; the expectation after
    // the loop then fails instead.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (u.healthy.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(u.healthy.load());  // a 404 is a failed probe
    // The next tick is an hour away, so the future can be ready within 15 seconds only if the
    // request interrupts the checker's wait.
    stop->request();
    EXPECT_EQ(done.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(backend.requests(), std::vector<std::string>{"GET /status?code=404"});
}

}  // namespace
}  // namespace kirvo::proxy::test
