/*
 * Expands a path pattern into the paths that exist on disk, and matches single names against one
 * pattern component. glob_paths() checks the whole pattern, splits it at slashes and compiles each
 * component into tokens, which a Walker then applies level by level. The Walker keeps pending
 * entries on a stack, each with the index of the component still to apply. Literal components are
 * normally looked up by name, while wildcards list the directory and match what it holds. Names
 * are compared as code points, with case significant.
 */
#include "config/glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include "core/text.hpp"

namespace kirvo::config {

namespace {

constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";

// A pattern character: a Unicode code point, or 0x110000 + byte for a byte that is not part
// of valid UTF-8 (kept so that literal components still name the real path).
using Cp = char32_t;
// One past U+10FFFF, the last code point, so a raw byte never equals a real character: a lone E9
// becomes 0x1100E9, and encode() subtracts the base to give E9 back.
constexpr Cp kRawByte = 0x110000;

std::vector<Cp> decode(std::string_view s) {
    std::vector<Cp> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
        // The length comes from the lead byte alone; the validity check then rejects overlong,
        // surrogate and broken forms, whose first byte is stored raw while decoding starts again
        // at the next byte.
        if (len && i + len <= s.size() && core::is_valid_utf8(s.substr(i, len))) {
            Cp cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(kRawByte + b0);
            ++i;
        }
    }
    return out;
}

void encode(Cp cp, std::string& out) {
    if (cp >= kRawByte) { out += static_cast<char>(cp - kRawByte); return; }
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct CharSpec {
    Cp lo, hi;  // a single character has lo == hi
};

struct Tok {
    enum class Kind { Char, AnyChar, AnySequence, AnyRecursive, AnyWithin, AnyExcept } kind;
    Cp c = 0;
    std::vector<CharSpec> specs;
};

struct Pattern {
    std::vector<Tok> toks;
    bool recursive = false;

    // The component as plain text when it holds no wildcard.
    std::optional<std::string> literal() const {
        std::string s;
        for (const auto& t : toks) {
            if (t.kind != Tok::Kind::Char) return std::nullopt;
            encode(t.c, s);
        }
        return s;
    }
};

struct PatternError {
    std::size_t pos;
    std::string_view msg;
};

// Reads the members of a bracket class from the half-open range [from, to). A dash makes a range
// only with a character on both sides: "a-z" is one range, "a-" is two single characters. A
// reversed range such as "z-a" is kept and matches nothing.
std::vector<CharSpec> char_specs(const std::vector<Cp>& s, std::size_t from, std::size_t to) {
    std::vector<CharSpec> out;
    std::size_t i = from;
    while (i < to) {
        if (i + 3 <= to && s[i + 1] == '-') {
            out.push_back({s[i], s[i + 2]});
            i += 3;
        } else {
            out.push_back({s[i], s[i]});
            ++i;
        }
    }
    return out;
}

// Turns the text into tokens in one pass. Error positions count decoded characters, not bytes,
// since they index cs.
std::variant<Pattern, PatternError> compile(std::string_view text) {
    std::vector<Cp> cs = decode(text);
    Pattern p;
    std::size_t i = 0, n = cs.size();
    auto find_close = [&](std::size_t from) -> std::optional<std::size_t> {
        for (std::size_t k = from; k < n; ++k)
            if (cs[k] == ']') return k;
        return std::nullopt;
    };
    while (i < n) {
        Cp c = cs[i];
        if (c == '?') {
            p.toks.push_back(Tok{Tok::Kind::AnyChar, 0, {}});
            ++i;
        } else if (c == '*') {
            std::size_t old = i;
            while (i < n && cs[i] == '*') ++i;
            std::size_t count = i - old;
            if (count > 2) return PatternError{old + 2, kWildcards};
            if (count == 2) {
                // "**" must be a whole component.
                if (old == 0 || cs[old - 1] == '/') {
                    if (i < n && cs[i] == '/') ++i;
                    else if (i != n) return PatternError{i, kRecursive};
                } else {
                    return PatternError{old - 1, kRecursive};
                }
                if (p.toks.empty() || p.toks.back().kind != Tok::Kind::AnyRecursive) {
                    p.recursive = true;
                    p.toks.push_back(Tok{Tok::Kind::AnyRecursive, 0, {}});
                }
            } else {
                p.toks.push_back(Tok{Tok::Kind::AnySequence, 0, {}});
            }
        } else if (c == '[') {
            // The shortest negated class is "[!x]". The search for the closing bracket starts
            // after the first member, so "[!]]" excludes "]" and, below, "[]]" matches it; "[!]"
            // and "[]" are errors.
            if (i + 4 <= n && cs[i + 1] == '!') {
                if (auto j = find_close(i + 3)) {
                    p.toks.push_back({Tok::Kind::AnyExcept, 0, char_specs(cs, i + 2, *j)});
                    i = *j + 1;
                    continue;
                }
            } else if (i + 3 <= n && cs[i + 1] != '!') {
                if (auto j = find_close(i + 2)) {
                    p.toks.push_back({Tok::Kind::AnyWithin, 0, char_specs(cs, i + 1, *j)});
                    i = *j + 1;
                    continue;
                }
            }
            return PatternError{i, kInvalidRange};
        } else {
            p.toks.push_back(Tok{Tok::Kind::Char, c, {}});
            ++i;
        }
    }
    return p;
}

bool in_specs(const std::vector<CharSpec>& specs, Cp c) {
    for (const auto& s : specs)
        if (s.lo <= c && c <= s.hi) return true;
    return false;
}

bool one_matches(const Tok& t, Cp c) {
    switch (t.kind) {
        case Tok::Kind::Char: return t.c == c;
        case Tok::Kind::AnyChar: return true;
        case Tok::Kind::AnyWithin: return in_specs(t.specs, c);
        case Tok::Kind::AnyExcept: return !in_specs(t.specs, c);
        default: return false;
    }
}

// Wildcard matching with one backtrack point per star (linear in practice).
bool matches(const Pattern& p, const std::vector<Cp>& name) {
    // On a mismatch the latest star takes one more character and matching resumes right after it;
    // with no star seen, the name fails. For "*.conf" and "a.b.conf" the star first takes "a",
    // fails at "b", and grows to "a.b". Earlier stars need no retry once a later one is reached.
    // No name is treated as hidden, so "*" matches ".x" too.
    std::size_t ti = 0, ni = 0;
    std::optional<std::size_t> star_t, star_n;
    while (ni < name.size()) {
        if (ti < p.toks.size()) {
            const Tok& t = p.toks[ti];
            if (t.kind == Tok::Kind::AnySequence || t.kind == Tok::Kind::AnyRecursive) {
                star_t = ti++;
                star_n = ni;
                continue;
            }
            if (one_matches(t, name[ni])) {
                ++ti;
                ++ni;
                continue;
            }
        }
        if (!star_t) return false;
        ti = *star_t + 1;
        ni = ++*star_n;
    }
    // Stars left over match nothing, so "a*" accepts "a"; any other token left means the name was
    // too short.
    while (ti < p.toks.size() &&
           (p.toks[ti].kind == Tok::Kind::AnySequence || p.toks[ti].kind == Tok::Kind::AnyRecursive))
        ++ti;
    return ti == p.toks.size();
}

std::string join(const std::string& base, std::string_view name) {
    if (base.empty()) return std::string(name);
    if (base.back() == '/') return base + std::string(name);
    return base + "/" + std::string(name);
}

std::string_view file_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_directory(const std::string& path) {
    // stat follows links, so a link to a directory counts as one; a failed call counts as no
    // directory.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Entry {
    std::string path;
    bool is_dir;
    std::size_t idx;  // pattern index still to apply; kDone when already matched
};
constexpr std::size_t kDone = static_cast<std::size_t>(-1);

class Walker {
public:
    // patterns must not be empty, since run() starts with component 0. A Walker serves one run:
    // visited_ is not cleared.
    Walker(std::vector<Pattern> patterns, bool require_dir) : pats_(std::move(patterns)), require_dir_(require_dir) {}

    std::vector<std::string> run(const std::string& scope) {
        fill(0, scope, is_directory(scope));
        std::vector<std::string> out;
        while (!todo_.empty()) {
            Entry e = std::move(todo_.back());
            todo_.pop_back();
            std::size_t idx = e.idx;
            if (idx == kDone) {
                if (require_dir_ && !e.is_dir) continue;
                out.push_back(std::move(e.path));
                continue;
            }
            if (pats_[idx].recursive) {
                std::size_t next = idx;
                while (next + 1 < pats_.size() && pats_[next + 1].recursive) ++next;
                if (e.is_dir) {
                    fill(next, e.path, true);
                    if (next == pats_.size() - 1) {
                        out.push_back(std::move(e.path));
                        continue;
                    }
                    idx = next + 1;
                } else if (next == pats_.size() - 1) {
                    continue;
                } else {
                    idx = next + 1;
                }
            }
            std::string_view name = file_name(e.path);
            if (!core::is_valid_utf8(name)) continue;  // such names are never matched by a wildcard
            if (!matches(pats_[idx], decode(name))) continue;
            if (idx == pats_.size() - 1) {
                if (!require_dir_ || e.is_dir) out.push_back(std::move(e.path));
            } else {
                fill(idx + 1, e.path, e.is_dir);
            }
        }
        return out;
    }

private:
    void add(std::size_t idx, std::string path, bool is_dir) {
        if (idx + 1 == pats_.size()) todo_.push_back({std::move(path), is_dir, kDone});
        else fill(idx + 1, path, is_dir);
    }

    // Queues what component `idx` may match under `path`.
    void fill(std::size_t idx, const std::string& path, bool is_dir) {
        const Pattern& pat = pats_[idx];
        bool curdir = path == ".";
        if (auto lit = pat.literal()) {
            bool special = *lit == "." || *lit == "..";
            std::string next = curdir ? *lit : join(path, *lit);
            struct stat st{};
            bool exists = ::stat(next.c_str(), &st) == 0;
            bool next_dir = exists && S_ISDIR(st.st_mode);
            // A dangling link fails stat but passes lstat, so it still counts as existing;
            // next_dir was taken from stat and stays false for it.
            if (!exists) exists = ::lstat(next.c_str(), &st) == 0;
            if ((special && is_dir) || (!special && exists)) add(idx, std::move(next), next_dir);
            return;
        }
        if (!is_dir) return;
        if (pat.recursive && !first_visit(path, idx)) return;
        auto children = list(path, curdir);
        if (!children) return;  // unreadable directories are skipped
        // Sorted in descending order because the stack reverses it: b is pushed before a, so a is
        // popped first.
        std::sort(children->begin(), children->end(),
                  [](const Entry& a, const Entry& b) { return file_name(a.path) > file_name(b.path); });
        for (auto& c : *children) {
            c.idx = idx;
            todo_.push_back(std::move(c));
        }
        // "." and ".." are never listed; a component starting with a dot may still name them.
        if (!pat.toks.empty() && pat.toks[0].kind == Tok::Kind::Char && pat.toks[0].c == '.') {
            for (std::string_view special : {".", ".."}) {
                // ".*" matches both names and ".?" only "..", while "*" never gets here.
                if (matches(pat, decode(special))) {
                    std::string next = join(path, special);
                    bool d = is_directory(next);
                    add(idx, std::move(next), d);
                }
            }
        }
    }

    // A directory reached again through a symbolic link is not walked twice by "**" (a link
    // loop would otherwise be followed until paths grow too long).
    bool first_visit(const std::string& path, std::size_t idx) {
        struct stat st{};
        // If stat fails, the directory counts as new and list() decides whether it can be read.
        // The index is part of the key because separate "**" components may each need to walk the
        // same directory.
        if (::stat(path.c_str(), &st) != 0) return true;
        return visited_.insert({st.st_dev, st.st_ino, idx}).second;
    }

    std::optional<std::vector<Entry>> list(const std::string& path, bool curdir) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return std::nullopt;
        std::vector<Entry> out;
        while (true) {
            // readdir returns null both at the end and on failure; errno, cleared before each
            // call, tells them apart. A failure discards the entries already read.
            errno = 0;
            dirent* ent = ::readdir(dir);
            if (!ent) {
                if (errno != 0) {
                    ::closedir(dir);
                    return std::nullopt;
                }
                break;
            }
            std::string_view name(ent->d_name);
            if (name == "." || name == "..") continue;
            std::string child = curdir ? std::string(name) : join(path, name);
            bool d;
            if (ent->d_type == DT_DIR) d = true;
            else if (ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN) d = is_directory(child);
            else d = false;
            out.push_back({std::move(child), d, 0});
        }
        ::closedir(dir);
        return out;
    }

    std::vector<Pattern> pats_;
    bool require_dir_;
    std::vector<Entry> todo_;
    std::set<std::tuple<dev_t, ino_t, std::size_t>> visited_;
};

core::KirvoError pattern_error(const PatternError& e) {
    return core::KirvoError::config(fmt::format("Pattern syntax error near position {}: {}", e.pos, e.msg));
}

}  // namespace

