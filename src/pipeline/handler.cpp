#include "pipeline/handler.hpp"

#include "pipeline/app_state.hpp"
#include "pipeline/body_stage.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/front_phases.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

namespace {

// Runs one stage: an error or an answer leaves the handler at once.
#define KIRVO_RUN_STAGE(stage)                                       \
    do {                                                             \
        StageResult kirvo_stage_result = co_await (stage);           \
        if (!kirvo_stage_result.ok()) co_return std::move(kirvo_stage_result).error(); \
        if (kirvo_stage_result.value()) co_return std::move(*kirvo_stage_result.value()); \
    } while (0)

// A matched location: the site's policy and limits, the rules, the back end, the finish.
boost::asio::awaitable<core::Result<core::Response>> serve_location(RequestContext& ctx) {
    KIRVO_RUN_STAGE(run_site_policy(ctx));
    KIRVO_RUN_STAGE(take_connection_slots(ctx));
    KIRVO_RUN_STAGE(check_body_size(ctx));
    KIRVO_RUN_STAGE(run_request_limits(ctx));
    KIRVO_RUN_STAGE(run_rules(ctx));
    core::Result<core::Response> served = co_await dispatch(ctx);
    if (!served.ok()) {
        // A body that passed its limit while a back end read it, before any answer began.
        if (is_body_too_large(served.error())) co_return body_too_large_answer(ctx);
        co_return std::move(served).error();
    }
    if (ctx.final_answer) co_return std::move(served).value();
    co_return co_await finish_response(ctx, std::move(served).value());
}

#undef KIRVO_RUN_STAGE

}  // namespace

boost::asio::awaitable<core::Result<core::Response>> handle_request(core::Request req, const core::ConnInfo& conn,
                                                                    const AppState& state) {
    // Everything the request holds lives in `ctx`: it is given back when this frame ends,
    // whether the handler returns or is destroyed mid-way.
    RequestContext ctx(std::move(req), conn, state);
    StageResult front = co_await run_front_phases(ctx);
    if (!front.ok()) co_return std::move(front).error();
    if (front.value()) co_return std::move(*front.value());
    if (!ctx.facts.match) co_return co_await answer_without_location(ctx);
    co_return co_await serve_location(ctx);
}

}  // namespace kirvo::pipeline
