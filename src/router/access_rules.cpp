// The allow and deny networks of a site, from inline entries, an allow file and named IP
// lists. A rule that cannot be read or understood fails the build: dropping it could leave an
// allow list empty, and an empty list lets every client in.

#include <fmt/format.h>

#include "core/text.hpp"
#include "router/build.hpp"
#include "router/text_file.hpp"

namespace kirvo::router {

namespace {


// An inline entry: a network, a single address, or "all" (a flag of its own, not a network).
core::Status add_inline(const std::string& entry, std::string_view directive, std::string_view site,
                        std::vector<core::IpNetwork>& out, bool& all) {
    if (entry == "all") {
        all = true;
        return {};
    }
    auto net = core::IpNetwork::parse_or_address(entry);
    if (!net.ok())
        return config_error(
            fmt::format("invalid CIDR {} in {} directive for site {}: {}", entry, directive, site, net.error().text()));
    out.push_back(*net);
    return {};
}

// The lines of a rules file that carry an entry: trimmed, without blank lines and comments.
template <class F>
core::Status for_each_entry(std::string_view text, F&& fn) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trim_unicode(line);
        if (line.empty() || line.front() == '#') continue;
        KIRVO_TRY_VOID(fn(line));
    }
    return {};
}

core::Status add_named_list(const std::string& name, std::string_view kind, std::string_view dir,
                            std::vector<core::IpNetwork>& out) {
    const std::string path = fmt::format("{}/{}.txt", dir, name);
    auto text = read_text_file(path);
    if (!text.ok()) return config_error(fmt::format("failed to read {} list {}: {}", kind, path, text.error().text()));
    return for_each_entry(*text, [&](std::string_view line) -> core::Status {
        auto net = core::IpNetwork::parse(line);
        if (!net.ok())
            return config_error(fmt::format("invalid CIDR {} in {} list {}: {}", line, kind, path, net.error().text()));
        out.push_back(*net);
        return {};
    });
}

}  // namespace

core::Result<std::optional<AccessRules>> build_access_rules(const config::AccessControlConfig& access,
                                                            std::string_view site, std::string_view ip_lists_dir) {
    AccessRules rules;
    for (const auto& e : access.allow) KIRVO_TRY_VOID(add_inline(e, "allow", site, rules.allow, rules.allow_all));
    for (const auto& e : access.deny) KIRVO_TRY_VOID(add_inline(e, "deny", site, rules.deny, rules.deny_all));
    if (access.allow_file) {
        const std::string& path = *access.allow_file;
        auto text = read_text_file(path);
        if (!text.ok()) return config_error(fmt::format("failed to read allow file {}: {}", path, text.error().text()));
        KIRVO_TRY_VOID(for_each_entry(*text, [&](std::string_view line) -> core::Status {
            auto net = core::IpNetwork::parse_or_address(line);
            if (!net.ok())
                return config_error(
                    fmt::format("invalid CIDR {} in allow file {}: {}", line, path, net.error().text()));
            rules.allow.push_back(*net);
            return {};
        }));
    }
    for (const auto& name : access.allow_lists) KIRVO_TRY_VOID(add_named_list(name, "allow", ip_lists_dir, rules.allow));
    for (const auto& name : access.deny_lists) KIRVO_TRY_VOID(add_named_list(name, "deny", ip_lists_dir, rules.deny));
    if (rules.allow.empty() && rules.deny.empty() && !rules.allow_all && !rules.deny_all)
        return std::optional<AccessRules>{};
    return std::optional<AccessRules>(std::move(rules));
}

}  // namespace kirvo::router
