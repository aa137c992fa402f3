#include "static/try_candidates.hpp"

#include "core/text.hpp"
#include "router/mime.hpp"
#include "router/utf8.hpp"

namespace kirvo::router {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Control characters (category Cc), White_Space and the byte order mark.
bool is_trimmed(std::string_view s, std::size_t& len) noexcept {
    char32_t cp = 0;
    len = decode_utf8_char(s, cp);
    if (len == 0) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFEFF) return true;
    return core::unicode_space_len(s) == len;
}

std::string_view trim_segment(std::string_view s) noexcept {
    std::size_t len = 0;
    while (!s.empty() && is_trimmed(s, len)) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_trimmed(s.substr(start), len) || start + len != s.size()) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace

std::vector<TryCandidate> build_candidates(std::span<const std::string> try_files, std::string_view request_path,
                                           std::string_view query) {
    std::vector<TryCandidate> out;
    if (try_files.empty()) {
        out.push_back(TryCandidate{std::string(request_path), std::nullopt});
        return out;
    }
    out.reserve(try_files.size());
    for (const std::string& entry : try_files) {
        std::string text = entry;
        replace_all(text, "$uri", request_path);
        replace_all(text, "$query_string", query);
        TryCandidate c;
        const std::size_t q = text.find('?');
        if (q == std::string::npos) {
            c.path = std::move(text);
        } else {
            std::string_view rest = core::trim_unicode(std::string_view(text).substr(q + 1));
            if (!rest.empty()) c.query = std::string(rest);
            text.resize(q);
            c.path = std::move(text);
        }
        out.push_back(std::move(c));
    }
    return out;
}

bool has_override_file_segment(std::string_view path) noexcept {
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (core::iequals(path.substr(i, j - i), ".htkirvo")) return true;
        i = j + 1;
    }
    return false;
}

namespace {

// Whether decoding leaves `path` as it is: nothing to unescape, only visible ASCII (nothing to
// repair as UTF-8 or to trim) and no empty segment between two slashes (which would be dropped).
bool decodes_to_itself(std::string_view path) noexcept {
    char before = 0;
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '%' || (c == '/' && before == '/')) return false;
        before = c;
    }
    return true;
}

}  // namespace

std::optional<std::string> decoded_candidate_path(std::string_view path) {
    // The common path needs no decoding: answered without building the decoded copy.
    if (decodes_to_itself(path)) return std::nullopt;
    std::string decoded;
    bool any = false;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        i = j + 1;
        if (seg.empty()) continue;
        const std::string bytes = percent_decode(seg);
        if (bytes.find('\0') != std::string::npos) return std::nullopt;
        const std::string text = utf8_lossy(bytes);
        const std::string_view kept = trim_segment(text);
        if (kept.empty()) continue;
        if (any) decoded.push_back('/');
        decoded.append(kept);
        any = true;
    }
    if (!any) return std::nullopt;
    std::string out;
    out.reserve(decoded.size() + 2);
    if (path.starts_with('/')) out.push_back('/');
    out += decoded;
    if (path.ends_with('/') && !out.ends_with('/')) out.push_back('/');
    if (out == path) return std::nullopt;
    return out;
}

bool is_php_script(std::string_view path, bool site_has_php) noexcept {
    if (!site_has_php) return false;
    auto ext = path_extension(path);
    return ext && core::iequals(*ext, "php");
}

std::string local_redirect_path(std::string_view path) {
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
    std::string out;
    out.reserve(path.size() + 1);
    out.push_back('/');
    out.append(path);
    return out;
}

std::string_view target_query(std::string_view target) noexcept {
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace kirvo::router
