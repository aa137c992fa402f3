#pragma once
// The back ends that serve a matched location, behind one interface: a function per backend
// kind, chosen by the route's `RouteBackend`. A kind whose road is not built answers with the
// error "{kind} dispatch not available", which the connection layer turns into 502.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// Serves the request of `ctx` (its route is `ctx.facts.match`); the response it returns
// continues on the response-finishing road unless the dispatcher set `ctx.final_answer`.
using DispatchFn = std::function<boost::asio::awaitable<core::Result<core::Response>>(RequestContext& ctx)>;

struct Dispatchers {
    DispatchFn static_files;
    DispatchFn proxy;
    DispatchFn grpc;
    DispatchFn php;

    // Every kind answers with its "not available" error.
    static Dispatchers unavailable();
};

// The error of a kind ("static", "proxy", "grpc", "php") whose road is not built.
core::KirvoError dispatch_not_available(std::string_view kind);

// Runs the dispatcher of the matched route's backend. A location without a back end whose
// rules did not answer gets 404 "manual route matched but no return rule applied".
boost::asio::awaitable<core::Result<core::Response>> dispatch(RequestContext& ctx);

}  // namespace kirvo::pipeline
