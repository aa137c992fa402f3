/*
 * Wraps RE2 for searching text and for building replacements from the groups found. A pattern has
 * its named groups respelled, is compiled once and is then shared read-only. A search fills a
 * Captures with views into the text, and expand_replacement reads these by number or name,
 * together with request variables. replace_first joins the steps: search, expand, then splice the
 * result between the untouched ends of the subject.
 */
#include "router/regex.hpp"

#include <re2/re2.h>

#include "router/vars.hpp"

namespace kirvo::router {

namespace {

// A search of an empty view without storage must still report a present (empty) group 0.
std::string_view non_null(std::string_view text) noexcept {
    return text.data() != nullptr ? text : std::string_view("", 0);
}

bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Unlike a plain digit test, empty text is refused, so it is not taken for group 0.
bool all_digits(std::string_view s) noexcept {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// The group named or numbered by `ref`; nothing for a number out of range or a missing name.
std::optional<std::string_view> capture_ref(const Captures& caps, std::string_view ref) noexcept {
    if (all_digits(ref)) {
        std::size_t n = 0;
        for (char c : ref) {
            // With three groups, "99999" stops at the second digit, because n is already 9.
            // Leading zeros are harmless: "01" is group 1.
            if (n > caps.size()) return std::nullopt;  // already out of range; stops overflow
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        return caps.group(n);
    }
    return caps.named(ref);
}

void append_opt(std::string& out, std::optional<std::string_view> v) {
    if (v) out.append(*v);
}

}  // namespace

std::optional<std::string_view> Captures::group(std::size_t index) const noexcept {
    // The null pointer, not the length, marks a group that took no part; a group that matched
    // empty text has a pointer and is returned as empty.
    if (index >= groups_.size() || groups_[index].data() == nullptr) return std::nullopt;
    return groups_[index];
}

std::optional<std::string_view> Captures::named(std::string_view name) const noexcept {
    // Captures that no search has filled have no expression to look names up in.
    if (re_ == nullptr) return std::nullopt;
    const auto& names = re_->NamedCapturingGroups();
    auto it = names.find(std::string(name));
    if (it == names.end()) return std::nullopt;
    return group(static_cast<std::size_t>(it->second));
}

// A single pass that tracks escapes and classes: "(?<id>[(?<]+)" becomes "(?P<id>[(?<]+)", with
// the class left alone.
std::string translate_named_groups(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 4);
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            out.push_back(c);
            // The escaped character is copied along with its backslash, inside classes too, so
            // "\[" opens no class and "\]" closes none.
            if (i + 1 < p.size()) out.push_back(p[++i]);
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out.push_back(c);
            continue;
        }
        if (c == '[') {
            in_class = true;
            out.push_back(c);
            // A "]" right after "[" or "[^" is a literal member, not the end of the class.
            if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
            if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
            continue;
        }
        if (c == '(' && p.substr(i + 1, 2) == "?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
            out.append("(?P<");
            // Together with the loop's own step this resumes just after "<", at the group's name.
            i += 2;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

core::Result<Regex> Regex::compile(std::string_view pattern) {
    RE2::Options opts;
    // A bad pattern is reported through the returned error instead of RE2's own log.
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(translate_named_groups(pattern), opts);
    if (!re->ok()) return core::KirvoError::config(re->error());
    return Regex(std::move(re));
}

core::Result<Regex> Regex::compile_case_insensitive(std::string_view pattern) {
    std::string wrapped;
    wrapped.reserve(pattern.size() + 5);
    // The group keeps alternatives together: for "a|b" the flag covers both branches. Named groups
    // are respelled afterwards, in compile().
    wrapped.append("(?i:").append(pattern).append(")");
    return compile(wrapped);
}

// Named groups appear here in their "(?P<" spelling, as translated before compiling.
const std::string& Regex::pattern() const noexcept { return re_->pattern(); }

std::size_t Regex::group_count() const noexcept { return static_cast<std::size_t>(re_->NumberOfCapturingGroups()); }

bool Regex::search(std::string_view text) const noexcept {
    text = non_null(text);
    // Asking for no groups spares RE2 the work of locating them.
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

bool Regex::search(std::string_view text, Captures& out) const {
    text = non_null(text);
    // One more than the capture groups, for the whole match at index 0.
    const int n = re_->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
    // Reset before matching, so a failed search leaves no groups or offsets from an earlier use of
    // `out`.
    out.groups_.clear();
    // A plain pointer that does not keep the expression alive.
    out.re_ = re_.get();
    out.begin_ = out.end_ = 0;
    if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, pieces.data(), n))
        return false;
    out.groups_.reserve(pieces.size());
    // Copies null pointers as they are, which is what group() later reads as absent.
    for (const auto& p : pieces) out.groups_.emplace_back(p.data(), p.size());
    // The pieces point into `text`, so the pointer difference is the offset of the match.
    out.begin_ = static_cast<std::size_t>(pieces[0].data() - text.data());
    out.end_ = out.begin_ + pieces[0].size();
    return true;
}

std::string expand_replacement(std::string_view t, const Captures& caps, const VarMap* vars) {
    std::string out;
    out.reserve(t.size() + 16);
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t dollar = t.find('$', i);
        if (dollar == std::string_view::npos) {
            out.append(t.substr(i));
            break;
        }
        out.append(t.substr(i, dollar - i));
        i = dollar + 1;
        if (i < t.size() && t[i] == '$') {
            out.push_back('$');
            ++i;
            continue;
        }
        if (i < t.size() && t[i] == '{') {
            std::size_t close = t.find('}', i + 1);
            // For "${}" or a missing "}" only the "$" is written; the scan goes on at "{", which
            // is then copied as ordinary text.
            if (close == std::string_view::npos || close == i + 1) {
                out.push_back('$');  // not a reference: copied as written
                continue;
            }
            // The braced form goes straight to the groups, so "${name}" reaches a group even when
            // a variable has the same name.
            append_opt(out, capture_ref(caps, t.substr(i + 1, close - i - 1)));
            i = close + 1;
            continue;
        }
        // "$2y" is group 2 followed by "y": a reference that starts with a digit is digits only.
        std::size_t end = i;
        const bool numbered = i < t.size() && t[i] >= '0' && t[i] <= '9';
        while (end < t.size() && (numbered ? (t[end] >= '0' && t[end] <= '9') : is_name_char(t[end]))) ++end;
        if (end == i) {
            out.push_back('$');
            continue;
        }
        std::string_view name = t.substr(i, end - i);
        i = end;
        if (vars != nullptr) {
            // Variables come first, for digit runs as well; the groups are asked only when no
            // variable has that name.
            if (const std::string* v = vars->find(name)) {
                out.append(*v);
                continue;
            }
        }
        append_opt(out, capture_ref(caps, name));
    }
    return out;
}

// Replacing "b+" in "abbc" with "[$0]" gives "a[bb]c" when no variables are passed. Later matches
// stay as they are.
std::optional<std::string> replace_first(const Regex& re, std::string_view subject, std::string_view tmpl,
                                         const VarMap* vars) {
    Captures caps;
    if (!re.search(subject, caps)) return std::nullopt;
    std::string out;
    out.reserve(subject.size() + tmpl.size());
    out.append(subject.substr(0, caps.match_begin()));
    out.append(expand_replacement(tmpl, caps, vars));
    out.append(subject.substr(caps.match_end()));
    return out;
}

}  // namespace kirvo::router
