#pragma once
// The loop over a request's backend candidates: one attempt after the other until one gives an
// answer that the retry conditions let stand, the tries or the retry deadline run out, or the
// candidates are exhausted. What an attempt does (and the marks it leaves on its backend) is the
// caller's; the loop only decides whether another one follows.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "core/message.hpp"
#include "router/upstream_targets.hpp"

namespace kirvo::pipeline {

struct AttemptOutcome {
    core::Result<core::Response> result;
    // The attempt ended for a reason that is not the backend's (the client's body failed, a
    // request could not be built): no further attempt, and the error ends the request as is.
    bool abandon = false;
};

// Runs attempt `n` (0-based) on candidate `n`.
using AttemptFn = std::function<boost::asio::awaitable<AttemptOutcome>(std::size_t n)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct AttemptLimits {
    std::size_t candidates = 0;
    std::uint32_t tries = 1;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const router::RetryFlags* flags = nullptr;
    SteadyNow now;  // the monotonic clock; tests pass their own
};

struct AttemptLoopEnd {
    std::optional<core::Response> response;  // the final answer of a backend
    std::optional<core::KirvoError> error;   // the last error (without a final answer)
    bool abandoned = false;
    std::uint32_t attempts = 0;
};

// The loop's decisions, for a caller that awaits its attempts itself (no coroutine frame and
// no function object for the loop): `next` gives the number of the attempt to make or nothing,
// `settle` takes its outcome and says whether the loop has ended.
class AttemptSteps {
public:
    explicit AttemptSteps(const AttemptLimits& limits) noexcept;
    std::optional<std::size_t> next() const;
    bool settle(AttemptOutcome&& out);
    AttemptLoopEnd take_end() noexcept { return std::move(end_); }

private:
    const AttemptLimits& limits_;
    const router::RetryFlags& flags_;
    std::size_t n_ = 0;
    AttemptLoopEnd end_;
};

// Before every attempt (the first included): stop when the tries are used or the deadline is
// not in the future. A response whose status asks for a retry while a try is left is dropped;
// an error that asks for one while a try is left is remembered as the last error.
boost::asio::awaitable<AttemptLoopEnd> run_attempt_loop(const AttemptLimits& limits, AttemptFn attempt);

}  // namespace kirvo::pipeline
