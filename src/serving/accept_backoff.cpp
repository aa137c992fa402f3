/*
 * Turns the errno of a failed accept into a wait before the next one. pause_after gets the delay
 * from on_error, which lengthens it with each pausing failure until reset, and then asks may_log
 * whether a line may go out; failures held back are counted and reported with the next line. The
 * state is plain members without a lock, so one loop at a time may use an object.
 */
#include "serving/accept_backoff.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"
#include "logging/log.hpp"

namespace kirvo::serving {

bool AcceptBackoff::is_transient(int err) noexcept {
    switch (err) {
        // The connection went away before it was accepted, or the call was interrupted.
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EAGAIN:
        // Network errors already pending on the new connection (see accept(2)).
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
        case ECONNRESET:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool AcceptBackoff::shows_socket_unusable(int err) noexcept {
    return err == EBADF || err == EINVAL || err == ENOTSOCK;
}

std::chrono::milliseconds AcceptBackoff::on_error(int err) noexcept {
    // Leaves pause_ as it is: after a 40 ms pause, ECONNABORTED gives 0 and the next EMFILE still
    // gives 80.
    if (is_transient(err)) return std::chrono::milliseconds(0);
    using std::chrono::milliseconds;
    pause_ = pause_.count() == 0 ? milliseconds(10) : pause_ * 2;
    // The sequence is 10, 20, 40, 80, 160, 320, 640, then 1280 cut to 1000. Storing the cut value
    // keeps the doubling from ever overflowing.
    if (pause_ > milliseconds(1000)) pause_ = milliseconds(1000);
    return pause_;
}

std::chrono::milliseconds AcceptBackoff::pause_after(int err, std::string_view label, std::string_view addr) {
    const auto delay = on_error(err);
    // The zero test comes first, so passed-over errors are not counted as suppressed.
    if (delay.count() == 0 || !may_log(Clock::now())) return delay;
    logging::error("kirvo", fmt::format("{}: {}", label, core::KirvoError::io_errno(err).display()),
                   {{"addr", std::string(addr)}, {"pause_ms", static_cast<std::int64_t>(delay.count())},
                    {"suppressed", take_suppressed()}});
    return delay;
}

bool AcceptBackoff::may_log(Clock::time_point now) noexcept {
    // logged_ lets the first failure through whatever the clock reads.
    if (logged_ && now - last_log_ < std::chrono::seconds(1)) {
        ++suppressed_;
        return false;
    }
    logged_ = true;
    last_log_ = now;
    return true;
}

}  // namespace kirvo::serving
