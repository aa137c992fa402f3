#include "htkirvo/patterns.hpp"

#include <list>
#include <unordered_map>

namespace kirvo::htkirvo {

namespace {

// Each thread keeps its own table: no lock on the request path. The bounds keep the memory of
// a thread small whatever the files hold. A full table gives up the pattern used longest ago,
// so the patterns of the files a site serves stay compiled while others come and go.
constexpr std::size_t MAX_KEPT = 256;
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

// The kept patterns in the order of their last use, the most recent first.
class KeptPatterns {
public:
    std::shared_ptr<const CompiledPattern> get(std::string text) {
        if (auto it = index_.find(text); it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return it->second->second;
        }
        auto compiled = compile_now(text);
        if (order_.size() >= MAX_KEPT) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(std::move(text), compiled);
        index_.emplace(order_.front().first, order_.begin());
        return compiled;
    }

private:
    using Entry = std::pair<std::string, std::shared_ptr<const CompiledPattern>>;
    std::list<Entry> order_;
    // Keys view the texts of `order_`, whose nodes never move.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace

std::shared_ptr<const CompiledPattern> compile_pattern(std::string_view pattern, bool nocase) {
    std::string text;
    text.reserve(pattern.size() + 4);
    if (nocase) text = "(?i)";
    text.append(pattern);
    if (text.size() > MAX_KEPT_PATTERN) return compile_now(text);
    thread_local KeptPatterns kept;
    return kept.get(std::move(text));
}

}  // namespace kirvo::htkirvo
