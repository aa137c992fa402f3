/*
 * Turns text into a directive tree by recursive descent over a single cursor. parse_list reads a
 * name, parse_rest reads its arguments and either ends at ";" or goes back into parse_list for a
 * block, and read_token decodes bare and quoted words. The first error is stored in the Reader and
 * unwinds every level, so the result is a whole tree or an error. Lua bodies are passed over by a
 * separate scanner that hands back the position to go on from. Errors carry byte offsets, which
 * describe_syntax_error turns into lines and columns using the same text.
 */
#include "config/syntax_reader.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/text.hpp"

namespace kirvo::config {

namespace {

// The printed kinds of the error entries.
constexpr std::string_view kGeneralFailure = "Kind(GeneralFailure)";
// The text ended before a directive reached its ";" or "{".
constexpr std::string_view kRepetition = "Kind(RepetitionCutShort)";
// A bare word ended in a lone backslash at the end of the text.
constexpr std::string_view kBadEscape = "Kind(BadEscape)";
// The bytes of a token are not valid UTF-8.
constexpr std::string_view kFailedConversion = "Kind(FailedConversion)";

std::string expected_quote(char q) { return q == '\'' ? "ExpectedChar('\\'')" : "ExpectedChar('\"')"; }
std::string context(std::string_view message) { return fmt::format("Context(\"{}\")", message); }

// One pass from left to right: replaced text is not searched again, so four backslashes become
// two, not one. `from` must not be empty, or the position would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (true) {
        std::size_t j = s.find(from, i);
        if (j == std::string::npos) break;
        out.append(s, i, j - i);
        out.append(to);
        i = j + from.size();
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

// The escapes of a token, each replacement applied over the whole text in this order.
std::string unescape(std::string_view raw, char quote) {
    std::string s(raw);
    if (s.find('\\') == std::string::npos) return s;
    // A later pass sees the output of this one: in quotes, two backslashes and a line feed first
    // become one backslash and a line feed, then just the line feed. Escapes not listed keep their
    // backslash, so `\.php` comes through unchanged.
    replace_all(s, "\\\\", "\\");
    if (quote == '"') replace_all(s, "\\\"", "\"");
    else if (quote == '\'') replace_all(s, "\\'", "'");
    replace_all(s, "\\\n", "\n");
    return s;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Compares the end of the name with its case, so "content_by_lua_block" matches.
bool is_raw_lua_block(std::string_view name) noexcept {
    constexpr std::string_view suffix = "_by_lua_block";
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Skips a raw Lua block body after its "{": up to the balancing "}" counted over Lua tokens.
// Returns where ordinary reading resumes.
class LuaSkipper {
public:
    LuaSkipper(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}

    // Strings and comments are consumed whole so that braces inside them do not count. In the body
    // `s = "}" }` the quoted brace is skipped and the last one takes the depth from 1 to 0,
    // returning the position just after it.
    std::size_t run() {
        int depth = 1;
        while (true) {
            while (pos_ < s_.size() && is_lua_space(s_[pos_])) ++pos_;
            if (pos_ >= s_.size()) return pos_;  // never closed: the rest of the text is Lua
            // The helpers may move pos_ before they fail; this lets reading resume at the first
            // byte of the token instead of in its middle.
            std::size_t start = pos_;
            char c = s_[pos_];
            if (c == '{') { ++depth; ++pos_; continue; }
            if (c == '}') {
                ++pos_;
                if (--depth == 0) return pos_;
                continue;
            }
            // Comments and long brackets are tested before plain symbols, because "-" and "[" are
            // symbols as well.
            bool ok = true;
            if (c == '-' && peek(1) == '-') ok = comment();
            else if (c == '"' || c == '\'') ok = short_string(c);
            else if (c == '[' && (peek(1) == '[' || peek(1) == '=')) ok = long_bracket();
            else if (is_word(c)) { while (pos_ < s_.size() && is_word(s_[pos_])) ++pos_; }
            else if (is_symbol(c)) ++pos_;
            else ok = false;
            if (!ok) return start;  // not Lua any more: ordinary reading resumes here
        }
    }

private:
    static bool is_lua_space(char c) noexcept { return is_space(c) || c == '\v' || c == '\f'; }
    // The dot counts as a word character, so `3.14` and `a.b` are single runs. Exact token borders
    // do not matter here, only the brace balance.
    static bool is_word(char c) noexcept {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    }
    static bool is_symbol(char c) noexcept { return std::string_view("+-*/%^#&~|<>=();:,[]").find(c) != std::string_view::npos; }
    // Gives NUL past the end, so lookahead needs no bounds check.
    char peek(std::size_t k) const noexcept { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }

    // `--[[` runs to its closing bracket, over several lines if need be, and fails if there is
    // none. Anything else, `--[x` included, ends at the line feed or the end of the text.
    bool comment() {
        pos_ += 2;
        if (peek(0) == '[') {
            std::size_t save = pos_;
            std::size_t level;
            if (open_level(level)) return close_long(level);
            pos_ = save;
        }
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        return true;
    }
    bool short_string(char q) {
        ++pos_;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '\\') {
                if (pos_ + 1 >= s_.size()) return false;
                // Steps over the escaped byte as well, so an escaped quote does not close the
                // string and an escaped line feed does not break it.
                pos_ += 2;
            } else if (c == q) {
                ++pos_;
                return true;
            } else if (c == '\n' || c == '\r') {
                return false;
            } else {
                ++pos_;
            }
        }
        return false;
    }
    // At "[": "[" "="* "[" opens a long bracket of that level.
    bool open_level(std::size_t& level) {
        // For `[==[` the level is 2 and pos_ moves behind the second bracket. For `[=x` the result
        // is false and pos_ stays where it was.
        std::size_t p = pos_ + 1;
        level = 0;
        while (p < s_.size() && s_[p] == '=') { ++level; ++p; }
        if (p < s_.size() && s_[p] == '[') {
            pos_ = p + 1;
            return true;
        }
        return false;
    }
    bool close_long(std::size_t level) {
        // The closing bracket must have the same level: after `[==[` a plain `]]` is ordinary text
        // and only `]==]` ends it.
        std::string close = "]" + std::string(level, '=') + "]";
        std::size_t e = s_.find(close, pos_);
        if (e == std::string_view::npos) return false;
        pos_ = e + close.size();
        return true;
    }
    // Called at `[[` or `[=`. A `[=` that leads to no second bracket is not a Lua token, and false
    // makes run stop there.
    bool long_bracket() {
        std::size_t level;
        if (!open_level(level)) return peek(1) != '=' ? (++pos_, true) : false;
        return close_long(level);
    }

    std::string_view s_;
    std::size_t pos_;
};

// Reads one text once, with pos_ moving only forward. The text and file name are views, so both
// must outlive the Reader; the directives hold their own copies.
class Reader {
public:
    Reader(std::string_view s, std::string_view file) : s_(s), file_(file) {}

