#pragma once
// The regular expressions of override files, compiled through the configuration's engine and
// kept per pattern text on each thread, the least recently used given up first when the table
// is full. A kept pattern behaves exactly as one compiled anew: a pattern that does not
// compile keeps its error text, so every evaluation that reaches it still reports it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "router/regex.hpp"

namespace kirvo::htkirvo {

struct CompiledPattern {
    std::optional<router::Regex> regex;  // nothing when the pattern does not compile
    std::string error;                   // the engine's description of why not
};

// `pattern` compiled as written, or with "(?i)" in front when `nocase` is set.
std::shared_ptr<const CompiledPattern> compile_pattern(std::string_view pattern, bool nocase);

}  // namespace kirvo::htkirvo
