#pragma once
// Regular expressions of the configuration (location patterns, rewrite patterns, if-conditions,
// fastcgi_split_path_info) on RE2: linear-time searches on client-controlled text. A compiled
// expression is immutable and shared by every copy of the record that holds it, so copies of
// routes never recompile and every thread may search it at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace re2 {
class RE2;
}

namespace kirvo::router {

class VarMap;

// The groups of one match. Group 0 is the whole match; a group that took no part in the
// match, or does not exist, reads as nothing. The views point into the searched text and the
// lookups by name into the expression: both must outlive the captures.
class Captures {
public:
    std::size_t size() const noexcept { return groups_.size(); }
    std::optional<std::string_view> group(std::size_t index) const noexcept;
    std::optional<std::string_view> named(std::string_view name) const noexcept;
    // Offsets of the whole match in the searched text (valid after a successful search).
    std::size_t match_begin() const noexcept { return begin_; }
    std::size_t match_end() const noexcept { return end_; }

private:
    friend class Regex;
    std::vector<std::string_view> groups_;  // data() == nullptr: no part in the match
    const re2::RE2* re_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class Regex {
public:
    // Compiles `pattern` as written, unanchored. "(?<name>" is accepted as a spelling of
    // "(?P<name>". On failure a ConfigError holding the engine's own description.
    static core::Result<Regex> compile(std::string_view pattern);
    // Compiles "(?i:" + pattern + ")": a case-insensitive group around the whole pattern.
    static core::Result<Regex> compile_case_insensitive(std::string_view pattern);

    // The text that was compiled (with the case-insensitive wrapper when one was added).
    const std::string& pattern() const noexcept;
    // Number of capture groups, group 0 not counted.
    std::size_t group_count() const noexcept;

    // Whether the expression matches somewhere in `text`.
    bool search(std::string_view text) const noexcept;
    // The same, filling `out` with the groups of the leftmost match.
    bool search(std::string_view text, Captures& out) const;

private:
    explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
    std::shared_ptr<const re2::RE2> re_;
};

// Rewrites "(?<name>" to "(?P<name>" outside character classes and escapes; look-behind
// openings "(?<=" and "(?<!" are left for the engine to refuse.
std::string translate_named_groups(std::string_view pattern);

// Expands a replacement template against the groups of a match, in one left-to-right pass;
// substituted text is never scanned again.
//   "$$"                  a single "$"
//   "${N}", "${name}"     capture group N or the group of that name
//   "$" + [A-Za-z0-9_]+   the request variable of that name when `vars` holds it, else the
//                         capture group (a number when the run is all digits, else a name)
// An absent group expands to nothing; a "$" that starts no reference stays as it is.
std::string expand_replacement(std::string_view tmpl, const Captures& captures, const VarMap* vars = nullptr);

// Replaces the leftmost match of `re` in `subject` by the expanded template; nothing when the
// expression does not match.
std::optional<std::string> replace_first(const Regex& re, std::string_view subject, std::string_view tmpl,
                                         const VarMap* vars = nullptr);

}  // namespace kirvo::router
