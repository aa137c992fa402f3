#include "pipeline/handler.hpp"

#include "pipeline/app_state.hpp"
#include "pipeline/backend_attempts.hpp"
#include "pipeline/body_stage.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/front_phases.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

// The stages run in this one frame: those that never wait are plain calls, and the others are
// awaited only when they say they will wait. Most requests thus suspend only where their back
// end does I/O, and no frame is made per stage.

// Runs one stage result: an error or an answer leaves the handler at once.
#define KIRVO_STAGE_RESULT(expr)                                                          \
    do {                                                                                  \
        StageResult kirvo_stage_result = (expr);                                          \
        if (!kirvo_stage_result.ok()) co_return std::move(kirvo_stage_result).error();    \
        if (kirvo_stage_result.value()) co_return std::move(*kirvo_stage_result.value()); \
    } while (0)

boost::asio::awaitable<core::Result<core::Response>> handle_request(core::Request req, const core::ConnInfo& conn,
                                                                    const AppState& state) {
    // Everything the request holds lives in `ctx`: it is given back when this frame ends,
    // whether the handler returns or is destroyed mid-way.
    RequestContext ctx(std::move(req), conn, state);
    if (front_phases_may_wait(ctx)) {
        KIRVO_STAGE_RESULT(co_await run_front_phases(ctx));
    } else {
        KIRVO_STAGE_RESULT(run_front_phases_now(ctx));
    }
    if (!ctx.facts.match) co_return co_await answer_without_location(ctx);

    // A matched location: the site's policy and limits, the rules, the back end, the finish.
    KIRVO_STAGE_RESULT(run_site_policy(ctx));
    KIRVO_STAGE_RESULT(take_connection_slots(ctx));
    KIRVO_STAGE_RESULT(check_body_size(ctx));
    if (request_limits_may_wait(ctx)) {
        KIRVO_STAGE_RESULT(co_await run_request_limits(ctx));
    } else {
        KIRVO_STAGE_RESULT(run_request_limits_now(ctx));
    }
    KIRVO_STAGE_RESULT(run_rules(ctx));
    // The static road reads the variables, if at all, while the request is as the rules left
    // it; the other roads take the request apart for their back ends, so theirs are built (and the received headers kept) now.
    if (!ctx.facts.match->route->backend.is<router::RouteBackend::Static>())
        ctx.settle_for_back_end(back_end_reads_variables(ctx));
    // A static file is answered by the call itself; only a back end that waits is awaited.
    DispatchStep step = dispatch(ctx);
    if (auto* waits = std::get_if<1>(&step)) {
        boost::asio::awaitable<core::Result<core::Response>> op = std::move(*waits);
        core::Result<core::Response> waited = co_await std::move(op);
        step.emplace<0>(std::move(waited));
    }
    core::Result<core::Response>& served = std::get<0>(step);
    if (!served.ok()) {
        // A body that passed its limit while a back end read it, before any answer began.
        if (is_body_too_large(served.error())) co_return body_too_large_answer(ctx);
        co_return std::move(served).error();
    }
    if (ctx.final_answer) co_return std::move(served).value();
    if (finish_compresses(ctx, *served)) co_return co_await finish_response(ctx, std::move(served).value());
    co_return finish_response_now(ctx, std::move(served).value());
}

#undef KIRVO_STAGE_RESULT

}  // namespace kirvo::pipeline
