/*
 * Probes the backends of proxy and gRPC routes at intervals and records the results in the route's
 * upstream pool. collect_health_check_targets picks the routes, and run_backend_health_checker
 * loops over one target: it waits for the timer, then for each backend awaits probe_backend_health
 * and passes the outcome to apply_probe_outcome. A probe goes through ProxyClient::forward with
 * the site's and route's own header settings, as a client request would. HealthCheckStop holds the
 * timer that the loop waits on and ends the loop from outside.
 */
#include "proxy/health_check.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/async.hpp"
#include "core/uri_paths.hpp"
#include "logging/log.hpp"
#include "proxy/forward_rules.hpp"
#include "proxy/proxy_client.hpp"

namespace kirvo::proxy {

namespace asio = boost::asio;

namespace {


// Must hold before *route.health_check is read; the probe relies on its caller for that.
bool checks(const router::Route& route) noexcept { return route.health_check && route.health_check->enabled; }

bool proxies(const router::Route& route) noexcept {
    return route.backend.is<router::RouteBackend::Proxy>() || route.backend.is<router::RouteBackend::Grpc>();
}

std::uint64_t unix_now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would become a huge number as
    // unsigned, so it is cut to 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The configured down time may be huge, and a plain sum would wrap to a moment long past.
// Subtracting from the maximum keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Seconds as a timer duration; ten years stands in for longer spans, which the clock cannot hold.
std::chrono::steady_clock::duration secs(std::uint64_t n) noexcept {
    // This is 315,360,000 seconds, about 3.2e17 nanoseconds, which fits a signed 64-bit count.
    constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kLongest)));
}

}  // namespace

std::vector<HealthCheckTarget> collect_health_check_targets(const router::Router& router) {
    std::vector<HealthCheckTarget> targets;
    for (const router::Site& site : *router.sites) {
        for (const router::Route& route : site.routes) {
            if (!checks(route)) continue;
            if (proxies(route)) {
                targets.push_back(HealthCheckTarget{site, route});
                continue;
            }
            logging::warn(logging::kTargetKirvo, "health_check is only supported on proxy/grpc routes",
                          {{"site", site.name}, {"path", route.matcher.path}});
        }
    }
    return targets;
}

// Interval 10 and timeout 3 give a period of 10, a down time of 10 and a probe limit of 3. The
// down time is never shorter than the period, so a mark does not lapse faster than rounds fall
// due. The floors of 1 matter: a period of 0 would leave the loop without a pause, and
// send_time_limit reads 0 as no limit.
HealthCheckTiming health_check_timing(const config::HealthCheckConfig& check) noexcept {
    HealthCheckTiming t;
    t.period_secs = std::max<std::uint64_t>(check.interval, 1);
    t.down_secs = std::max(check.timeout, t.period_secs);
    t.probe_limit_secs = std::max<std::uint64_t>(check.timeout, 1);
    return t;
}

std::string probe_request_path(std::string_view probe_path, std::string_view backend_url) {
    std::string probe(probe_path);
    if (!probe.starts_with('/')) probe.insert(probe.begin(), '/');
    const auto backend_path = router::split_backend_base_and_path(backend_url).second;
    if (!backend_path) return probe;
    return core::join_uri_paths(*backend_path, probe);
}

std::string probe_host(const router::Site& site) {
    for (const std::string& name : site.server_name)
        if (!name.empty()) return name;
    if (!site.name.empty()) return site.name;
    return "localhost";
}

// Any error on the way, even a host name or path that makes no valid URI, becomes an error outcome
// and so counts against the backend.
asio::awaitable<core::Result<std::uint16_t>> probe_backend_health(ProxyClientTable& clients, const router::Site& site,
                                                                  const router::Route& route,
                                                                  std::string_view probe_path,
                                                                  std::string_view backend_url) {
    const std::string path = probe_request_path(probe_path, backend_url);
    const std::string host = probe_host(site);
    std::string base = router::split_backend_base_and_path(backend_url).first;
    const std::string_view scheme = std::string_view(base).substr(0, 8) == "https://" ? "https" : "http";
    // This stands for the URI a client would have asked for, not for the backend's address, so it
    // says http even for an https backend. The backend itself comes from in.base, and
    // decorate_request builds the final target from that and this path.
    const std::string uri = "http://" + host + path;
    auto parsed = boost::urls::parse_absolute_uri(uri);
    if (!parsed) co_return core::KirvoError::invalid_uri(parsed.error().message());

    const core::HttpVersion version = router::backend_http_version(route.proxy_http_version);
    auto built = router::build_proxy_request("GET", uri, version, core::HeaderMap{}, nullptr);
    if (!built.ok()) co_return std::move(built).error();
    core::Request request = std::move(built).value();
    // The parse result only refers into `uri`, so the authority is copied out. decorate_request
    // makes the host field from it.
    request.authority = std::string(parsed->encoded_authority());

    router::VariableInputs vin;
    vin.host = host;
    vin.http_host = host;
    vin.server_name = host;
    vin.request_uri = path;
    vin.method = "GET";
    vin.scheme = scheme;
    vin.pid = static_cast<std::uint32_t>(::getpid());
    vin.upstream_addr = backend_url;
    vin.maps = site.maps;
    vin.headers = &request.headers;
    // Must run before `request` is moved into `in` below, since vin.headers points at its headers.
    router::VarMap vars = router::build_variables(vin);

    router::ForwardRequest in;
    in.base = std::move(base);
    in.request = std::move(request);
    in.set_headers = site.proxy_set_header;
    // Route entries go behind the site's because decorate_request applies them in order, so the
    // route wins for a name that both set.
    in.set_headers.insert(in.set_headers.end(), route.proxy_set_header.begin(), route.proxy_set_header.end());
    in.vars = std::move(vars);
    const std::uint64_t limit = health_check_timing(*route.health_check).probe_limit_secs;
    in.connect_timeout = limit;
    in.send_timeout = limit;
    if (route.proxy_protocol == router::PROXY_PROTOCOL_V1) in.proxy_protocol = router::ProxyProtocolVersion::V1;
    if (route.proxy_protocol == router::PROXY_PROTOCOL_V2) in.proxy_protocol = router::ProxyProtocolVersion::V2;
    in.version = version;

    router::ProxyClient client =
        proxy_client_for_route(clients, route.proxy_ssl_verify, route.proxy_ssl_protocols, true);
    auto response = co_await client.forward(std::move(in));
    if (!response.ok()) co_return std::move(response).error();
    co_return response->status;
}

