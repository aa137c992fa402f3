/*
 * Turns the text of an override file into a tree of directives. The text is cut into line views,
 * and a recursive parser walks them by index, treating each line as a section opener, a close line
 * or a directive. A kept section becomes one directive that owns the directives parsed inside it;
 * the content of a dropped section is walked too, so that its close line is found. The line views
 * and the parser borrow the text, which must outlive the parse, while the resulting directives own
 * their strings.
 */
#include "htkirvo/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "htkirvo/file_reader.hpp"
#include "logging/log.hpp"

namespace kirvo::htkirvo {

namespace {


// What an opening line starts: a section that is kept, or one whose content is dropped.
enum class SectionKind : std::uint8_t { IfModule, FilesMatch, Files, Dropped };

// The close line is an owned string because for an unknown section it is composed from the
// section's name.
struct OpenLine {
    SectionKind kind;
    std::string argument;  // the text after the tag (IfModule, FilesMatch, Files)
    std::string close;     // the line that closes the section
};

// Double quotes go first, then single ones, and the two ends are handled independently, so
// unbalanced quotes go as well. "'a'" becomes a, while '"a"' keeps its inner double quotes.
std::string_view strip_quotes(std::string_view s) noexcept {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
    return s;
}

// The pattern of a <Files> section: `<Files ~ "regex">` names a regular expression (what
// <FilesMatch> names), any other argument a literal file name.
std::string files_pattern(std::string_view argument) {
    // The tilde counts only when white space follows it: ~ "\.php$" yields the expression \.php$,
    // while ~foo is a literal name and becomes \~foo.
    if (argument.starts_with('~')) {
        const std::string_view rest = argument.substr(1);
        const std::size_t blank = core::unicode_space_len(rest);
        if (blank > 0) return std::string(strip_quotes(core::trim_unicode(rest.substr(blank))));
    }
    return escape_files_name(strip_quotes(argument));
}

// The first word of `s` (words separated by Unicode white space).
std::string_view first_word(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && core::unicode_space_len(s.substr(i)) == 0) ++i;
    return s.substr(0, i);
}

// Whether `line` opens a section, and which: the kept sections by their tags, the dropped
// <Directory...> form and any other "<name ...>" line.
std::optional<OpenLine> classify_open(std::string_view line) {
    // strip_tag_open compares the whole tag name, so <FilesMatch x> is never taken for Files. An
    // opener without its final ">" fails all three tests and reaches the general case below, where
    // its section is dropped.
    if (auto m = strip_tag_open(line, "IfModule")) return OpenLine{SectionKind::IfModule, std::move(*m), "</IfModule>"};
    if (auto m = strip_tag_open(line, "FilesMatch"))
        return OpenLine{SectionKind::FilesMatch, std::move(*m), "</FilesMatch>"};
    if (auto m = strip_tag_open(line, "Files")) return OpenLine{SectionKind::Files, std::move(*m), "</Files>"};
    if (line.size() >= 10 && (line.starts_with("<Directory") || line.starts_with("<directory")))
        return OpenLine{SectionKind::Dropped, {}, "</Directory>"};
    if (line.starts_with("</") || !line.starts_with('<')) return std::nullopt;
    // The close line is built from the bare name: <Limit GET POST> and <Limit> both wait for
    // </Limit>. A line such as <> has no name and opens nothing.
    std::string_view rest = line;
    while (rest.starts_with('<')) rest.remove_prefix(1);
    std::string_view name = first_word(rest);
    while (name.ends_with('>')) name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    return OpenLine{SectionKind::Dropped, {}, fmt::format("</{}>", name)};
}

// The trimmed line when it is neither empty nor a comment.
std::optional<std::string_view> content_line(std::string_view raw) noexcept {
    // The result is a view into the raw line. Only a "#" at the start makes a comment; one further
    // along stays part of the line.
    const std::string_view line = core::trim_unicode(raw);
    if (line.empty() || line.front() == '#') return std::nullopt;
    return line;
}

// Holds a reference to the lines and a view of the file name, so both must outlive the parser. One
// instance serves a whole parse, which lets the depth message appear at most once.
class BlockParser {
public:
    BlockParser(const std::vector<std::string_view>& lines, std::string_view file) : lines_(lines), file_(file) {}

