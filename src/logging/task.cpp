/*
 * Sorts an escaped exception by type through rethrowing it and logs one warning, except for a
 * cancelled operation, which ends silently.
 */
#include "logging/task.hpp"

#include <boost/system/system_error.hpp>

namespace kirvo::logging {

void log_escaped_exception(std::string_view task, std::exception_ptr ep) noexcept {
    try {
        // The pointer must not be null, which spawn_logged checks. Handlers run from most derived
        // type to catch-all.
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        // A cancelled task at shutdown is not worth a warning.
        if (e.code() == boost::asio::error::operation_aborted) return;
        warn("kirvo::runtime", "task ended with an error", {{"task", task}, {"error", e.what()}});
    } catch (const std::exception& e) {
        warn("kirvo::runtime", "task ended with an error", {{"task", task}, {"error", e.what()}});
    } catch (...) {
        warn("kirvo::runtime", "task ended with an error", {{"task", task}, {"error", "unknown exception"}});
    }
}

}  // namespace kirvo::logging
