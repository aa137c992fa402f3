#include "logging/log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/stages.hpp"
#include "router/header_policy.hpp"
#include "router/log_lines.hpp"

namespace kirvo::pipeline {

boost::asio::awaitable<core::Result<core::Response>> answer_without_location(RequestContext& ctx) {
    RequestFacts& f = ctx.facts;
    if (f.debug_requests)
        logging::info("kirvo", "no route matched", {{"host", f.host}, {"path", f.routing_path}, {"host_known", f.host_known}});

    if (!f.pre_site) {
        core::Response r = pages::build_default_response(*f.pages);
        apply_response_headers(r, f.request_id, f.version);
        co_return r;
    }
    const router::Site& site = *f.pre_site;

    if (ctx.req.method == "OPTIONS" && site.cors && site.cors->enabled && site.cors->auto_options) {
        core::Response r;
        r.status = 204;
        router::apply_site_headers_with_route(site, {}, std::nullopt, f.headers, r.headers, true, 204);
        apply_response_headers(r, f.request_id, f.version);
        router::log_site_access(site.name, f.scheme, f.routing_path, 204, f.client_ip, f.request_id);
        co_return r;
    }

    // A site in override-file mode gets the same answer: nothing is served around its
    // override files.
    co_return ctx.site_error_page(404, "route not found for host");
}

}  // namespace kirvo::pipeline
