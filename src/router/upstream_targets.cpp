/*
 * Flattens a route's targets into backend URLs, in order, replacing the name of an upstream block
 * by the block's servers. A target containing "://" goes through a URL parser so that only its
 * host is looked up; other text is looked up whole. The retry conditions are prepared separately,
 * as a set of lower-case tokens.
 */
#include "router/upstream_targets.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace kirvo::router {

namespace {

void expand_url(const std::string& target, const std::map<std::string, config::UpstreamConfig>& blocks,
                std::vector<std::string>& out) {
    auto parsed = boost::urls::parse_uri(target);
    if (!parsed || parsed->scheme().empty() || !parsed->has_authority() || parsed->encoded_authority().empty()) {
        out.push_back(target);
        return;
    }
    const auto& u = *parsed;
    const std::string host(u.encoded_host());
    auto block = blocks.find(host);
    if (block == blocks.end()) {
        out.push_back(target);
        return;
    }
    std::string scheme(u.scheme());
    if (core::iequals(scheme, "http") || core::iequals(scheme, "https")) core::ascii_lower_in_place(scheme);
    std::string tail(u.encoded_path());
    if (u.has_query()) {
        tail += '?';
        tail.append(u.encoded_query());
    }
    if (tail.empty()) tail = "/";
    for (const std::string& server : block->second.server) out.push_back(scheme + "://" + server + tail);
}

}  // namespace

std::vector<std::string> expand_upstreams(const std::vector<std::string>& targets,
                                          const std::map<std::string, config::UpstreamConfig>& blocks,
                                          std::string_view scheme) {
    std::vector<std::string> out;
    out.reserve(targets.size());
    for (const std::string& target : targets) {
        if (target.find("://") != std::string::npos) {
            expand_url(target, blocks, out);
            continue;
        }
        auto block = blocks.find(target);
        if (block == blocks.end()) {
            out.push_back(target);
            continue;
        }
        // A block without servers adds nothing, so the result can be shorter than the target list,
        // even empty.
        for (const std::string& server : block->second.server) out.push_back(std::string(scheme) + server);
    }
    return out;
}

RetryFlags proxy_next_upstream_flags(const std::vector<std::string>& tokens) {
    // A given list replaces this default instead of extending it: {"Timeout"} yields only
    // "timeout".
    if (tokens.empty()) return RetryFlags{"error", "timeout"};
    RetryFlags flags;
    for (const std::string& t : tokens) flags.insert(core::to_ascii_lower(t));
    return flags;
}

}  // namespace kirvo::router