    // Parses from `start` until `close`, or to the end of the lines when there is none. `depth` is
    // the number of sections open around the block. The index only moves forward, and `next` tells
    // the caller where to go on.
    ParsedBlock parse(std::size_t start, std::optional<std::string_view> close, std::size_t depth) {
        ParsedBlock out;
        std::size_t i = start;
        while (i < lines_.size()) {
            const std::optional<std::string_view> line = content_line(lines_[i]);
            ++i;
            if (!line) continue;
            // Only the innermost open section can be closed here. With <IfModule a>, <Files b>,
            // </IfModule> the last line does not match </Files> and is ignored, so both sections
            // run to the end of the file.
            if (close && core::iequals(*line, *close)) {
                out.next = i;
                return out;
            }
            std::optional<OpenLine> open = classify_open(*line);
            if (!open) {
                // A close line that closes nothing is ignored.
                if (line->starts_with("</")) continue;
                if (auto d = parse_directive(*line)) out.directives.push_back(std::move(*d));
                continue;
            }
            // Top-level lines have depth 0, so sections at depths 1 to 32 are parsed and one that
            // would be at depth 33 is skipped.
            if (depth + 1 > MAX_SECTION_DEPTH) {
                i = skip_section(i, open->close);
                continue;
            }
            // Dropped sections are parsed as well: their nested sections have to be matched for
            // the right close line to be found. Their directives are discarded in the switch.
            ParsedBlock inner = parse(i, open->close, depth + 1);
            i = inner.next;
            switch (open->kind) {
                case SectionKind::IfModule: {
                    IfModule m;
                    std::string_view text = open->argument;
                    // One "!" is taken off, so !mod_rewrite.c gives the module mod_rewrite.c with
                    // negate set.
                    if (text.starts_with('!')) {
                        m.negate = true;
                        text.remove_prefix(1);
                    }
                    m.module = std::string(text);
                    m.children = std::move(inner.directives);
                    out.directives.push_back(Directive{std::move(m)});
                    break;
                }
                case SectionKind::FilesMatch:
                    out.directives.push_back(
                        Directive{FilesMatch{std::string(strip_quotes(open->argument)), std::move(inner.directives)}});
                    break;
                case SectionKind::Files:
                    // A <Files> section is stored as a FilesMatch with an expression, so
                    // evaluation has a single kind of file section to handle.
                    out.directives.push_back(Directive{FilesMatch{files_pattern(open->argument), std::move(inner.directives)}});
                    break;
                case SectionKind::Dropped: break;
            }
        }
        // A missing close line is not an error: the directives gathered so far are kept and the
        // section ends with the file.
        if (close) logging::debug(logging::kTargetHtkirvo, fmt::format("htkirvo: missing close tag {}", *close));
        out.next = lines_.size();
        return out;
    }

private:
    // Consumes a section nested too deep, with its own nested sections, without recursion:
    // the index after its close line, or the end of the file.
    std::size_t skip_section(std::size_t i, std::string close) {
        if (!depth_reported_) {
            depth_reported_ = true;
            logging::debug(logging::kTargetHtkirvo, fmt::format("htkirvo: sections nested deeper than {} ignored in {}",
                                                   MAX_SECTION_DEPTH, file_));
        }
        // The close lines still awaited, innermost last. This stack lives on the heap, so the
        // nesting of the skipped content does not deepen the call stack.
        std::vector<std::string> open{std::move(close)};
        while (i < lines_.size()) {
            const std::optional<std::string_view> line = content_line(lines_[i]);
            ++i;
            if (!line) continue;
            // The close line is compared before the line is classified, as in parse. Popping the
            // last entry closes the section the skip began with.
            if (core::iequals(*line, open.back())) {
                open.pop_back();
                if (open.empty()) return i;
                continue;
            }
            if (auto inner = classify_open(*line)) open.push_back(std::move(inner->close));
        }
        return i;
    }

