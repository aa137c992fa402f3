/*
 * Picks the function that serves a matched route by the kind of its backend, after turning away
 * requests that the backend would not take. `dispatch` asks `dispatch_refusal` first, then uses
 * the step function for static files if one is set, and otherwise the matching member of
 * `Dispatchers`. The caller gets either a finished answer or an operation to await. A kind without
 * a function yields an error instead of an empty call.
 */
#include "pipeline/dispatch.hpp"

#include <fmt/format.h>

#include "core/upgrade_request.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/request_context.hpp"
#include "router/header_policy.hpp"

namespace kirvo::pipeline {

namespace {

boost::asio::awaitable<core::Result<core::Response>> not_available(std::string_view kind) {
    co_return dispatch_not_available(kind);
}

// The coroutine gets `kind` by value: it must not refer to the function object that made it.
DispatchFn unavailable_fn(std::string_view kind) {
    // The text behind the view must outlive the function object, as the string literals passed by
    // `unavailable` do.
    return [kind](RequestContext&) { return not_available(kind); };
}

}  // namespace

core::KirvoError dispatch_not_available(std::string_view kind) {
    return core::KirvoError::config(fmt::format("{} dispatch not available", kind));
}

Dispatchers Dispatchers::unavailable() {
    // The order is that of the members of `Dispatchers`. The static step stays empty, so that
    // static routes reach their "not available" function too.
    return Dispatchers{unavailable_fn("static"), unavailable_fn("proxy"), unavailable_fn("grpc"),
                       unavailable_fn("php"), unavailable_fn("htkirvo"), {}};
}

std::optional<DispatchRefusal> dispatch_refusal(const router::Route& route, const core::HeaderMap& headers,
                                                core::HttpVersion version) {
    using Backend = router::RouteBackend;
    if (route.backend.is<Backend::Proxy>()) {
        // Plain requests pass in any version. The version is tested before the setting, so an
        // upgrade over HTTP/2 to a location with websockets off is told about HTTP/1.1.
        if (!core::is_upgrade_request(headers)) return std::nullopt;
        if (version != core::HttpVersion::Http11) return DispatchRefusal{426, "websocket upgrades require HTTP/1.1"};
        if (route.proxy_websocket == config::WebsocketMode::Off)
            return DispatchRefusal{426, "websocket upgrades disabled for this route"};
        return std::nullopt;
    }
    if (route.backend.is<Backend::Grpc>()) {
        if (version != core::HttpVersion::Http2) return DispatchRefusal{426, "gRPC requires HTTP/2"};
        return std::nullopt;
    }
    if (route.backend.is<Backend::Static>()) {
        if (core::is_upgrade_request(headers) || headers.contains("sec-websocket-key"))
            return DispatchRefusal{426, "websocket upgrades are not supported on static routes"};
        return std::nullopt;
    }
    if (route.backend.is<Backend::Manual>()) return DispatchRefusal{404, "manual route matched but no return rule applied"};
    return std::nullopt;
}

// Not a coroutine: the dispatcher's own operation (or answer) is handed back, so dispatching
// costs no frame of its own.
DispatchStep dispatch(RequestContext& ctx) {
    const router::Route& route = *ctx.facts.match->route;
    const Dispatchers* d = ctx.state.dispatchers.get();
    using Backend = router::RouteBackend;
    // Refusals come before the look-up of a function, so they apply even when no dispatchers are
    // set.
    if (auto refusal = dispatch_refusal(route, ctx.req.headers, ctx.facts.version)) {
        if (!route.backend.is<Backend::Static>()) {
            ctx.final_answer = true;  // an error page: no site headers, no access line
            return core::Result<core::Response>(ctx.refuse(refusal->status, refusal->message));
        }
        core::Response r = ctx.site_error_page(refusal->status, refusal->message);
        router::apply_site_headers_with_route(*ctx.facts.match->site, route.add_header, route.cors, ctx.facts.headers,
                                              r.headers, false, r.status);
        return core::Result<core::Response>(std::move(r));
    }
    if (route.backend.is<Backend::Static>() && d != nullptr && d->static_files_step) return d->static_files_step(ctx);
    // PHP is the starting choice that the other kinds replace. A manual route cannot get this far,
    // as its refusal has already been returned.
    const DispatchFn Dispatchers::*member = &Dispatchers::php;
    if (route.backend.is<Backend::Proxy>())
        member = &Dispatchers::proxy;
    else if (route.backend.is<Backend::Grpc>())
        member = &Dispatchers::grpc;
    else if (route.backend.is<Backend::Static>())
        member = &Dispatchers::static_files;
    const DispatchFn* fn = d != nullptr ? &(d->*member) : nullptr;
    // Either the whole set or this one function may be missing, and calling an empty
    // `std::function` would throw.
    if (fn == nullptr || !*fn) return core::Result<core::Response>(dispatch_not_available(route.backend.mode()));
    // The operation does its work only when awaited, so `ctx` must stay alive until the caller has
    // awaited it.
    return (*fn)(ctx);
}

}  // namespace kirvo::pipeline
