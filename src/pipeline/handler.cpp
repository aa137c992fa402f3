#include "pipeline/handler.hpp"

#include <memory>
#include <variant>

#include "pipeline/app_state.hpp"
#include "pipeline/backend_attempts.hpp"
#include "pipeline/body_stage.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/expect_continue.hpp"
#include "pipeline/front_phases.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

// The stages run as plain calls for as long as none waits: most requests are answered without
// any coroutine frame. At the first stage that will wait, one frame takes over the request and
// goes on from the same point, calling back into the same functions once each wait is over.

namespace {

using Answer = core::Result<core::Response>;
using StageWait = asio::awaitable<StageResult>;
using AnswerWait = asio::awaitable<Answer>;

// Where a request goes on once what it awaited is in.
enum class Resume : unsigned char {
    Limited,    // the request limits waited: the rules come next
    Primed,     // the body of a client expecting "100 Continue" began: the back end comes next
    Served,     // the back end waited: its answer is to be finished
    Finished,   // the answer itself was awaited
};

struct Pending {
    Resume at;
    std::variant<StageWait, AnswerWait> op;
};

// The answer, or the operation to await and where to go on after it.
using Progress = std::variant<Answer, Pending>;

// Runs one stage result: an error or an answer leaves at once.
#define KIRVO_STAGE_RESULT(expr)                                                     \
    do {                                                                             \
        StageResult kirvo_stage_result = (expr);                                     \
        if (!kirvo_stage_result.ok()) return Answer(std::move(kirvo_stage_result).error()); \
        if (kirvo_stage_result.value()) return Answer(std::move(*kirvo_stage_result.value())); \
    } while (0)

Progress after_served(RequestContext& ctx, Answer&& served) {
    if (!served.ok()) {
        // A body that passed its limit while a back end read it, before any answer began.
        if (is_body_too_large(served.error())) return Answer(body_too_large_answer(ctx));
        return std::move(served);
    }
    if (ctx.final_answer) return std::move(served);
    if (finish_compresses(ctx, *served))
        return Pending{Resume::Finished, finish_response(ctx, std::move(served).value())};
    finish_response_now(ctx, *served);
    return std::move(served);
}

// The rules let the request through: the back end, the finish.
Progress from_primed(RequestContext& ctx) {
    // The static road reads the variables, if at all, while the request is as the rules left
    // it; the other roads take the request apart for their back ends, so theirs are built (and
    // the received headers kept) now.
    if (!ctx.facts.match->route->backend.is<router::RouteBackend::Static>())
        ctx.settle_for_back_end(back_end_reads_variables(ctx));
    // A static file is answered by the call itself; only a back end that waits is awaited.
    DispatchStep step = dispatch(ctx);
    if (auto* waits = std::get_if<1>(&step)) return Pending{Resume::Served, std::move(*waits)};
    return after_served(ctx, std::move(std::get<0>(step)));
}

// The request limits passed: the rules, then the back end. A client that holds its body back
// until it sees "100 Continue" is asked for it only now, once nothing before the back end has
// refused the request (a declared length over the limit is answered 413 without it).
Progress from_rules(RequestContext& ctx) {
    KIRVO_STAGE_RESULT(run_rules(ctx));
    if (needs_expect_continue_priming(ctx.req)) return Pending{Resume::Primed, prime_expected_body(ctx)};
    return from_primed(ctx);
}

// Routing is done: the site's policy and limits for a matched location, else the road of a
// request that matched none.
Progress from_located(RequestContext& ctx) {
    if (!ctx.facts.match) return Pending{Resume::Finished, answer_without_location(ctx)};
    KIRVO_STAGE_RESULT(run_site_policy(ctx));
    KIRVO_STAGE_RESULT(take_connection_slots(ctx));
    KIRVO_STAGE_RESULT(check_body_size(ctx));
    if (request_limits_may_wait(ctx)) return Pending{Resume::Limited, run_request_limits(ctx)};
    KIRVO_STAGE_RESULT(run_request_limits_now(ctx));
    return from_rules(ctx);
}

Progress from_start(RequestContext& ctx) {
    KIRVO_STAGE_RESULT(run_front_phases(ctx));
    return from_located(ctx);
}

Progress after_stage(RequestContext& ctx, Resume at, StageResult waited) {
    KIRVO_STAGE_RESULT(std::move(waited));
    if (at == Resume::Primed) return from_primed(ctx);
    return from_rules(ctx);
}

Progress after_answer(RequestContext& ctx, Resume at, Answer&& waited) {
    if (at == Resume::Served) return after_served(ctx, std::move(waited));
    return std::move(waited);
}

#undef KIRVO_STAGE_RESULT

// Owns the request from its first wait on. Everything it holds lives in `ctx`, given back when
// this frame ends, whether it returns or is destroyed mid-way; the operation being awaited (it
// refers to `ctx`) goes first, as a local of the frame.
AnswerWait run_waiting(std::unique_ptr<RequestContext> ctx, Pending first) {
    Pending pending = std::move(first);
    for (;;) {
        std::optional<Progress> next;
        if (auto* stage = std::get_if<StageWait>(&pending.op)) {
            StageWait op = std::move(*stage);
            StageResult waited = co_await std::move(op);
            next.emplace(after_stage(*ctx, pending.at, std::move(waited)));
        } else {
            AnswerWait op = std::move(std::get<AnswerWait>(pending.op));
            Answer waited = co_await std::move(op);
            next.emplace(after_answer(*ctx, pending.at, std::move(waited)));
        }
        if (auto* done = std::get_if<Answer>(&*next)) co_return std::move(*done);
        Pending again = std::move(std::get<Pending>(*next));
        pending = std::move(again);
    }
}

}  // namespace

DispatchStep handle_request_now(core::Request&& req, const core::ConnInfo& conn, std::uint64_t request_index,
                                const AppState& state) {
    auto ctx = std::make_unique<RequestContext>(std::move(req), conn, state, request_index);
    Progress progress = from_start(*ctx);
    if (auto* pending = std::get_if<Pending>(&progress)) return run_waiting(std::move(ctx), std::move(*pending));
    return std::move(std::get<Answer>(progress));
}

AnswerWait handle_request(core::Request req, const core::ConnInfo& conn, const AppState& state) {
    DispatchStep step = handle_request_now(std::move(req), conn, conn.request_index, state);
    if (auto* waits = std::get_if<1>(&step)) {
        AnswerWait op = std::move(*waits);
        Answer waited = co_await std::move(op);
        co_return waited;
    }
    Answer ready = std::move(std::get<0>(step));
    co_return ready;
}

}  // namespace kirvo::pipeline