    const std::vector<std::string_view>& lines_;
    std::string_view file_;
    bool depth_reported_ = false;
};

// The arguments of a directive line: blanks and tabs outside double quotes separate them, a
// double quote toggles quoting, a backslash inside quotes takes the next character literally.
std::vector<std::string> split_arguments(std::string_view line) {
    // Quotes group characters but do not separate arguments: "a b"c d gives the two arguments a bc
    // and d.
    std::vector<std::string> args;
    std::string current;
    bool quoted = false;
    auto flush = [&] {
        // Only text that has been gathered is pushed, so a run of blanks adds no empty arguments.
        // The clear is needed because a moved-from string has an unspecified value.
        if (!current.empty()) args.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\') {
            // Inside quotes "a\"b" gives a"b, and a backslash that ends the line is dropped.
            // Outside quotes a backslash is an ordinary character, so an unquoted \.php$ arrives
            // whole.
            if (i + 1 < line.size()) current.push_back(line[++i]);
        } else if (!quoted && (c == ' ' || c == '\t')) {
            flush();
        } else {
            current.push_back(c);
        }
    }
    // Ends the last argument; after an unclosed quote that is everything up to the end of the
    // line.
    flush();
    return args;
}

// A flags argument: leading "[" and trailing "]" removed, split at ",", each piece trimmed;
// empty pieces are left out.
std::vector<std::string_view> flag_pieces(std::string_view text) {
    while (text.starts_with('[')) text.remove_prefix(1);
    while (text.ends_with(']')) text.remove_suffix(1);
    // The pieces are views into `text`, which must outlive them. [R=301,,L] gives R=301 and L.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            core::trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<Directive> rewrite_cond(const std::vector<std::string>& args) {
    // The directive name is args[0], so a condition needs three entries: name, test string and
    // pattern.
    if (args.size() < 3) return std::nullopt;
    RewriteCond c;
    c.test_string = args[1];
    std::string_view pattern = args[2];
    if (pattern.starts_with('!')) {
        c.negate = true;
        pattern.remove_prefix(1);
    }
    c.pattern = std::string(pattern);
    if (args.size() > 3) {
        // Flags are compared in upper case, and those not listed here are ignored.
        for (std::string_view piece : flag_pieces(args[3])) {
            const std::string flag = core::to_ascii_upper(piece);
            if (flag == "NC" || flag == "NOCASE") c.nocase = true;
            if (flag == "OR" || flag == "ORNEXT") c.ornext = true;
        }
    }
    return Directive{std::move(c)};
}