core::Result<std::vector<std::string>> glob_paths(std::string_view pattern) {
    // The whole pattern is checked first, so positions count from its start.
    if (auto whole = compile(pattern); std::holds_alternative<PatternError>(whole))
        return pattern_error(std::get<PatternError>(whole));

    std::size_t root_len = 0;
    while (root_len < pattern.size() && pattern[root_len] == '/') ++root_len;
    std::string scope = root_len > 0 ? "/" : ".";
    std::string_view rest = pattern.substr(root_len);

    std::vector<Pattern> pats;
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t slash = rest.find('/', start);
        std::string_view comp = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!comp.empty()) {
            auto c = compile(comp);
            // A component can still fail after the whole pattern passed: "[a/b]" compiles as one
            // class, but the slash splits it into "[a" and "b]", and "[a" has no closing bracket.
            if (std::holds_alternative<PatternError>(c)) return pattern_error(std::get<PatternError>(c));
            pats.push_back(std::move(std::get<Pattern>(c)));
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Only slashes or an empty pattern leave no component: "/" gives the root, "" gives nothing.
    if (pats.empty()) {
        if (root_len > 0) return std::vector<std::string>{"/"};
        return std::vector<std::string>{};
    }
    // A trailing slash limits the results to directories, though the paths come back without it.
    bool require_dir = !pattern.empty() && pattern.back() == '/';
    return Walker(std::move(pats), require_dir).run(scope);
}

bool glob_name_matches(std::string_view component_pattern, std::string_view name) {
    auto c = compile(component_pattern);
    // A malformed pattern looks the same to the caller as a name that does not match.
    if (std::holds_alternative<PatternError>(c)) return false;
    return matches(std::get<Pattern>(c), decode(name));
}

}  // namespace kirvo::config
