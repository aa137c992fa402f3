/*
 * Tells which kind of back end a location holds and finds its upstream pool, if that kind has one.
 */
#include "router/route.hpp"

namespace kirvo::router {

std::string_view RouteBackend::mode() const noexcept {
    // Indexed by position in Variant, so both orders must change together.
    static constexpr std::string_view names[] = {"proxy", "grpc", "manual", "static", "php"};
    return names[value.index()];
}

const UpstreamPool* RouteBackend::pool() const noexcept {
    if (const auto* p = std::get_if<Proxy>(&value)) return &p->pool;
    if (const auto* g = std::get_if<Grpc>(&value)) return &g->pool;
    return nullptr;
}

}  // namespace kirvo::router
