#include "config/context.hpp"

#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::config {

namespace {
constexpr std::string_view kTarget = "kirvo::config";
}

void ParseContext::warn_unknown_directive(const ParseContext& ctx, std::string_view scope,
                                          std::string_view directive) {
    if (!ctx.warn) return;
    if (ctx.file)
        logging::warn(kTarget, "unsupported directive ignored",
                      {{"scope", scope}, {"file", *ctx.file}, {"directive", directive}});
    else
        logging::warn(kTarget, "unsupported directive ignored", {{"scope", scope}, {"directive", directive}});
}

void ParseContext::warn_unknown_param(const ParseContext& ctx, std::string_view scope, std::string_view directive,
                                      std::string_view param) {
    if (!ctx.warn) return;
    if (ctx.file)
        logging::warn(kTarget, "unsupported directive parameter ignored",
                      {{"scope", scope}, {"file", *ctx.file}, {"directive", directive}, {"param", param}});
    else
        logging::warn(kTarget, "unsupported directive parameter ignored",
                      {{"scope", scope}, {"directive", directive}, {"param", param}});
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
        i = j;
    }
    return out;
}

}  // namespace kirvo::config
