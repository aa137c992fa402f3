/*
 * Enforces the size limit on a request body and reads the body in full when that is asked for.
 * `check_body_size` works out the limit and leaves it in `ctx.body_limit`, where `buffer_body`
 * picks it up, so the check has to run first. A body over the limit is caught by its declared
 * length or while it is read, and both ways end in the same 413.
 */
#include "pipeline/body_stage.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/body_wrappers.hpp"
#include "core/text.hpp"
#include "logging/site_log.hpp"
#include "pipeline/body_guards.hpp"
#include "pipeline/request_body.hpp"
#include "pipeline/request_context.hpp"

namespace kirvo::pipeline {

std::optional<std::uint64_t> effective_body_limit(const router::Site& site, const router::Route& route) noexcept {
    std::optional<std::uint64_t> own;
    if (route.buffers) own = route.buffers->client_max_body_size;
    // With 10 MB on the site and 2 MB on the location the result is 2 MB, and the same with the
    // numbers swapped: a location can tighten the site's limit but not raise it.
    if (site.client_max_body_size && own) return std::min(*site.client_max_body_size, *own);
    return own ? own : site.client_max_body_size;
}

std::optional<std::uint64_t> declared_body_length(const core::HeaderMap& headers) noexcept {
    const std::optional<std::string_view> text = headers.get_text("content-length");
    if (!text) return std::nullopt;
    return core::parse_plain_u64(*text);
}

// Kind and text are matched together, so rewording the message where it is raised would make
// `buffer_body` pass the error on instead of answering 413.
bool is_body_too_large(const core::KirvoError& error) noexcept {
    return error.is(core::KirvoError::Kind::ConfigError) && error.text() == "request body too large";
}

core::Response body_too_large_answer(RequestContext& ctx) { return ctx.refuse(413, "request body too large"); }

StageResult check_body_size(RequestContext& ctx) {
    const router::Site& site = *ctx.facts.match->site;
    ctx.body_limit = effective_body_limit(site, *ctx.facts.match->route);
    if (!ctx.body_limit) return go_on();
    const std::uint64_t limit = *ctx.body_limit;
    if (const std::optional<std::uint64_t> declared = declared_body_length(ctx.req.headers)) {
        // A length equal to the limit passes: under a limit of 1000, a declared 1000 goes on and
        // 1001 is refused.
        if (*declared > limit) {
            logging::log_alert(fmt::format("client body rejected for site {} over limit {} bytes", site.name, limit));
            return answer(body_too_large_answer(ctx));
        }
        return go_on();
    }
    // Without a length to check, the body is counted as it is read: passing the limit fails
    // the read with "request body too large".
    if (ctx.req.body) ctx.req.body = std::make_unique<core::LimitedBodyStream>(std::move(ctx.req.body), limit);
    return go_on();
}

boost::asio::awaitable<StageResult> buffer_body(RequestContext& ctx, boost::asio::thread_pool& pool) {
    // The earlier reading's file goes before a new one is made.
    ctx.buffered_body.reset();
    ctx.body_file_guard.reset();
    const BodyBufferSettings settings = BodyBufferSettings::of(*ctx.facts.match->route);
    // The body is handed over here, so `ctx.req.body` must be taken as spent afterwards, even when
    // the reading fails.
    auto read = co_await buffer_request_body(std::move(ctx.req.body), ctx.body_limit,
                                             limit_from_secs(ctx.timeouts.body_timeout_secs), settings, pool);
    if (!read.ok()) {
        if (is_body_too_large(read.error())) co_return answer(body_too_large_answer(ctx));
        co_return std::move(read).error();
    }
    ctx.buffered_body = std::move(read->body);
    ctx.body_file_guard = std::move(read->file_guard);
    co_return go_on();
}

}  // namespace kirvo::pipeline
