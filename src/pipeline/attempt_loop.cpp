#include "pipeline/attempt_loop.hpp"

#include "pipeline/proxy_policy.hpp"

namespace kirvo::pipeline {

boost::asio::awaitable<AttemptLoopEnd> run_attempt_loop(const AttemptLimits& limits, AttemptFn attempt) {
    static const router::RetryFlags no_flags;
    const router::RetryFlags& flags = limits.flags != nullptr ? *limits.flags : no_flags;
    AttemptLoopEnd end;
    for (std::size_t n = 0; n < limits.candidates; ++n) {
        if (n >= limits.tries) break;
        if (limits.deadline && !(limits.now() < *limits.deadline)) break;
        AttemptOutcome out = co_await attempt(n);
        ++end.attempts;
        const bool try_left = n + 1 < limits.tries;
        if (out.abandon) {
            end.error = std::move(out.result).error();
            end.abandoned = true;
            co_return end;
        }
        if (out.result.ok()) {
            if (retry_on_status(flags, out.result->status) && try_left) continue;
            end.response = std::move(out.result).value();
            co_return end;
        }
        const bool retry = retry_on_error(flags, out.result.error());
        end.error = std::move(out.result).error();
        if (!retry || !try_left) co_return end;
    }
    co_return end;
}

}  // namespace kirvo::pipeline
