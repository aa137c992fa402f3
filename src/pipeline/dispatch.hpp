#pragma once
// The back ends that serve a matched location, behind one interface: a function per backend
// kind, chosen by the route's `RouteBackend`. A kind whose road is not built answers with the
// error "{kind} dispatch not available", which the connection layer turns into 502.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/message.hpp"
#include "router/route.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// Serves the request of `ctx` (its route is `ctx.facts.match`); the response it returns
// continues on the response-finishing road unless the dispatcher set `ctx.final_answer`.
using DispatchFn = std::function<boost::asio::awaitable<core::Result<core::Response>>(RequestContext& ctx)>;

// A back end that often answers without waiting (a static file) hands back the answer itself,
// and the operation to await only when it must wait: the request then makes no coroutine
// frame for its back end.
using DispatchStep = std::variant<core::Result<core::Response>, boost::asio::awaitable<core::Result<core::Response>>>;
using DispatchStepFn = std::function<DispatchStep(RequestContext& ctx)>;

struct Dispatchers {
    DispatchFn static_files;
    DispatchFn proxy;
    DispatchFn grpc;
    DispatchFn php;
    // A request that matched no location, on a site whose per-directory override files
    // decide (`ctx.facts.match` is empty; the site is `ctx.facts.pre_site`).
    DispatchFn overrides;
    // When set, it serves static locations in place of `static_files`.
    DispatchStepFn static_files_step;

    // Every kind answers with its "not available" error.
    static Dispatchers unavailable();
};

// The error of a kind ("static", "proxy", "grpc", "php", "htkirvo") whose road is not built.
core::KirvoError dispatch_not_available(std::string_view kind);

struct DispatchRefusal {
    std::uint16_t status;
    std::string_view message;
};

// What refuses a request before its back end sees it: an upgrade over another version than
// HTTP/1.1 or to a location with `proxy_websocket off` (proxy); another version than HTTP/2
// (gRPC); any upgrade or WebSocket key (static); and a location without a back end whose rules
// did not answer.
std::optional<DispatchRefusal> dispatch_refusal(const router::Route& route, const core::HeaderMap& headers,
                                                core::HttpVersion version);

// Runs the dispatcher of the matched route's backend after `dispatch_refusal`. A refusal of a
// static location keeps the site's headers and takes the response road; the others leave as
// they are.
DispatchStep dispatch(RequestContext& ctx);

}  // namespace kirvo::pipeline