// Words after "all" are not looked at. Any other source makes the test false, and the line then
// yields no directive.
bool from_all(const std::vector<std::string>& args) noexcept {
    return args.size() >= 3 && core::iequals(args[1], "from") && core::iequals(args[2], "all");
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The comparison includes the end, so empty text gives one empty line and text ending in LF
    // gives a final empty one. For "a\r\nb\r" the lines are "a" and "b\r", since the last CR has
    // no LF after it.
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

ParsedBlock parse_block(const std::vector<std::string_view>& lines, std::size_t start,
                        std::optional<std::string_view> close, std::string_view file) {
    BlockParser parser(lines, file);
    // A close line means the caller is already inside a section, so that section counts towards
    // the depth limit.
    return parser.parse(start, close, close ? 1 : 0);
}

HtkirvoFile parse_htkirvo_text(std::string_view text, std::string_view file) {
    const std::vector<std::string_view> lines = split_lines(text);
    return HtkirvoFile{parse_block(lines, 0, std::nullopt, file).directives};
}

std::optional<HtkirvoFile> try_read_and_parse(const std::string& path) {
    std::optional<std::string> text = read_override_file(path);
    // Nothing here means the file could not be read; an empty file gives a result without
    // directives instead.
    if (!text) return std::nullopt;
    return parse_htkirvo_text(*text, path);
}

// For <Files "a b"> the name ends at index 5 of the inner text and the result is "a b" with its
// quotes. <IfModule> gives an empty string rather than nothing, so it still opens a section.
std::optional<std::string> strip_tag_open(std::string_view line, std::string_view tag) {
    line = core::trim_unicode(line);
    if (line.size() < 2 || line.front() != '<' || line.back() != '>') return std::nullopt;
    const std::string_view inner = line.substr(1, line.size() - 2);
    std::size_t ws = 0;
    std::size_t ws_len = 0;
    while (ws < inner.size() && (ws_len = core::unicode_space_len(inner.substr(ws))) == 0) ++ws;
    if (!core::iequals(inner.substr(0, ws), tag)) return std::nullopt;
    if (ws >= inner.size()) return std::string();
    return std::string(core::trim_unicode(inner.substr(ws + ws_len)));
}

// Returns nothing for blank, incomplete and unsupported lines alike, and the block parser then
// adds no directive.
std::optional<Directive> parse_directive(std::string_view line) {
    const std::vector<std::string> args = split_arguments(line);
    if (args.empty()) return std::nullopt;
    const std::string name = core::to_ascii_lower(args[0]);
    // Any argument other than "on", or none, switches the engine off.
    if (name == "rewriteengine") return Directive{RewriteEngine{args.size() > 1 && core::iequals(args[1], "on")}};
    if (name == "rewritebase") return Directive{RewriteBase{args.size() > 1 ? args[1] : std::string("/")}};
    if (name == "rewritecond") return rewrite_cond(args);
    if (name == "rewriterule") {
        if (args.size() < 3) return std::nullopt;
        // A leading "!" stays in the pattern here, unlike in a condition.
        RewriteRule r{args[1], args[2], {}};
        if (args.size() > 3) parse_rule_flags(args[3], r.flags);
        return Directive{std::move(r)};
    }
    if (name == "deny") return from_all(args) ? std::optional<Directive>(Directive{DenyAll{}}) : std::nullopt;
    if (name == "allow") return from_all(args) ? std::optional<Directive>(Directive{AllowAll{}}) : std::nullopt;
    if (name == "require") {
        // Joining with single spaces makes the spacing between the words irrelevant. The whole
        // text must match, so an extra word after "denied" yields no directive.
        const std::string text =
            core::to_ascii_lower(core::join(std::vector<std::string>(args.begin() + 1, args.end()), " "));
        if (text == "all denied") return Directive{RequireAllDenied{}};
        if (text == "all granted") return Directive{RequireAllGranted{}};
        return std::nullopt;
    }
    // These names are dropped without the trace message that unknown ones get.
    if (name == "options" || name == "order" || name == "directoryindex" || name == "errordocument")
        return std::nullopt;
    logging::trace(logging::kTargetHtkirvo, fmt::format("htkirvo: ignoring unsupported directive: {}", args[0]));
    return std::nullopt;
}

// Adds to `flags` without resetting it. When a flag is repeated, the last redirect or skip value
// wins, while env entries accumulate.
void parse_rule_flags(std::string_view text, RuleFlags& flags) {
    for (std::string_view piece : flag_pieces(text)) {
        // Handled before the conversion to upper case, so names and values keep their letter case.
        // The first colon divides them: E=A:b:c sets A to b:c. Without a colon nothing is stored.
        if (piece.starts_with("E=") || piece.starts_with("e=")) {
            const std::string_view rest = piece.substr(2);
            const std::size_t colon = rest.find(':');
            if (colon != std::string_view::npos)
                flags.env.emplace_back(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)));
            continue;
        }
        const std::string flag = core::to_ascii_upper(piece);
        if (flag == "L" || flag == "LAST") {
            flags.last = true;
        } else if (flag == "END") {
            flags.end = true;
        } else if (flag == "C" || flag == "CHAIN") {
            flags.chain = true;
        } else if (flag == "F" || flag == "FORBIDDEN") {
            flags.forbidden = true;
            // F and G also set `last`; a redirect does not.
            flags.last = true;
        } else if (flag == "G" || flag == "GONE") {
            flags.gone = true;
            flags.last = true;
        } else if (flag == "R" || flag == "REDIRECT") {
            flags.redirect = 302;
        } else if (flag.starts_with("R=")) {
            // R=301 gives 301; a value that parse_plain_u16 does not accept falls back to 302, the
            // same as a bare R.
            flags.redirect = core::parse_plain_u16(std::string_view(flag).substr(2)).value_or(302);
        } else if (flag.starts_with("S=")) {
            flags.skip = static_cast<std::size_t>(core::parse_plain_u64(std::string_view(flag).substr(2), SIZE_MAX).value_or(0));
        } else if (flag == "NC" || flag == "NOCASE") {
            flags.nocase = true;
        } else if (flag == "QSA" || flag == "QSAPPEND") {
            flags.qsappend = true;
        }
        // NE, NOESCAPE, PT, PASSTHROUGH and anything else: no effect.
    }
}

std::string escape_files_name(std::string_view name) {
    constexpr std::string_view SPECIAL = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    // Twice the length is the worst case, with every character escaped.
    out.reserve(name.size() * 2);
    for (char c : name) {
        // Wildcards lose their meaning too: *.php becomes \*\.php. The list is plain ASCII, so the
        // bytes of multibyte UTF-8 characters pass unchanged.
        if (SPECIAL.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace kirvo::htkirvo
