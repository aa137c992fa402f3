/*
 * Turns the place where a directive was written into the file and line fields of warnings and the
 * prefix of error texts. The warnings and the error builder all get that place from place_of(), so
 * the choice between the directive's own file and the context's is made once. Reports of unknown
 * directives and parameters stop early unless ctx.warn is set, while warn_at_directive() logs
 * regardless. display_path() stands apart: it makes the bytes of a path printable as UTF-8.
 */
#include "config/context.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::config {

namespace {

// Where a directive was written: its own file (an included file names itself), else the file
// of the context; its line when the reader recorded one.
struct Place {
    // A view into the directive or the context, so a Place must not outlive either.
    std::optional<std::string_view> file;
    // Set only when file is set too; callers test line first and then read both.
    std::optional<std::size_t> line;
};

Place place_of(const ParseContext& ctx, const ConfigDirective* d) {
    Place p;
    if (d && !d->file.empty()) p.file = d->file;
    else if (ctx.file) p.file = *ctx.file;
    // A line number without a file would tell the reader nothing, so it is kept only with one; 0
    // stands for a line that was not recorded.
    if (p.file && d && d->line > 0) p.line = d->line;
    return p;
}

void unknown_directive(const ParseContext& ctx, std::string_view scope, std::string_view name,
                       const ConfigDirective* d) {
    if (!ctx.warn) return;
    constexpr std::string_view msg = "unsupported directive ignored";
    const Place p = place_of(ctx, d);
    if (p.line)
        logging::warn(logging::kTargetConfig, msg, {{"scope", scope}, {"file", *p.file}, {"line", *p.line}, {"directive", name}});
    else if (p.file)
        logging::warn(logging::kTargetConfig, msg, {{"scope", scope}, {"file", *p.file}, {"directive", name}});
    else
        logging::warn(logging::kTargetConfig, msg, {{"scope", scope}, {"directive", name}});
}

void unknown_param(const ParseContext& ctx, std::string_view scope, std::string_view name, std::string_view param,
                   const ConfigDirective* d) {
    if (!ctx.warn) return;
    constexpr std::string_view msg = "unsupported directive parameter ignored";
    const Place p = place_of(ctx, d);
    if (p.line)
        logging::warn(logging::kTargetConfig, msg,
                      {{"scope", scope}, {"file", *p.file}, {"line", *p.line}, {"directive", name}, {"param", param}});
    else if (p.file)
        logging::warn(logging::kTargetConfig, msg, {{"scope", scope}, {"file", *p.file}, {"directive", name}, {"param", param}});
    else
        logging::warn(logging::kTargetConfig, msg, {{"scope", scope}, {"directive", name}, {"param", param}});
}
}  // namespace

void ParseContext::warn_unknown_directive(const ParseContext& ctx, std::string_view scope,
                                          std::string_view directive) {
    // With no directive at hand, the place can only be the context's file and never has a line.
    unknown_directive(ctx, scope, directive, nullptr);
}

void ParseContext::warn_unknown_directive(const ParseContext& ctx, std::string_view scope,
                                          const ConfigDirective& directive) {
    unknown_directive(ctx, scope, directive.name, &directive);
}

void ParseContext::warn_unknown_param(const ParseContext& ctx, std::string_view scope, std::string_view directive,
                                      std::string_view param) {
    unknown_param(ctx, scope, directive, param, nullptr);
}

void ParseContext::warn_unknown_param(const ParseContext& ctx, std::string_view scope,
                                      const ConfigDirective& directive, std::string_view param) {
    unknown_param(ctx, scope, directive.name, param, &directive);
}

std::string directive_place(const ParseContext& ctx, const ConfigDirective& directive) {
    const Place p = place_of(ctx, &directive);
    if (!p.file) return {};
    if (p.line) return fmt::format("{}:{}", *p.file, *p.line);
    return std::string(*p.file);
}

std::optional<core::KirvoError> misplaced_access_rule(const ConfigDirective& block, const ParseContext& ctx,
                                                      std::string_view scope) {
    for (const ConfigDirective& child : children_of(block)) {
        if (child.name == "allow" || child.name == "deny") {
            // Silently ignored, the rule would leave open what its operator meant to close.
            std::string place = directive_place(ctx, child);
            if (!place.empty()) place += ": ";
            return core::KirvoError::config(fmt::format("{}\"{}\" inside {} has no effect: access rules are set per "
                                                        "server block",
                                                        place, child.name, scope));
        }
        // Nested locations are checked when they are read; an if block belongs to this one.
        if (child.name == "if")
            if (auto inner = misplaced_access_rule(child, ctx, scope)) return inner;
    }
    return std::nullopt;
}

void warn_at_directive(const ParseContext& ctx, std::string_view message, std::string_view site,
                       const ConfigDirective& directive) {
    const Place p = place_of(ctx, &directive);
    if (p.line)
        logging::warn(logging::kTargetConfig, message, {{"site", site}, {"file", *p.file}, {"line", *p.line}});
    else if (p.file)
        logging::warn(logging::kTargetConfig, message, {{"site", site}, {"file", *p.file}});
    else
        logging::warn(logging::kTargetConfig, message, {{"site", site}});
}

std::string display_path(std::string_view path) {
    if (core::is_valid_utf8(path)) return std::string(path);
    // Each maximal ill-formed subsequence becomes one U+FFFD.
    std::string out;
    out.reserve(path.size() + 8);
    const auto* s = reinterpret_cast<const unsigned char*>(path.data());
    std::size_t n = path.size(), i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) { out += static_cast<char>(b); ++i; continue; }
        // need is the number of continuation bytes the lead byte calls for; 0 marks a byte that
        // cannot start a character (0x80 to 0xC1, 0xF5 and up). lo and hi bound the second byte
        // only: they shut out overlong forms after E0 and F0, surrogates after ED, and values
        // above U+10FFFF after F4.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) { need = 2; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
        else if (b >= 0xF0 && b <= 0xF4) { need = 3; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
        if (need == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
        std::size_t j = i + 1, got = 0;
        while (got < need && j < n) {
            unsigned char c = s[j];
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++j; ++got;
        }
        if (got == need) out.append(path.substr(i, j - i));
        else out += "\xEF\xBF\xBD";
        // j is at least i + 1, so the loop moves on each time, and the byte that broke a sequence
        // is read again as a possible start. E2 82 41 gives one U+FFFD for the first two bytes,
        // then "A".
        i = j;
    }
    return out;
}

}  // namespace kirvo::config
