#pragma once
// Active health checks: for every proxy or gRPC location that asks for one, a task that sends a
// GET for the probe path to each backend of the location's pool at every interval and marks the
// backend healthy (200 to 399) or out of service for the down time. The marks land in the
// pool's shared counters, which requests balance on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/route_config.hpp"
#include "core/error.hpp"
#include "router/router.hpp"

namespace kirvo::proxy {

class ProxyClientTable;

// One location to check, with copies of its site and route; the route's pool shares its
// counters with the routing table.
struct HealthCheckTarget {
    router::Site site;
    router::Route route;
};

// The locations with an enabled health check, in site and then route order. One that proxies
// nowhere gets none and draws a WARN "health_check is only supported on proxy/grpc routes".
std::vector<HealthCheckTarget> collect_health_check_targets(const router::Router& router);

// What a check derives from its settings: probes every max(interval, 1) seconds; a failed
// probe keeps the backend out for max(timeout, period); one probe may take max(timeout, 1).
struct HealthCheckTiming {
    std::uint64_t period_secs = 1;
    std::uint64_t down_secs = 1;
    std::uint64_t probe_limit_secs = 1;
};
HealthCheckTiming health_check_timing(const config::HealthCheckConfig& check) noexcept;

// The path a probe asks a backend for: the probe path with a leading "/", joined to the path
// of the backend URL when it has one.
std::string probe_request_path(std::string_view probe_path, std::string_view backend_url);

// The host a probe names: the site's first server name, else the site's name, else "localhost".
std::string probe_host(const router::Site& site);

// One probe of one backend through the proxy client: its response status, or the error that
// ended it. The body is never read.
boost::asio::awaitable<core::Result<std::uint16_t>> probe_backend_health(ProxyClientTable& clients,
                                                                         const router::Site& site,
                                                                         const router::Route& route,
                                                                         std::string_view probe_path,
                                                                         std::string_view backend_url);

// Marks the backend `url` of `pool` by the outcome of its probe: healthy for 200 to 399 (INFO
// "backend recovered and marked healthy" when it was not), else out of service until `now_unix`
// plus `down_secs` (WARN "backend marked unhealthy by active health check" when it was healthy).
void apply_probe_outcome(const router::UpstreamPool& pool, std::string_view url, const router::Site& site,
                         std::string_view probe, const core::Result<std::uint16_t>& outcome, std::uint64_t down_secs,
                         std::uint64_t now_unix);

// The order to stop one checker, given from any thread. It holds the checker's timer, so the
// order wakes a checker waiting for its next tick; a round in progress runs to its end.
class HealthCheckStop : public std::enable_shared_from_this<HealthCheckStop> {
public:
    explicit HealthCheckStop(boost::asio::any_io_executor ex) : ex_(ex), timer_(ex) {}
    // Thread-safe; only posts to the checker's executor.
    void request();
    // On the checker's executor only.
    bool requested() const noexcept { return requested_; }
    boost::asio::steady_timer& timer() noexcept { return timer_; }

private:
    boost::asio::any_io_executor ex_;
    boost::asio::steady_timer timer_;
    bool requested_ = false;
};

// The checker of one target, on the executor of `stop`: rounds of probes (one backend after the
// other) on a repeating timer whose first tick is due at once and whose missed ticks follow at
// once, until the stop is requested. Ends at once for a target that does not qualify.
boost::asio::awaitable<void> run_backend_health_checker(HealthCheckTarget target,
                                                        std::shared_ptr<ProxyClientTable> clients,
                                                        std::shared_ptr<HealthCheckStop> stop);

}  // namespace kirvo::proxy
