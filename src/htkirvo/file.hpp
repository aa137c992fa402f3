#pragma once
// One per-directory override file (".htkirvo") as the evaluation consumes it: the directives of
// a small subset of the Apache per-directory syntax (rewrite directives, four access forms,
// <IfModule>, <Files> and <FilesMatch> sections). Parsing never fails: every line is used,
// ignored or dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kirvo::htkirvo {

// Sections nest at most this deep; deeper content is dropped, so that a file of nested
// sections can never exhaust a thread's stack when it is parsed or evaluated.
inline constexpr std::size_t MAX_SECTION_DEPTH = 32;

// The flags argument of a RewriteRule line.
struct RuleFlags {
    bool last = false;
    bool end = false;
    bool chain = false;
    std::size_t skip = 0;
    std::optional<std::uint16_t> redirect;
    bool forbidden = false;
    bool gone = false;
    bool nocase = false;
    bool qsappend = false;
    std::vector<std::pair<std::string, std::string>> env;  // E=name:value, in flag order

    bool operator==(const RuleFlags&) const = default;
};

struct Directive;

struct RewriteEngine {
    bool on = false;
    bool operator==(const RewriteEngine&) const = default;
};
struct RewriteBase {
    std::string base;
    bool operator==(const RewriteBase&) const = default;
};
struct RewriteCond {
    std::string test_string;
    std::string pattern;  // without a leading "!"
    bool nocase = false;
    bool ornext = false;
    bool negate = false;
    bool operator==(const RewriteCond&) const = default;
};
struct RewriteRule {
    std::string pattern;
    std::string substitution;
    RuleFlags flags;
    bool operator==(const RewriteRule&) const = default;
};
struct DenyAll {
    bool operator==(const DenyAll&) const = default;
};
struct AllowAll {
    bool operator==(const AllowAll&) const = default;
};
struct RequireAllDenied {
    bool operator==(const RequireAllDenied&) const = default;
};
struct RequireAllGranted {
    bool operator==(const RequireAllGranted&) const = default;
};
struct IfModule {
    std::string module;
    bool negate = false;
    std::vector<Directive> children;
    bool operator==(const IfModule&) const;
};
// A <FilesMatch> section, or a <Files> section: its name as a literal expression, or the
// regular expression of `<Files ~ "...">`.
struct FilesMatch {
    std::string pattern;
    std::vector<Directive> children;
    bool operator==(const FilesMatch&) const;
};

struct Directive {
    std::variant<RewriteEngine, RewriteBase, RewriteCond, RewriteRule, DenyAll, AllowAll, RequireAllDenied,
                 RequireAllGranted, IfModule, FilesMatch>
        value;

    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    bool operator==(const Directive&) const = default;
};

inline bool IfModule::operator==(const IfModule& o) const {
    return module == o.module && negate == o.negate && children == o.children;
}
inline bool FilesMatch::operator==(const FilesMatch& o) const {
    return pattern == o.pattern && children == o.children;
}

struct HtkirvoFile {
    std::vector<Directive> directives;
};

// The directives of a block that starts at `start` and the index of the first line after it.
struct ParsedBlock {
    std::vector<Directive> directives;
    std::size_t next = 0;
};

// Reads the file at `path` and parses it; nothing when it cannot be read as UTF-8 text (also
// when it is not a regular file: a FIFO or device would block the reader). Nothing is reported.
std::optional<HtkirvoFile> try_read_and_parse(const std::string& path);

// Parses the text of a file; `file` names it in events.
HtkirvoFile parse_htkirvo_text(std::string_view text, std::string_view file);

// The lines of a file: split at LF, one CR before each LF removed.
std::vector<std::string_view> split_lines(std::string_view text);

// Parses `lines` from `start` until the close line `close` (compared ignoring ASCII case) or the
// end; `file` names the file in events.
ParsedBlock parse_block(const std::vector<std::string_view>& lines, std::size_t start,
                        std::optional<std::string_view> close, std::string_view file);

// One trimmed directive line.
std::optional<Directive> parse_directive(std::string_view line);

// The text after the tag name when `line` opens a section named `tag`, else nothing.
std::optional<std::string> strip_tag_open(std::string_view line, std::string_view tag);

// Fills `flags` from the flags argument of a RewriteRule line.
void parse_rule_flags(std::string_view text, RuleFlags& flags);

// The literal expression of a <Files> name: every character of \.+*?()|[]{}^$#&-~ escaped.
std::string escape_files_name(std::string_view name);

}  // namespace kirvo::htkirvo
