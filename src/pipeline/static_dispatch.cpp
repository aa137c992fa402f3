#include "pipeline/static_dispatch.hpp"

#include <fmt/format.h>

#include "pipeline/app_state.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/php_dispatch.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/route_paths.hpp"
#include "router/cache_headers.hpp"
#include "router/header_policy.hpp"
#include "static/serve_static.hpp"

namespace kirvo::pipeline {

namespace {

// A served answer carries the location's cache headers and the site's headers.
core::Response with_location_headers(const RequestContext& ctx, core::Response r) {
    const router::Route& route = *ctx.facts.match->route;
    router::apply_cache_headers(route, r.headers);
    router::apply_site_headers_with_route(*ctx.facts.match->site, route.add_header, route.cors, ctx.facts.headers,
                                          r.headers, false, r.status);
    return r;
}

router::StaticPages static_pages(const RequestContext& ctx) {
    const router::Site& site = *ctx.facts.match->site;
    return router::StaticPages{*ctx.facts.pages, site.error_page ? &*site.error_page : nullptr,
                               std::optional<std::string_view>(ctx.facts.request_id),
                               router::PageMaker{&pages::build_error_response, &pages::builtin_page,
                                                 &pages::html_escape}};
}

// A directory listing is read on the pool.
boost::asio::awaitable<core::Result<core::Response>> list_directory(boost::asio::thread_pool& pool, RequestContext& ctx,
                                                                    router::StaticListing listing) {
    const router::StaticPages pages = static_pages(ctx);
    auto listed = co_await router::list_static_directory(pool, std::move(listing), pages);
    if (!listed.ok()) co_return std::move(listed).error();
    co_return with_location_headers(ctx, std::move(*listed->response()));
}

// A PHP script found by the static road: a PHP location of the site runs it. A script that no
// PHP location takes is never sent as a file (its source would leak): it is not found.
boost::asio::awaitable<core::Result<core::Response>> serve_found_script(
    const std::shared_ptr<boost::asio::thread_pool>& pool, RequestContext& ctx, router::StaticResponse::Php php) {
    std::shared_ptr<const router::Site> site = ctx.facts.match->site;
    if (auto handed = co_await hand_found_script_to_php(ctx, std::move(site), std::move(php), pool))
        co_return std::move(*handed);
    const router::StaticPages pages = static_pages(ctx);
    co_return with_location_headers(
        ctx, pages.maker.error_page(pages.pages, pages.site_pages, 404,
                                    fmt::format("{} not found", ctx.facts.routing_path), pages.request_id));
}

// The walk never waits: a file (or an error page) is the answer at once; only a directory
// listing and a PHP script found by the walk go on as an operation to await.
DispatchStep serve_static_step(const std::shared_ptr<boost::asio::thread_pool>& pool, RequestContext& ctx) {
    using Answer = core::Result<core::Response>;
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const auto* backend = route.backend.get_if<router::RouteBackend::Static>();
    if (!backend) return Answer(dispatch_not_available("static"));

    auto [mapped, location] = map_route_path(ctx.facts.routing_path, route);
    router::StaticOptions options;
    options.try_files = route.try_files;
    options.index = route.index;
    if (route.fallback_file) options.fallback_file = *route.fallback_file;
    options.autoindex = route.autoindex;
    options.auto_dir_redirect = route.auto_dir_redirect;
    for (const auto& r : site.routes)
        if (r.backend.is<router::RouteBackend::Php>()) options.site_has_php = true;
    options.chunk_size = route.sendfile_max_chunk ? route.sendfile_max_chunk : site.sendfile_max_chunk;
    options.gzip = response_gzip_offer(ctx);
    const router::StaticPages pages = static_pages(ctx);
    auto walked = router::walk_static(backend->root, ctx.req, ctx.facts.routing_path, mapped, options, pages);
    if (!walked.ok()) return Answer(std::move(walked).error());
    if (auto* listing = std::get_if<router::StaticListing>(&*walked))
        return list_directory(*pool, ctx, std::move(*listing));
    router::StaticResponse& served = std::get<router::StaticResponse>(*walked);
    if (!served.is_php()) return Answer(with_location_headers(ctx, std::move(*served.response())));
    return serve_found_script(pool, ctx, std::move(*served.php()));
}

boost::asio::awaitable<core::Result<core::Response>> await_step(DispatchStep step) {
    if (auto* answer = std::get_if<0>(&step)) co_return std::move(*answer);
    co_return co_await std::move(std::get<1>(step));
}

}  // namespace

DispatchFn make_static_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool) {
    return [pool = std::move(pool)](RequestContext& ctx) { return await_step(serve_static_step(pool, ctx)); };
}

DispatchStepFn make_static_step_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool) {
    return [pool = std::move(pool)](RequestContext& ctx) { return serve_static_step(pool, ctx); };
}

}  // namespace kirvo::pipeline
