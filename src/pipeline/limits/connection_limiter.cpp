/*
 * Builds the one key under which a client's count is raised and lowered.
 */
#include "pipeline/limits/connection_limiter.hpp"

namespace kirvo::pipeline::limits {

std::string ClientConnectionLimiter::key(std::string_view site, std::string_view client) {
    return join_key(site, client);
}

}  // namespace kirvo::pipeline::limits
