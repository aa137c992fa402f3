/*
 * Parses upstream blocks and the limit_req and limit_conn zone lines into records that own their
 * text. Each parser returns nothing when a required part is absent, without an error; only the
 * upstream parser warns, through the context it is given, about words it does not know. The two
 * zone parsers take the first argument as the key and look for prefixed words after it.
 */
#include "config/upstream_config.hpp"

#include "core/text.hpp"

namespace kirvo::config {

namespace {

// Parameters of a `server` line that are accepted and have no effect here.
bool known_server_param(std::string_view p) {
    // The prefixes are case-sensitive and what follows them is not looked at, while the two bare
    // words match in any case. On a shorter word substr yields fewer characters, so the comparison
    // fails without throwing.
    return p.substr(0, 7) == "weight=" || p.substr(0, 10) == "max_fails=" || p.substr(0, 13) == "fail_timeout=" ||
           core::iequals(p, "down") || core::iequals(p, "backup");
}

// "zone=NAME[:SIZE]" -> NAME (maybe empty).
std::string_view zone_name(std::string_view arg) {
    // Callers match `zone=` first, because substr throws when the text is shorter than five
    // characters.
    std::string_view rest = arg.substr(5);
    return rest.substr(0, rest.find(':'));
}

std::optional<std::uint64_t> parse_rate(std::string_view value) {
    std::string v = core::to_ascii_lower(core::trim_unicode(value));
    std::string_view sv(v);
    auto ends_with = [&](std::string_view suffix) {
        return sv.size() >= suffix.size() && sv.substr(sv.size() - suffix.size()) == suffix;
    };
    if (ends_with("r/s")) return core::parse_plain_u64(core::trim_unicode(sv.substr(0, sv.size() - 3)));
    if (ends_with("r/m")) {
        auto n = core::parse_plain_u64(core::trim_unicode(sv.substr(0, sv.size() - 3)));
        if (!n) return std::nullopt;
        // Rounded up so that a slow rate does not become zero: 90r/m gives 1 + 1 = 2 per second,
        // and 30r/m gives 0 + 1 = 1.
        std::uint64_t per_sec = *n / 60 + (*n % 60 != 0 ? 1 : 0);
        return per_sec < 1 ? 1 : per_sec;
    }
    return core::parse_plain_u64(sv);
}

}  // namespace

std::optional<std::pair<std::string, UpstreamConfig>> parse_upstream_block(const ConfigDirective& directive,
                                                                           const ParseContext& ctx) {
    if (directive.args.empty()) return std::nullopt;
    UpstreamConfig out;
    for (const auto& child : children_of(directive)) {
        if (child.name == "server") {
            if (child.args.empty()) continue;
            out.server.push_back(child.args[0]);
            for (std::size_t i = 1; i < child.args.size(); ++i)
                if (!known_server_param(child.args[i]))
                    ParseContext::warn_unknown_param(ctx, "upstream", child, child.args[i]);
        } else if (child.name == "include" || child.name == "location") {
            continue;
        } else {
            ParseContext::warn_unknown_directive(ctx, "upstream", child);
        }
    }
    // Checked after the loop, so a block without servers still gives its warnings.
    if (out.server.empty()) return std::nullopt;
    return std::make_pair(directive.args[0], std::move(out));
}

std::optional<LimitReqZoneConfig> parse_limit_req_zone(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    std::optional<std::string> zone;
    std::optional<std::uint64_t> rate;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a(args[i]);
        if (a.size() <= 4) continue;
        if (a.substr(0, 5) == "zone=") {
            std::string_view name = zone_name(a);
            // An empty name, as in `zone=:10m`, leaves an earlier zone in place.
            if (!name.empty()) zone = std::string(name);
        } else if (a.substr(0, 5) == "rate=") {
            // The last rate counts even when unreadable: `rate=5r/s rate=x` ends with no rate, and
            // the line gives nothing.
            rate = parse_rate(a.substr(5));
        }
    }
    if (!zone || !rate) return std::nullopt;
    return LimitReqZoneConfig{std::move(*zone), args[0], *rate};
}

std::optional<LimitConnZoneConfig> parse_limit_conn_zone(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    std::optional<std::string> zone;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a(args[i]);
        if (a.substr(0, 5) != "zone=") continue;
        std::string_view name = zone_name(a);
        if (!name.empty()) zone = std::string(name);
    }
    if (!zone) return std::nullopt;
    return LimitConnZoneConfig{std::move(*zone), args[0]};
}

}  // namespace kirvo::config