    ReadResult run() {
        std::vector<ConfigDirective> top;
        parse_list(top, true);
        // Tested here because parse_list also returns false at the normal end of the text.
        if (error_) return std::move(*error_);
        return top;
    }

private:
    void fail(bool failure, std::vector<SyntaxErrorEntry> entries) { error_ = SyntaxError{failure, std::move(entries)}; }

    void skip_blank() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (is_space(c)) {
                ++pos_;
            } else if (c == '#') {
                // A "#" starts a comment only where a token could begin; inside a bare word such
                // as `a#b` it is part of the word.
                std::size_t nl = s_.find('\n', pos_);
                pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
            } else {
                break;
            }
        }
    }

    // Reads one token at pos_ (not blank, not a comment, not ";", "{" or "}" for names).
    // On error returns nothing and fills `entry`.
    std::optional<std::string> read_token(SyntaxErrorEntry& entry) {
        std::size_t start = pos_;
        char c = s_[pos_];
        std::string_view raw;
        char quote = 0;
        if (c == '"' || c == '\'') {
            quote = c;
            std::size_t p = pos_ + 1;
            while (true) {
                if (p >= s_.size()) {
                    // A quote left open is reported at the end of the text, but one cut off right
                    // after a backslash is reported at the first byte behind the opening quote.
                    entry = {s_.size(), expected_quote(quote)};
                    return std::nullopt;
                }
                char d = s_[p];
                if (d == '\\') {
                    if (p + 1 >= s_.size()) {
                        entry = {start + 1, expected_quote(quote)};
                        return std::nullopt;
                    }
                    p += 2;
                } else if (d == quote) {
                    break;
                } else {
                    ++p;
                }
            }
            // The quotes are left out, so `""` gives an empty token rather than none.
            raw = s_.substr(start + 1, p - start - 1);
            // No blank is needed after the closing quote: `"a"b` reads as two tokens, a and b.
            pos_ = p + 1;
        } else {
            std::size_t p = pos_;
            while (p < s_.size()) {
                char d = s_[p];
                // Braces do not end a bare word, so `\d{3}` and `${name}` stay whole. A "{" opens
                // a block only where a new token could begin, which takes a blank or a closing
                // quote before it.
                if (is_space(d) || d == ';' || d == '\'' || d == '"') break;
                if (d == '\\') {
                    if (p + 1 >= s_.size()) {
                        entry = {start, std::string(kBadEscape)};
                        return std::nullopt;
                    }
                    // An escaped blank or ";" therefore stays inside the word.
                    p += 2;
                } else {
                    ++p;
                }
            }
            raw = s_.substr(start, p - start);
            pos_ = p;
        }
        if (!core::is_valid_utf8(raw)) {
            entry = {start, std::string(kFailedConversion)};
            return std::nullopt;
        }
        return unescape(raw, quote);
    }

