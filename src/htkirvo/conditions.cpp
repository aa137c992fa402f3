// Rewrite conditions and the expansion of test strings and substitutions.

#include <sys/stat.h>

#include <cstring>

#include "htkirvo/evaluate.hpp"
#include "htkirvo/patterns.hpp"
#include "router/utf8.hpp"

namespace kirvo::htkirvo {

namespace {

// Where a variable is read: conditions see the working path and query and know no header
// values; substitutions see the request's path and query.
struct VariableScope {
    std::string_view uri;
    std::string_view query;
    bool in_condition = false;
};

std::string variable(std::string_view name, const VariableScope& scope, const HtkirvoContext& ctx,
                     const EnvTable& env) {
    if (name == "HTTPS") return ctx.is_tls ? "on" : "off";
    if (name == "REQUEST_METHOD") return ctx.method;
    if (name == "REQUEST_SCHEME") return ctx.is_tls ? "https" : "http";
    if (name == "HTTP_HOST" || name == "SERVER_NAME") return ctx.host;
    if (name == "REQUEST_FILENAME") return ctx.request_filename;
    if (name == "REQUEST_URI") return std::string(scope.uri);
    if (name == "THE_REQUEST") return ctx.the_request;
    if (name == "REMOTE_ADDR") return ctx.remote_addr.value_or("");
    if (name == "SERVER_PORT") return ctx.is_tls ? "443" : "80";
    if (name == "QUERY_STRING") return std::string(scope.query);
    if (name == "DOCUMENT_ROOT") return ctx.document_root;
    if (scope.in_condition &&
        (name == "HTTP_USER_AGENT" || name == "HTTP_COOKIE" || name == "HTTP_ACCEPT" || name == "HTTP_REFERER"))
        return {};
    if (auto it = env.find(name); it != env.end()) return it->second;
    return {};
}

bool is_var_name_char(char c) noexcept { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The length of the name that starts `s`: letters, digits and "_" (Unicode letters and digits
// included), not starting with an ASCII digit.
std::size_t name_length(std::string_view s) noexcept {
    if (s.empty() || is_ascii_digit(s.front())) return 0;
    std::size_t n = 0;
    while (n < s.size()) {
        const char c = s[n];
        if (c == '_' || is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            ++n;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = router::decode_utf8_char(s.substr(n), cp);
        if (len == 0 || cp < 0x80 || !router::is_unicode_alphanumeric(cp)) break;
        n += len;
    }
    return n;
}

// A file-system path for a condition's file test; a name holding a NUL byte names nothing.
bool stat_path(const std::string& path, struct stat& st, bool follow) {
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) return false;
    return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

std::string join_root(std::string_view root, std::string_view rel) {
    std::string out(root);
    if (rel.empty()) return out;
    if (!out.ends_with('/')) out.push_back('/');
    out.append(rel);
    return out;
}

bool file_test(std::string_view op, const std::string& subject, const std::string& root) {
    struct stat st {};
    if (op == "-F" || op == "-U") {
        std::string_view rel = subject;
        while (rel.starts_with('/')) rel.remove_prefix(1);
        return stat_path(join_root(root, rel), st, true);
    }
    const std::string path = subject.starts_with('/') ? subject : join_root(root, subject);
    if (op == "-f") return stat_path(path, st, true) && S_ISREG(st.st_mode);
    if (op == "-d") return stat_path(path, st, true) && S_ISDIR(st.st_mode);
    if (op == "-s") return stat_path(path, st, true) && st.st_size > 0;
    return stat_path(path, st, false) && S_ISLNK(st.st_mode);  // -l
}

bool is_file_test(std::string_view p) noexcept {
    return p == "-f" || p == "-d" || p == "-s" || p == "-l" || p == "-F" || p == "-U";
}

bool condition_holds(const RewriteCond& cond, std::string_view working_path,
                     const std::optional<std::string>& working_query, const HtkirvoContext& ctx,
                     const EnvTable& env) {
    const std::string subject = expand_test_string(cond.test_string, working_path, working_query, ctx, env);
    const std::string_view p = cond.pattern;
    bool result = false;
    if (is_file_test(p)) {
        result = file_test(p, subject, ctx.document_root);
    } else if (!p.empty() && (p.front() == '<' || p.front() == '=' || p.front() == '>')) {
        result = false;  // comparison forms are not supported: they never hold
    } else {
        const auto compiled = compile_pattern(p, cond.nocase);
        result = compiled->regex && compiled->regex->search(subject);
    }
    return cond.negate ? !result : result;
}

}  // namespace

std::string expand_test_string(std::string_view text, std::string_view working_path,
                               const std::optional<std::string>& working_query, const HtkirvoContext& ctx,
                               const EnvTable& env) {
    const VariableScope scope{working_path, working_query ? std::string_view(*working_query) : std::string_view(),
                              true};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find("%{", i);
        if (start == std::string_view::npos) break;
        std::size_t end = start + 2;
        while (end < text.size() && is_var_name_char(text[end])) ++end;
        if (end == start + 2 || end >= text.size() || text[end] != '}') {
            out.append(text.substr(i, start + 1 - i));  // the "%" stays; scanning goes on after it
            i = start + 1;
            continue;
        }
        out.append(text.substr(i, start - i));
        out.append(variable(text.substr(start + 2, end - start - 2), scope, ctx, env));
        i = end + 1;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::string expand_substitution(std::string_view s, const router::Captures& captures, const HtkirvoContext& ctx,
                                const EnvTable& env, std::size_t limit) {
    const VariableScope scope{ctx.path, ctx.query ? std::string_view(*ctx.query) : std::string_view(), false};
    std::string out;
    out.reserve(s.size() + 32);
    std::size_t i = 0;
    while (i < s.size() && out.size() <= limit) {
        const char c = s[i];
        if (c == '$' && i + 1 < s.size()) {
            const char next = s[i + 1];
            if (is_ascii_digit(next)) {
                if (auto g = captures.group(static_cast<std::size_t>(next - '0'))) out.append(*g);
                i += 2;
                continue;
            }
            if (const std::size_t n = name_length(s.substr(i + 1)); n > 0) {
                const std::string_view name = s.substr(i + 1, n);
                if (name == "request_uri")
                    out.append(ctx.path);
                else if (name == "query_string")
                    out.append(ctx.query ? std::string_view(*ctx.query) : std::string_view());
                else
                    out.append(s.substr(i, n + 1));
                i += n + 1;
                continue;
            }
        } else if (c == '%' && i + 1 < s.size()) {
            const char next = s[i + 1];
            if (next == '{') {
                const std::size_t close = s.find('}', i + 2);
                const std::size_t end = close == std::string_view::npos ? s.size() : close;
                out.append(variable(s.substr(i + 2, end - i - 2), scope, ctx, env));
                i = close == std::string_view::npos ? s.size() : close + 1;
                continue;
            }
            if (is_ascii_digit(next)) {
                i += 2;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

bool evaluate_conditions(const std::vector<const RewriteCond*>& conditions, std::string_view working_path,
                         const std::optional<std::string>& working_query, const HtkirvoContext& context,
                         const EnvTable& env) {
    std::size_t i = 0;
    while (i < conditions.size()) {
        // A group: conditions joined by OR, ended by one without OR or by the last of the list.
        std::size_t last = i;
        while (last + 1 < conditions.size() && conditions[last]->ornext) ++last;
        bool group = false;
        for (std::size_t k = i; k <= last; ++k)
            group = condition_holds(*conditions[k], working_path, working_query, context, env) || group;
        if (!group) return false;
        i = last + 1;
    }
    return true;
}

}  // namespace kirvo::htkirvo
