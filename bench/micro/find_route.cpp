// Route selection on a table of 1,000 sites: an exact host, a wildcard host, a host that falls
// through to the default site, and an expression location.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "router/router.hpp"

namespace {

using kirvo::config::ListenConfig;
using kirvo::config::RouteConfig;
using kirvo::config::SiteConfig;

RouteConfig location(std::string modifier, std::string path) {
    RouteConfig r;
    r.path = std::move(path);
    if (!modifier.empty()) r.modifier = std::move(modifier);
    r.root = "/srv/www";
    return r;
}

const kirvo::router::Router& table() {
    static const kirvo::router::Router router = [] {
        std::vector<SiteConfig> sites;
        for (int i = 0; i < 1000; ++i) {
            SiteConfig s;
            s.name = "site" + std::to_string(i);
            s.server_name = {"www.site" + std::to_string(i) + ".example", "*.wild" + std::to_string(i) + ".example"};
            ListenConfig l;
            l.address = "0.0.0.0:80";
            s.listen = {l};
            s.location = {location("", "/"), location("", "/api/"), location("", "/api/v1/"),
                          location("~", "\\.(png|jpg|gif)$"), location("=", "/health")};
            s.default_site = i == 999;
            sites.push_back(std::move(s));
        }
        auto r = kirvo::router::Router::from_site_configs(sites, {});
        if (!r.ok()) std::abort();
        return *r;
    }();
    return router;
}

void run(benchmark::State& state, std::string_view host, std::string_view path) {
    const auto& router = table();
    for (auto _ : state) {
        auto m = router.find_route(host, path, false, "0.0.0.0:80");
        benchmark::DoNotOptimize(m);
    }
}

void BM_FindRouteExactHost(benchmark::State& state) { run(state, "www.site500.example", "/api/v1/users"); }
void BM_FindRouteExactHostMixedCase(benchmark::State& state) { run(state, "WWW.Site500.Example:80", "/api/v1/users"); }
void BM_FindRouteWildcardHost(benchmark::State& state) { run(state, "a.wild500.example", "/api/v1/users"); }
void BM_FindRouteDefaultSite(benchmark::State& state) { run(state, "unknown.example", "/index.html"); }
void BM_FindRouteRegexLocation(benchmark::State& state) { run(state, "www.site1.example", "/img/logo.png"); }
void BM_FindRouteExactLocation(benchmark::State& state) { run(state, "www.site1.example", "/health"); }

BENCHMARK(BM_FindRouteExactHost);
BENCHMARK(BM_FindRouteExactHostMixedCase);
BENCHMARK(BM_FindRouteWildcardHost);
BENCHMARK(BM_FindRouteDefaultSite);
BENCHMARK(BM_FindRouteRegexLocation);
BENCHMARK(BM_FindRouteExactLocation);

}  // namespace