    // The line of `offset`; offsets asked for never go backwards.
    std::size_t line_at(std::size_t offset) {
        // Counting goes on from the last offset, so the whole text is scanned for lines just once.
        // An earlier offset would get a line number that is too high.
        for (; line_pos_ < offset; ++line_pos_)
            if (s_[line_pos_] == '\n') ++line_;
        return line_;
    }

    // Reads directives into `out` until the end of the text or a "}". Returns true when a
    // "}" ended the list (consumed), false at the end of the text. Errors set error_; at the
    // top level a "}" closes nothing and is one.
    bool parse_list(std::vector<ConfigDirective>& out, bool top = false) {
        while (true) {
            // Taken before blanks are skipped, and used as the place of several errors: in "a;", a
            // line feed, two spaces and "{", the error is put at offset 2, not at the brace at 5.
            std::size_t before = pos_;  // the end of the previous directive
            skip_blank();
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_];
            if (c == '}') {
                if (top) {
                    fail(false, {{pos_, std::string(kGeneralFailure)}, {pos_, context("unexpected }")}});
                    return false;
                }
                ++pos_;
                return true;
            }
            // A directive must begin with a name, so the second ";" of `a;;` is an error.
            if (c == ';' || c == '{') {
                fail(false, {{before, std::string(kGeneralFailure)}});
                return false;
            }
            ConfigDirective d;
            d.file = file_;
            d.line = line_at(pos_);
            SyntaxErrorEntry entry;
            auto name = read_token(entry);
            if (!name) {
                fail(false, {entry, {before, context("unexpected item token")}});
                return false;
            }
            d.name = std::move(*name);
            if (!parse_rest(d, before)) return false;
            out.push_back(std::move(d));
        }
    }

    // The arguments and the end of a directive. False on error (error_ set).
    bool parse_rest(ConfigDirective& d, std::size_t before) {
        while (true) {
            skip_blank();
            if (pos_ >= s_.size()) {
                fail(false, {{s_.size(), std::string(kRepetition)}});
                return false;
            }
            char c = s_[pos_];
            if (c == ';') {
                ++pos_;
                return true;
            }
            if (c == '{') {
                ++pos_;
                if (is_raw_lua_block(d.name)) {
                    // The body is not stored and `children` stays absent, so walkers see the
                    // directive as if it had ended with ";".
                    pos_ = LuaSkipper(s_, pos_).run();
                    return true;
                }
                std::vector<ConfigDirective> children;
                bool closed = parse_list(children);
                // Must come before the test of `closed`, which is also false after an error;
                // otherwise the missing brace would replace the real cause.
                if (error_) return false;
                if (!closed) {
                    // Points to where the open directive began rather than to the end of the text.
                    // With several blocks open the innermost is reported, since the outer ones
                    // return on its error.
                    fail(true, {{before, std::string(kGeneralFailure)}, {before, context("expected block end brace")}});
                    return false;
                }
                d.children = std::move(children);
                return true;
            }
            if (c == '}') {
                // Inside an argument list a brace is one more, empty, argument.
                ++pos_;
                d.args.emplace_back();
                continue;
            }
            SyntaxErrorEntry entry;
            auto arg = read_token(entry);
            if (!arg) {
                fail(false, {entry});
                return false;
            }
            d.args.push_back(std::move(*arg));
        }
    }

    std::string_view s_;
    std::string_view file_;
    std::size_t pos_ = 0;
    std::size_t line_pos_ = 0;  // line_ counts the line feeds before this offset
    std::size_t line_ = 1;
    std::optional<SyntaxError> error_;
};

}  // namespace

ReadResult read_directives(std::string_view text, std::string_view file) { return Reader(text, file).run(); }

std::string describe_syntax_error(std::string_view text, const SyntaxError& error) {
    std::string out = error.failure ? "Parsing Failure: " : "Parsing Error: ";
    bool first = true;
    for (const auto& e : error.entries) {
        // Keeps the scan below inside the text even if an offset lies beyond it.
        std::size_t off = std::min(e.offset, text.size());
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < off; ++i)
            if (text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        if (!first) out += '\n';
        first = false;
        // Lines count from 1 and columns from 0, in bytes. For "a;", a line feed and "}", offset 3
        // is printed as 0x3(2:0).
        out += fmt::format("0x{:x}({}:{}) err: {}", off, line, off - line_start, e.kind);
    }
    return out;
}

}  // namespace kirvo::config
