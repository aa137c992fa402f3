/*
 * Reads PEM files and decodes their labelled blocks into binary strings. load_pem_certs runs the
 * whole path: read_whole_file fetches the bytes, parse_pem walks them line by line and gives each
 * body to decode_base64, and blocks_labelled picks out the certificates. Parsing is all or
 * nothing, so one malformed block rejects the whole text, whatever its label. Read failures travel
 * as an errno inside FileRead until load_pem_certs turns them into an error.
 */
#include "tls/pem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace kirvo::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The label of a "-----BEGIN X-----" (or END) line, when `line` is one.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view opener) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.substr(0, opener.size()) != opener) return std::nullopt;
    // Keeps the length computed for the label from wrapping; the shortest match, "-----BEGIN
    // -----", yields an empty label.
    if (line.size() < opener.size() + kDashes.size()) return std::nullopt;
    if (line.substr(line.size() - kDashes.size()) != kDashes) return std::nullopt;
    return line.substr(opener.size(), line.size() - opener.size() - kDashes.size());
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with white space anywhere and "=" padding only at the end.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    // Only the low `bits` bits of acc are still pending; older ones are shifted out. For "TWE=", T
    // and W give 12 bits, of which 8 become 'M' and 4 remain; E makes 10, giving 'a' and 2 zero
    // bits left over.
    std::uint32_t acc = 0;
    int bits = 0;
    int pad = 0;
    std::size_t symbols = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            ++symbols;
            continue;
        }
        const int v = base64_value(c);
        // Once a "=" has been seen, any further symbol other than "=" makes the text invalid.
        if (v < 0 || pad > 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Padding counts as symbols, so unpadded input such as "TWE" is refused.
    if (symbols % 4 != 0 || pad > 2) return std::nullopt;
    // Leftover bits of the last symbol must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<PemBlock>> parse_pem(std::string_view text) {
    std::vector<PemBlock> blocks;
    std::optional<std::string> open_label;
    std::size_t body_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, line_end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!open_label) {
            if (auto label = boundary_label(line, kBegin)) {
                open_label.emplace(*label);
                body_start = next;
            }
        } else if (auto label = boundary_label(line, kEnd)) {
            if (*label != *open_label) return std::nullopt;
            // `pos` is the start of the END line, so the body stops just before it; the line
            // breaks it still contains are skipped by the decoder.
            auto der = decode_base64(text.substr(body_start, pos - body_start));
            if (!der) return std::nullopt;
            blocks.push_back(PemBlock{std::move(*open_label), std::move(*der)});
            // Moving the string out leaves the optional engaged, so it has to be reset before the
            // next BEGIN line can open a block.
            open_label.reset();
        } else if (boundary_label(line, kBegin)) {
            return std::nullopt;
        }
        pos = next;
    }
    // The text ended inside a block, so the blocks already decoded are discarded too.
    if (open_label) return std::nullopt;
    return blocks;
}

std::vector<std::string> blocks_labelled(const std::vector<PemBlock>& blocks, std::string_view label) {
    std::vector<std::string> out;
    for (const auto& b : blocks)
        if (b.label == label) out.push_back(b.der);
    return out;
}

std::vector<std::string> private_key_blocks(const std::vector<PemBlock>& blocks) {
    auto keys = blocks_labelled(blocks, kPkcs8KeyLabel);
    if (keys.empty()) keys = blocks_labelled(blocks, kRsaKeyLabel);
    return keys;
}

FileRead read_whole_file(const std::string& path) {
    FileRead r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = errno;
        r.open_failed = true;
        return r;
    }
    std::array<char, 16384> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            r.content.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        // A signal interrupted the read before any data arrived; it is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        // Content read before the failure stays in the result, so callers must check `error`
        // before using it.
        if (n < 0) r.error = errno;
        break;
    }
    ::close(fd);
    return r;
}

core::Result<std::vector<std::string>> load_pem_certs(const std::string& path) {
    FileRead file = read_whole_file(path);
    // Tested first because a failed open sets `error` as well, and only this case names the path
    // and the system error.
    if (file.open_failed) {
        return core::KirvoError::io(core::IoError::custom(
            file.error,
            fmt::format("failed to read certificates {}: {}", path, core::IoError::from_errno(file.error).message)));
    }
    if (file.error != 0) return core::KirvoError::tls("failed to read certificates");
    auto blocks = parse_pem(file.content);
    if (!blocks) return core::KirvoError::tls("failed to read certificates");
    return blocks_labelled(*blocks, kCertificateLabel);
}

}  // namespace kirvo::tls
