#pragma once
// The level filter of the process event log, built from the configured level text: a
// comma-separated list of directives, each a level ("info") or a target prefix with a level
// ("kirvo::router=debug"). The most specific directive whose target prefixes the event's
// target decides; an event no directive covers is not written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace kirvo::logging {

class LevelFilter {
public:
    // A filter without directives: lets nothing through.
    LevelFilter() = default;

    // Parses a directive list; nullopt when any directive does not parse. Empty items are
    // ignored, so "" gives a filter without directives.
    static std::optional<LevelFilter> parse(std::string_view text);

    // The filter the event log runs with: an unparsable text means "info", an empty text
    // lets nothing through.
    static LevelFilter from_level_text(std::string_view text);

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any directive lets through (Level::Off without directives).
    Level most_verbose() const;

private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    // Most specific (longest target) first; the empty target, when present, is last.
    std::vector<Directive> directives_;
};

// "trace", "debug", "info", "warn", "error" or "off", in any letter case.
std::optional<Level> parse_level_name(std::string_view text);

}  // namespace kirvo::logging
