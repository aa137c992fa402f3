#pragma once
// The one shared state of a worker, built once before its threads start and never replaced
// (a new configuration reaches new workers only). Requests read it through `const AppState&`:
// the fixed tables are plain shared pointers to const values, read without locks; what changes
// while the worker runs (limiter tables, counts, the service handles) sits behind its own
// mutex inside a shared pointer, never held across a suspension.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/main_config.hpp"
#include "config/pages.hpp"
#include "config/upstream_config.hpp"
#include "php_fpm/cache_policy.hpp"
#include "pipeline/limits/connection_limiter.hpp"
#include "pipeline/limits/counter_table.hpp"
#include "pipeline/limits/load_shedder.hpp"
#include "pipeline/limits/rate_limiter.hpp"
#include "router/router.hpp"
#include "tls/listener_configs.hpp"

namespace kirvo::cache {
class CacheStore;
}
namespace kirvo::proxy {
class ProxyClientTable;
struct HealthCheckTarget;
}  // namespace kirvo::proxy
namespace kirvo::serving {
class ActiveServices;
}

namespace kirvo::pipeline {

struct Dispatchers;

using LimitReqZones = std::map<std::string, config::LimitReqZoneConfig>;
using LimitConnZones = std::map<std::string, config::LimitConnZoneConfig>;

// Listener address text -> TLS server configuration; empty when no listener uses TLS.
using TlsConfigTable = tls::ListenerTlsConfigs;

using FastcgiCacheUses = php_fpm::FastcgiCacheUses;

// The running HTTP and layer-4 service groups: set once the groups have started, taken out
// when the worker drains them. Only the worker's start-up and drain touch them.
struct ServiceHandles {
    std::mutex mutex;
    std::shared_ptr<serving::ActiveServices> http;
    std::shared_ptr<serving::ActiveServices> stream;
};

struct AppState {
    std::shared_ptr<const router::Router> router;
    std::shared_ptr<const config::Pages> pages;
    // Where ACME HTTP-01 challenge files are read: {root}/{host}/{token}.
    std::string acme_challenge_root;
    // Names directly under the challenge root that are this server's own directories (the
    // cache, request bodies); a request host equal to one of them is never answered from it.
    std::vector<std::string> acme_reserved_hosts;
    std::shared_ptr<cache::CacheStore> cache;
    std::shared_ptr<FastcgiCacheUses> fastcgi_cache_uses = std::make_shared<FastcgiCacheUses>();
    // The FastCGI cache keys whose background refresh is running.
    std::shared_ptr<php_fpm::FastcgiRefreshMarks> fastcgi_refreshes = std::make_shared<php_fpm::FastcgiRefreshMarks>();
    limits::RateLimiter rate_limiter;
    limits::ConnectionLimiter connection_limiter;
    limits::ClientConnectionLimiter client_connection_limiter;
    // "{zone}:{key}" -> requests holding a `limit_conn` slot.
    std::shared_ptr<limits::CounterTable> limit_conn_counts = std::make_shared<limits::CounterTable>();
    limits::LoadShedder load_shedder;
    std::shared_ptr<const LimitReqZones> limit_req_zones;
    std::shared_ptr<const LimitConnZones> limit_conn_zones;
    // The main configuration with the merged upstream table.
    std::shared_ptr<const config::MainConfig> main_config;
    std::shared_ptr<const TlsConfigTable> tls_configs;
    std::shared_ptr<ServiceHandles> services = std::make_shared<ServiceHandles>();
    std::shared_ptr<proxy::ProxyClientTable> proxy_clients;
    std::shared_ptr<const std::vector<proxy::HealthCheckTarget>> health_check_targets;
    // The back ends that serve matched locations, by kind.
    std::shared_ptr<const Dispatchers> dispatchers;
};

// What the worker's start-up (and tests) hand over to build the state.
struct AppStateParts {
    router::Router router;
    config::Pages pages;
    config::MainConfig main_config;
    // The merged zone tables (site files' zones replace the main file's); none: empty tables.
    std::optional<LimitReqZones> limit_req_zones;
    std::optional<LimitConnZones> limit_conn_zones;
    std::string acme_challenge_root = "/var/lib/kirvo";
    // The limiters, built before the routing table; defaults are empty tables.
    limits::RateLimiter rate_limiter;
    std::shared_ptr<cache::CacheStore> cache;
    std::shared_ptr<proxy::ProxyClientTable> proxy_clients;
    std::shared_ptr<const std::vector<proxy::HealthCheckTarget>> health_check_targets;
    std::shared_ptr<const TlsConfigTable> tls_configs;
    // Nothing: every kind answers "{kind} dispatch not available".
    std::shared_ptr<const Dispatchers> dispatchers;
};

std::shared_ptr<AppState> make_app_state(AppStateParts parts);

// The directory names under `acme_root` that this server writes itself: "cache",
// "client-body", and the last component of the FastCGI cache path and of every route's
// client-body directory whose parent is `acme_root`.
std::vector<std::string> reserved_acme_hosts(const std::string& acme_root, const config::MainConfig& main_config,
                                             const router::Router& router);

}  // namespace kirvo::pipeline
