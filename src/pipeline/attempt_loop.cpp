/*
 * Decides after each backend attempt whether another follows, and collects the final response or
 * last error. `next` and `settle` alternate: `settle` advances the counter that `next` checks
 * against candidates, tries and deadline. The limits are held by reference and must outlive the
 * steps.
 */
#include "pipeline/attempt_loop.hpp"

#include "pipeline/proxy_policy.hpp"

namespace kirvo::pipeline {

namespace {

const router::RetryFlags& flags_of(const AttemptLimits& limits) noexcept {
    // Static because AttemptSteps keeps the returned reference.
    static const router::RetryFlags no_flags;
    return limits.flags != nullptr ? *limits.flags : no_flags;
}

}  // namespace

AttemptSteps::AttemptSteps(const AttemptLimits& limits) noexcept : limits_(limits), flags_(flags_of(limits)) {}

std::optional<std::size_t> AttemptSteps::next() const {
    if (n_ >= limits_.candidates || n_ >= limits_.tries) return std::nullopt;
    if (limits_.deadline && !(limits_.now() < *limits_.deadline)) return std::nullopt;
    return n_;
}

bool AttemptSteps::settle(AttemptOutcome&& out) {
    ++end_.attempts;
    // With two tries, the first attempt sees 1 < 2 and may be retried; the second sees 2 < 2, so
    // its response stands whatever its status.
    const bool try_left = n_ + 1 < limits_.tries;
    ++n_;
    if (out.abandon) {
        end_.error = std::move(out.result).error();
        end_.abandoned = true;
        return true;
    }
    if (out.result.ok()) {
        if (retry_on_status(flags_, out.result->status) && try_left) return false;
        end_.response = std::move(out.result).value();
        return true;
    }
    // Judged before the error is moved out below.
    const bool retry = retry_on_error(flags_, out.result.error());
    end_.error = std::move(out.result).error();
    return !retry || !try_left;
}

boost::asio::awaitable<AttemptLoopEnd> run_attempt_loop(const AttemptLimits& limits, AttemptFn attempt) {
    AttemptSteps steps(limits);
    while (const std::optional<std::size_t> n = steps.next()) {
        AttemptOutcome out = co_await attempt(*n);
        if (steps.settle(std::move(out))) break;
    }
    co_return steps.take_end();
}

}  // namespace kirvo::pipeline
