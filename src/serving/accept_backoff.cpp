#include "serving/accept_backoff.hpp"

#include <cerrno>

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

std::chrono::milliseconds AcceptBackoff::on_error(int err) noexcept {
    if (is_transient(err)) return std::chrono::milliseconds(0);
    using std::chrono::milliseconds;
    pause_ = pause_.count() == 0 ? milliseconds(10) : pause_ * 2;
    if (pause_ > milliseconds(1000)) pause_ = milliseconds(1000);
    return pause_;
}

bool AcceptBackoff::may_log(Clock::time_point now) noexcept {
    if (logged_ && now - last_log_ < std::chrono::seconds(1)) {
        ++suppressed_;
        return false;
    }
    logged_ = true;
    last_log_ = now;
    return true;
}

}  // namespace kirvo::serving
