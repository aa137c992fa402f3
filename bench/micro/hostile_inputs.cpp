// Work that a single client controls the size of: the wildcard host lookup for a host of many
// labels, and building the request variables of a request with many header names and query
// arguments. Both must grow linearly with the input (compare the per-size figures).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "core/headers.hpp"
#include "router/router.hpp"
#include "router/vars.hpp"

namespace {

using kirvo::config::ListenConfig;
using kirvo::config::RouteConfig;
using kirvo::config::SiteConfig;

const kirvo::router::Router& wildcard_table() {
    static const kirvo::router::Router router = [] {
        SiteConfig s;
        s.name = "wild";
        s.server_name = {"*.example.com", "**.deep.example"};
        ListenConfig l;
        l.address = "0.0.0.0:80";
        s.listen = {l};
        RouteConfig r;
        r.path = "/";
        r.root = "/srv/www";
        s.location = {r};
        auto built = kirvo::router::Router::from_site_configs({s}, {});
        if (!built.ok()) std::abort();
        return *built;
    }();
    return router;
}

// A host of "a." repeated up to `range(0)` bytes: every byte is a label boundary.
void BM_WildcardLookupManyLabels(benchmark::State& state) {
    std::string host;
    while (host.size() < static_cast<std::size_t>(state.range(0))) host += "a.";
    host += "nowhere";
    const auto& router = wildcard_table();
    for (auto _ : state) {
        auto m = router.find_route(host, "/", false, "0.0.0.0:80");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(host.size()));
}
BENCHMARK(BM_WildcardLookupManyLabels)->Arg(1024)->Arg(8 * 1024)->Arg(60 * 1024);

// `range(0)` distinct header names and as many query arguments.
void BM_BuildVariablesManyNames(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    kirvo::core::HeaderMap headers;
    std::string uri = "/p?";
    for (int i = 0; i < n; ++i) {
        headers.append("x-header-" + std::to_string(i), "v");
        uri += "arg" + std::to_string(i) + "=v&";
    }
    kirvo::router::VariableInputs in;
    in.host = "example.com";
    in.request_uri = uri;
    in.scheme = "http";
    in.method = "GET";
    in.headers = &headers;
    for (auto _ : state) {
        auto vars = kirvo::router::build_variables(in);
        benchmark::DoNotOptimize(vars);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * n);
}
BENCHMARK(BM_BuildVariablesManyNames)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
