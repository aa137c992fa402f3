#pragma once
// The delay before a crashing worker is started again: it doubles with each quick failure up
// to a ceiling and falls back to nothing once a worker has run long enough.

#include <chrono>

namespace kirvo::lifecycle {

class RestartBackoff {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    struct Settings {
        Duration initial{100};
        Duration max{5000};
        Duration stable{10000};  // a worker that ran this long ends the back-off
    };

    RestartBackoff() = default;
    explicit RestartBackoff(Settings s) : settings_(s) {}

    const Settings& settings() const { return settings_; }

    // A worker of the pool ended after running `lifetime`: the delay before its replacement.
    // None for one that ran `stable`, which also starts the back-off over; otherwise as for
    // a failure.
    Duration on_exit(Clock::time_point now, Clock::duration lifetime, bool pool_ran_stably) {
        if (!is_quick(lifetime)) {
            reset();
            return Duration::zero();
        }
        return on_failure(now, pool_ran_stably);
    }

    // A worker that died at once or could not be started: the next delay. `pool_ran_stably`
    // tells that a worker started since the delay last grew has run `stable`, which starts the
    // back-off over first.
    Duration on_failure(Clock::time_point now, bool pool_ran_stably) {
        if (pool_ran_stably) reset();
        return raise(now);
    }

    // The next delay: initial, then doubled up to max.
    Duration raise(Clock::time_point now) {
        delay_ = delay_.count() == 0 ? settings_.initial : std::min(delay_ * 2, settings_.max);
        raised_at_ = now;
        return delay_;
    }
    void reset() { delay_ = Duration::zero(); }

    Duration current() const { return delay_; }
    // When the delay last grew; a worker started after it that has run `stable` proves the pool healthy.
    Clock::time_point raised_at() const { return raised_at_; }
    bool is_quick(Clock::duration lifetime) const { return lifetime < settings_.stable; }

private:
    Settings settings_;
    Duration delay_{0};
    Clock::time_point raised_at_{};
};

}  // namespace kirvo::lifecycle
