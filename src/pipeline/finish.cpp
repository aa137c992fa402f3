#include "pipeline/finish.hpp"

#include <fmt/format.h>

#include "pipeline/front_phases.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/stages.hpp"
#include "router/compress.hpp"
#include "router/header_policy.hpp"
#include "router/log_lines.hpp"

namespace kirvo::pipeline {

std::optional<std::string> http3_port_advertisement(std::span<const config::ListenConfig> listen) {
    return router::http3_alt_svc_value(listen);
}

namespace {

std::optional<std::string_view> accepted_encodings(const RequestFacts& f) noexcept {
    return f.accept_encoding ? std::optional<std::string_view>(*f.accept_encoding) : std::nullopt;
}

// Everything after the compression: validators of scripts dropped, the common headers, the
// access line and the slots given back. In place: an answer is large, and each move of it writes
// to memory of its own.
void finish_after_compression(RequestContext& ctx, core::Response& response) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const RequestFacts& f = ctx.facts;
    // A script's validators describe what it sent before it ran again: never reuse them.
    if (route.backend.is<router::RouteBackend::Php>()) drop_script_validators(response.headers);

    // An answer sent as it is still depends on Accept-Encoding when it would have been coded.
    if (router::gzip_enabled(site.gzip) && response.status != 101)
        router::vary_where_gzip_would_encode(response.headers);
    apply_response_headers(response, f.request_id, f.version);
    router::log_site_access(site.name, f.scheme, f.access_path(), response.status, f.client_ip, f.request_id);
    ctx.connection_slots.release();
}

void advertise_http3(const router::Site& site, core::Response& response) {
    if (site.alt_svc) response.headers.set("alt-svc", *site.alt_svc);
}

}  // namespace

router::GzipOffer response_gzip_offer(const RequestContext& ctx) {
    return router::gzip_offer(ctx.facts.match->site->gzip, accepted_encodings(ctx.facts));
}

bool finish_compresses(const RequestContext& ctx, const core::Response& response) {
    const router::Site& site = *ctx.facts.match->site;
    return site.gzip &&
           router::gzip_policy_allows(response.status, site.gzip, accepted_encodings(ctx.facts), response.headers);
}

void finish_response_now(RequestContext& ctx, core::Response& response) {
    advertise_http3(*ctx.facts.match->site, response);
    finish_after_compression(ctx, response);
}

boost::asio::awaitable<core::Result<core::Response>> finish_response(RequestContext& ctx, core::Response response) {
    const router::Site& site = *ctx.facts.match->site;
    advertise_http3(site, response);
    if (site.gzip && router::gzip_policy_allows(response.status, site.gzip, accepted_encodings(ctx.facts), response.headers)) {
        auto compressed = co_await router::compress_response(std::move(response), router::gzip_level(*site.gzip));
        if (!compressed.ok()) {
            ctx.connection_slots.release();
            co_return std::move(compressed).error();
        }
        response = std::move(compressed).value();
    }
    finish_after_compression(ctx, response);
    co_return std::move(response);
}

}  // namespace kirvo::pipeline
