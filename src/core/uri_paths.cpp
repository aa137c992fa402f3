#include "core/uri_paths.hpp"

namespace kirvo::core {

namespace {

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool kept_in_path(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '/': case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string join_uri_paths(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (base.empty() && path.empty()) return "/";
    std::string out;
    out.reserve(base.size() + 1 + path.size());
    if (base.empty()) {
        out += '/';
        out += path;
        return out;
    }
    out += base;
    if (path.empty()) return out;
    out += '/';
    out += path;
    return out;
}

std::optional<std::string> percent_decode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        const int hi = hex_digit(path[i + 1]);
        const int lo = hex_digit(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

namespace {

// The text with every byte `kept` refuses written as %XX; text that needs none (the usual path)
// is copied whole.
template <class Kept>
std::string encode_with(std::string_view text, Kept kept) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::size_t i = 0;
    while (i < text.size() && kept(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text.data(), i);
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kept(c)) {
            out.push_back(text[i]);
            continue;
        }
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
    return out;
}

struct PathBytes {
    bool kept[256] = {};
    constexpr PathBytes() {
        for (unsigned c = 0; c < 256; ++c) kept[c] = kept_in_path(static_cast<unsigned char>(c));
    }
};
constexpr PathBytes kPathBytes;

}  // namespace

std::string percent_encode(std::string_view text, bool (*kept)(unsigned char) noexcept) {
    return encode_with(text, kept);
}

std::string encode_uri_path(std::string_view decoded) {
    return encode_with(decoded, [](unsigned char c) { return kPathBytes.kept[c]; });
}

}  // namespace kirvo::core
