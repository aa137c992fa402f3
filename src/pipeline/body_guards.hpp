#pragma once
// Wrappers the pipeline puts around body streams it does not buffer: an abort switch for an
// upload streamed to a backend, a per-read timeout for a backend's response body, and the
// upload guard of a site's `slow_clients` setting. Errors of the wrapped stream pass through
// as they are, so a limit or a time-out keeps its kind for the status it maps to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/body.hpp"

namespace kirvo::pipeline {

namespace detail {
struct AbortState;
}

// Stops a body made by `wrap_body_with_abort`. Copies share the switch. `fire()` may be called
// from any thread: a read waiting at that moment ends at once, and every later read reports
// the end of the body.
class AbortHandle {
public:
    void fire() const;
    bool fired() const;

private:
    friend std::pair<core::BodyStreamPtr, AbortHandle> wrap_body_with_abort(core::BodyStreamPtr body);
    explicit AbortHandle(std::shared_ptr<detail::AbortState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::AbortState> state_;
};

// The chunks of `body` until the handle fires; then a quiet end (not an error).
std::pair<core::BodyStreamPtr, AbortHandle> wrap_body_with_abort(core::BodyStreamPtr body);

// Every wait for the next chunk is limited to `timeout`, counted afresh per read; when it
// runs out the stream fails with an I/O error of the timed-out kind, "proxy read timeout".
core::BodyStreamPtr wrap_body_with_timeout(core::BodyStreamPtr body, std::chrono::milliseconds timeout);

// A time limit of whole seconds as a duration; zero (no limit) when it is too long for the
// clock to represent.
std::chrono::milliseconds limit_from_secs(std::uint64_t secs) noexcept;

using UploadClock = std::function<std::chrono::steady_clock::time_point()>;

// Guards a client upload against stalling and crawling. Each read waits at most `stall_secs`
// (0 counts as 1) for a chunk, else "request upload stalled". Bytes are counted over a window
// that starts when the guard is installed: a chunk that arrives one second or more into the
// window while the window's average is below `min_rate` bytes a second (0 counts as 1) fails
// with "request upload too slow"; one that meets the rate opens a new window. Both failures are
// I/O errors of the timed-out kind.
core::BodyStreamPtr wrap_body_with_upload_guard(core::BodyStreamPtr body, std::uint64_t min_rate,
                                                std::uint64_t stall_secs);

// The same with the stall limit as a duration (none when it is zero) and the clock that
// measures the windows.
core::BodyStreamPtr wrap_body_with_upload_guard(core::BodyStreamPtr body, double min_rate,
                                                std::chrono::milliseconds stall, UploadClock clock);

}  // namespace kirvo::pipeline