void apply_probe_outcome(const router::UpstreamPool& pool, std::string_view url, const router::Site& site,
                         std::string_view probe, const core::Result<std::uint16_t>& outcome, std::uint64_t down_secs,
                         std::uint64_t now_unix) {
    const router::Upstream* u = pool.backend_by_url(url);
    if (u == nullptr) return;
    // Redirects count as healthy: 302 passes, while 404 and 503 fail just as a connection error
    // does.
    if (outcome.ok() && *outcome >= 200 && *outcome <= 399) {
        // A false result is taken to mean that the backend was down until now, so steady good
        // probes log nothing.
        if (!u->mark_healthy())
            logging::info(logging::kTargetKirvo, "backend recovered and marked healthy",
                          {{"site", site.name}, {"backend", url}, {"probe", probe}});
        return;
    }
    // With now_unix 1000 and down_secs 10 the mark runs until 1010. When false comes back, no
    // warning is logged.
    if (!u->mark_probe_failure(saturating_add(now_unix, down_secs))) return;
    if (outcome.ok())
        logging::warn(logging::kTargetKirvo, "backend marked unhealthy by active health check",
                      {{"site", site.name}, {"backend", url}, {"probe", probe}, {"status", *outcome}});
    else
        logging::warn(logging::kTargetKirvo, "backend marked unhealthy by active health check",
                      {{"site", site.name}, {"backend", url}, {"probe", probe}, {"error", outcome.error().display()}});
}

// The work is posted so that the flag and the timer are touched on ex_, not on the caller's
// thread. `self` keeps the object alive until then, so it must be owned by a shared_ptr. The flag
// is set before the cancel, so the woken loop finds it.
void HealthCheckStop::request() {
    asio::post(ex_, [self = shared_from_this()] {
        self->requested_ = true;
        self->timer_.cancel();
    });
}

asio::awaitable<void> run_backend_health_checker(HealthCheckTarget target, std::shared_ptr<ProxyClientTable> clients,
                                                 std::shared_ptr<HealthCheckStop> stop) {
    const router::Route& route = target.route;
    const router::UpstreamPool* pool = route.backend.pool();
    if (!checks(route) || pool == nullptr || !clients || !stop) co_return;
    const config::HealthCheckConfig& check = *route.health_check;
    const HealthCheckTiming timing = health_check_timing(check);

    // A repeating timer: each tick is due one period after the one before, so ticks missed
    // while a round ran fall due at once, one per period, until the timer has caught up.
    asio::steady_timer& timer = stop->timer();
    // The first tick is due at once, so the backends are probed at the start and not one period
    // later.
    auto due = std::chrono::steady_clock::now();
    while (!stop->requested()) {
        timer.expires_at(due);
        (void)co_await timer.async_wait(core::use_nothrow);
        // The wait's result is ignored, so the flag alone tells a stop from a tick. A stop that
        // arrives during a round has no wait to cancel; the loop condition catches it once the
        // round is over.
        if (stop->requested()) co_return;
        due += secs(timing.period_secs);
        // Backends are probed one after the other, so a slow one delays those behind it.
        // unix_now() is read after each probe, so the down time counts from the end of that probe.
        for (const router::Upstream& backend : pool->upstreams()) {
            auto outcome = co_await probe_backend_health(*clients, target.site, route, check.path, backend.url);
            apply_probe_outcome(*pool, backend.url, target.site, check.path, outcome, timing.down_secs, unix_now());
        }
    }
}

}  // namespace kirvo::proxy
