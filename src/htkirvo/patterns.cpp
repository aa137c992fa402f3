#include "htkirvo/patterns.hpp"

#include <unordered_map>

namespace kirvo::htkirvo {

namespace {

// Each thread keeps its own table: no lock on the request path. The bounds keep the memory of
// a thread small whatever the files hold; a full table starts again empty.
constexpr std::size_t MAX_KEPT = 64;
constexpr std::size_t MAX_KEPT_PATTERN = 4096;

std::shared_ptr<const CompiledPattern> compile_now(const std::string& text) {
    auto out = std::make_shared<CompiledPattern>();
    auto compiled = router::Regex::compile(text);
    if (compiled.ok())
        out->regex.emplace(std::move(compiled).value());
    else
        out->error = compiled.error().text();
    return out;
}

}  // namespace

std::shared_ptr<const CompiledPattern> compile_pattern(std::string_view pattern, bool nocase) {
    std::string text;
    text.reserve(pattern.size() + 4);
    if (nocase) text = "(?i)";
    text.append(pattern);
    if (text.size() > MAX_KEPT_PATTERN) return compile_now(text);

    thread_local std::unordered_map<std::string, std::shared_ptr<const CompiledPattern>> kept;
    if (auto it = kept.find(text); it != kept.end()) return it->second;
    if (kept.size() >= MAX_KEPT) kept.clear();
    auto compiled = compile_now(text);
    kept.emplace(std::move(text), compiled);
    return compiled;
}

}  // namespace kirvo::htkirvo
