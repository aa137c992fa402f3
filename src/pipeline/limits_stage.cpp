#include <fmt/format.h>

#include "logging/site_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

boost::asio::awaitable<StageResult> take_connection_slots(RequestContext& ctx) {
    const router::Site& site = *ctx.facts.match->site;
    if (site.connection_limit) {
        if (!ctx.state.connection_limiter.enter(site.name, *site.connection_limit)) {
            logging::log_alert(fmt::format("site connection limit reached for {}", site.name));
            co_return answer(ctx.site_error_page(503, "connection limit reached"));
        }
        ctx.connection_slots.hold_site(ctx.state.connection_limiter, site.name);
    }
    if (ctx.facts.client_ip && site.client_connection_limit) {
        const std::string& client = *ctx.facts.client_ip;
        if (!ctx.state.client_connection_limiter.enter(site.name, client, *site.client_connection_limit)) {
            logging::log_alert(fmt::format("client connection limit triggered for site={} ip={}", site.name, client));
            ctx.connection_slots.release();
            co_return answer(ctx.site_error_page(503, "too many connections from this client"));
        }
        ctx.connection_slots.hold_client(ctx.state.client_connection_limiter, site.name, client);
    }
    co_return go_on();
}

boost::asio::awaitable<StageResult> run_request_limits(RequestContext&) { co_return go_on(); }

}  // namespace kirvo::pipeline
