/*
 * Turns the configured level text into a table of target prefixes and levels, then answers per
 * event whether it may be written. Parsing splits the text at commas, reads each item on its own
 * and sorts the table longest target first. The lookup relies on that order, because it stops at
 * the first prefix that matches. A single bad item rejects the whole text, and the fallback filter
 * takes its place.
 */
#include "logging/level_filter.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kirvo::logging {

std::optional<Level> parse_level_name(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
    };
    for (const auto& [name, level] : names)
        if (core::iequals(text, name)) return level;
    return std::nullopt;
}

namespace {

// Applied only to the part before any bracket or equals sign. Bytes above 0x7f pass; the unsigned
// cast keeps them from comparing as negative and being rejected as control characters.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == ',' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}')
            return false;
    }
    return true;
}

struct ParsedDirective {
    std::string target;
    Level level;
    bool span_scoped;  // narrowed to spans or span fields: never matches an event outside spans
};

// One directive: LEVEL | TARGET | TARGET=LEVEL | TARGET[SPAN{FIELDS}]=LEVEL | [SPAN]=LEVEL.
// A target without a level enables everything under it.
std::optional<ParsedDirective> parse_directive(std::string_view item) {
    // Brackets are looked for before the equals sign, because span fields may hold one: in
    // "a[b{c=d}]=info" the level follows the last bracket, not the first "=".
    const std::size_t open = item.find('[');
    std::string_view head = item;
    std::string_view level_text;
    bool has_level = false;
    bool span_scoped = false;
    if (open != std::string_view::npos) {
        const std::size_t close = item.rfind(']');
        // The order check rejects text such as "a]b[", where the last closing bracket comes before
        // the opening one.
        if (close == std::string_view::npos || close < open) return std::nullopt;
        std::string_view rest = item.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != '=') return std::nullopt;
            level_text = rest.substr(1);
            has_level = true;
        }
        head = item.substr(0, open);
        span_scoped = true;
    } else if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
        head = item.substr(0, eq);
        level_text = item.substr(eq + 1);
        has_level = true;
        if (head.empty()) return std::nullopt;
    } else if (auto level = parse_level_name(item)) {
        // A bare word is tried as a level first, so "info" sets the level for every target and
        // cannot name a target called "info".
        return ParsedDirective{"", *level, false};
    }

    if (!head.empty() && !valid_target(head)) return std::nullopt;
    if (head.empty() && !span_scoped) return std::nullopt;
    // Stands when no level was written: "kirvo" alone lets everything under that prefix through.
    Level level = Level::Trace;
    if (has_level) {
        auto parsed = parse_level_name(level_text);
        if (!parsed) return std::nullopt;
        level = *parsed;
    }
    return ParsedDirective{std::string(head), level, span_scoped};
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
    LevelFilter filter;
    std::size_t start = 0;
    // Start may equal the size: a trailing comma then yields one last empty item, which is
    // skipped. The step past the end that follows stops the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = core::trim_ascii(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        auto d = parse_directive(item);
        if (!d) return std::nullopt;
        // No span is ever open around the program's events, so span-scoped directives can
        // never apply; they are accepted but kept out of the table.
        if (d->span_scoped) continue;
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& x) { return x.target == d->target; });
        if (same != filter.directives_.end()) same->level = d->level;
        else filter.directives_.push_back(Directive{std::move(d->target), d->level});
    }
    // Targets are unique by now, and two different ones of equal length cannot both prefix the
    // same event target, so the first match in this order is the only longest one.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

LevelFilter LevelFilter::from_level_text(std::string_view text) {
    if (auto f = parse(text)) return std::move(*f);
    // Dereferenced unchecked because "info" is a valid level name and so always parses.
    return *parse("info");
}

// The first matching prefix decides alone, even when it refuses. With
// "kirvo=debug,kirvo::router=warn", an INFO event from kirvo::router is dropped although the
// shorter entry would allow it. Prefixes are compared as plain text, so "kirvo" also covers
// "kirvox".
bool LevelFilter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_) {
        if (target.substr(0, d.target.size()) != d.target) continue;
        return d.level != Level::Off && level >= d.level;
    }
    return false;
}

// Lower levels are more verbose, so the minimum over the table is a bound for a quick check made
// without a target: "off,kirvo=debug" gives Debug. An event at or above it can still be refused by
// enabled().
Level LevelFilter::most_verbose() const {
    Level out = Level::Off;
    for (const auto& d : directives_) out = std::min(out, d.level);
    return out;
}

}  // namespace kirvo::logging
