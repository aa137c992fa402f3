#include "pipeline/dispatch.hpp"

#include <fmt/format.h>

#include "pipeline/app_state.hpp"
#include "pipeline/request_context.hpp"

namespace kirvo::pipeline {

namespace {

boost::asio::awaitable<core::Result<core::Response>> not_available(std::string_view kind) {
    co_return dispatch_not_available(kind);
}

// The coroutine gets `kind` by value: it must not refer to the function object that made it.
DispatchFn unavailable_fn(std::string_view kind) {
    return [kind](RequestContext&) { return not_available(kind); };
}

}  // namespace

core::KirvoError dispatch_not_available(std::string_view kind) {
    return core::KirvoError::config(fmt::format("{} dispatch not available", kind));
}

Dispatchers Dispatchers::unavailable() {
    return Dispatchers{unavailable_fn("static"), unavailable_fn("proxy"), unavailable_fn("grpc"),
                       unavailable_fn("php")};
}

boost::asio::awaitable<core::Result<core::Response>> dispatch(RequestContext& ctx) {
    const router::Route& route = *ctx.facts.match->route;
    const Dispatchers* d = ctx.state.dispatchers.get();
    using Backend = router::RouteBackend;
    if (route.backend.is<Backend::Manual>()) {
        ctx.final_answer = true;  // an error page: no site headers, no access line
        co_return ctx.site_error_page(404, "manual route matched but no return rule applied");
    }
    const DispatchFn Dispatchers::*member = &Dispatchers::php;
    if (route.backend.is<Backend::Proxy>())
        member = &Dispatchers::proxy;
    else if (route.backend.is<Backend::Grpc>())
        member = &Dispatchers::grpc;
    else if (route.backend.is<Backend::Static>())
        member = &Dispatchers::static_files;
    const DispatchFn* fn = d != nullptr ? &(d->*member) : nullptr;
    if (fn == nullptr || !*fn) co_return dispatch_not_available(route.backend.mode());
    co_return co_await (*fn)(ctx);
}

}  // namespace kirvo::pipeline
