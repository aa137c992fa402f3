#pragma once
// The reader of one file's bytes: tokens, escapes and the directive tree, without include
// expansion. Errors carry positioned entries that format as the "Parsing Error: " and
// "Parsing Failure: " texts.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/syntax.hpp"

namespace kirvo::config {

struct SyntaxErrorEntry {
    std::size_t offset = 0;  // byte offset from the start of the text
    std::string kind;        // as printed after " err: "
};

struct SyntaxError {
    // A block left open is a failure; everything else is an error.
    bool failure = false;
    std::vector<SyntaxErrorEntry> entries;
};

using ReadResult = std::variant<std::vector<ConfigDirective>, SyntaxError>;

// Parses the text into its top-level list. Every directive records `file` and its line. A "}"
// that closes no block is an error at its position (context "unexpected }"): silently ending
// the file there would drop every server block after it.
ReadResult read_directives(std::string_view text, std::string_view file = {});

// "Parsing Error: ..." or "Parsing Failure: ..." followed by one line per entry,
// "0x{offset:x}({line}:{column}) err: {kind}", joined with line feeds.
std::string describe_syntax_error(std::string_view text, const SyntaxError& error);

}  // namespace kirvo::config
