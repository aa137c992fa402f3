#include "pipeline/limits/connection_limiter.hpp"

namespace kirvo::pipeline::limits {

std::string ClientConnectionLimiter::key(std::string_view site, std::string_view client) {
    std::string k;
    k.reserve(site.size() + 1 + client.size());
    k += site;
    k += ':';
    k += client;
    return k;
}

}  // namespace kirvo::pipeline::limits
