#include "serving/response_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/byte_words.hpp"
#include "core/status_reason.hpp"
#include "core/text.hpp"

namespace kirvo::serving {

namespace {

std::optional<std::uint64_t> parse_length(const std::string* v) {
    if (!v || v->empty() || v->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (core::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

char* put(char* p, std::string_view text) noexcept { return std::copy(text.begin(), text.end(), p); }

char* put_field(char* p, std::string_view name, std::string_view value) noexcept {
    p = put(p, name);
    p = put(p, ": ");
    p = put(p, value);
    return put(p, "\r\n");
}

// Room for a number in decimal.
constexpr std::size_t kNumberRoom = 20;

char* put_number(char* p, std::uint64_t v) noexcept { return std::to_chars(p, p + kNumberRoom, v).ptr; }

constexpr std::string_view kLengthName = "content-length: ";
constexpr std::string_view kChunked = "transfer-encoding: chunked\r\n";
constexpr std::string_view kClose = "connection: close\r\n";
constexpr std::string_view kKeepAlive = "connection: keep-alive\r\n";
// The most the fields written here besides the answer's own take, the blank line included.
constexpr std::size_t kFramingRoom = kLengthName.size() + kNumberRoom + 2 + kChunked.size() +
                                     std::max(kClose.size(), kKeepAlive.size()) + 2;

}  // namespace

bool is_hop_field(std::string_view n) noexcept {
    return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
           n == "upgrade" || n == "te";
}

namespace {

// Bytes that may not stand in a field name (1) or value (2). Every field of every answer is
// checked, so the check is a table look-up per byte with no branch.
struct FieldByteTable {
    std::uint8_t bad[256];
    constexpr FieldByteTable() : bad{} {
        for (int c = 0; c < 256; ++c) {
            if (c <= 0x20 || c >= 0x7f || c == ':') bad[c] |= 1;
            if (c == '\r' || c == '\n' || c == '\0') bad[c] |= 2;
        }
    }
};
constexpr FieldByteTable kFieldBytes;

// Words of eight bytes, for checks that look at every byte of every field.
constexpr std::uint64_t value_marks(std::uint64_t w) noexcept {
    using namespace core::byte_words;
    return zero_marks(w) | equal_marks(w, '\r') | equal_marks(w, '\n');
}
constexpr std::uint64_t name_marks(std::uint64_t w) noexcept {
    using namespace core::byte_words;
    return below_marks(w, 0x21) | (w & kHighs) | equal_marks(w, 0x7f) | equal_marks(w, ':');
}

// Blocks of sixteen bytes, for the same checks on longer texts: each lane of a mark is all ones
// where its byte is one looked for.
using Block = unsigned char __attribute__((vector_size(16)));
using SignedBlock = signed char __attribute__((vector_size(16)));

Block value_block_marks(Block b) noexcept {
    return reinterpret_cast<Block>((b == 0) | (b == '\r') | (b == '\n'));
}
Block name_block_marks(Block b) noexcept {
    // As signed bytes, those above 0x7f are negative: "at most 0x20" takes them too.
    const SignedBlock s = reinterpret_cast<SignedBlock>(b);
    return reinterpret_cast<Block>((s <= 0x20) | (s == 0x7f) | (s == ':'));
}

// Whether some byte of `text` is one that `marks` (in words) and `block_marks` (in blocks) look
// for; `bit` of the byte table says the same for one byte. A text is read in blocks, or in words
// when shorter than a block, its end in one block or word that overlaps the one before.
template <std::uint64_t (*marks)(std::uint64_t) noexcept, Block (*block_marks)(Block) noexcept>
bool has_marked_byte(std::string_view text, unsigned bit) noexcept {
    const std::size_t n = text.size();
    const char* const p = text.data();
    if (n >= 16) {
        const auto marked = [&](std::size_t at) {
            Block b;
            std::memcpy(&b, p + at, 16);
            const Block m = block_marks(b);
            std::uint64_t halves[2];
            std::memcpy(halves, &m, 16);
            return (halves[0] | halves[1]) != 0;
        };
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
            if (marked(i)) return true;
        return i < n && marked(n - 16);
    }
    if (n >= 8) {
        const auto word = [&](std::size_t at) {
            std::uint64_t w;
            std::memcpy(&w, p + at, 8);
            return w;
        };
        return marks(word(0)) != 0 || marks(word(n - 8)) != 0;
    }
    unsigned bad = 0;
    for (const char c : text) bad |= kFieldBytes.bad[static_cast<unsigned char>(c)];
    return (bad & bit) != 0;
}

}  // namespace

bool is_unsafe_field(std::string_view name, std::string_view value) noexcept {
    return name.empty() || has_marked_byte<name_marks, name_block_marks>(name, 1u) ||
           has_marked_byte<value_marks, value_block_marks>(value, 2u);
}

ResponseFraming frame_response(const core::Response& resp, bool head_request) {
    ResponseFraming f;
    const std::uint16_t s = resp.status;
    const auto given = parse_length(resp.headers.get("content-length"));
    const auto known = resp.body.known_length();
    if ((s >= 100 && s < 200) || s == 204) {
        f.send_body = false;
        return f;
    }
    if (s == 304) {
        f.send_body = false;
        f.content_length = given;
        return f;
    }
    if (head_request) {
        f.send_body = false;
        f.content_length = given ? given : known;
        return f;
    }
    // A body of known size frames itself; the handler's figure only frames a stream of unknown size.
    f.body_length = known ? known : given;
    f.content_length = f.body_length;
    return f;
}

Http1Head write_http1_head(std::string& out, const core::Response& resp, const ResponseFraming& framing,
                           const Http1HeadOptions& opts) {
    Http1Head head;
    head.keep_alive = opts.keep_alive;
    const bool upgrade = resp.status == 101;
    const std::string_view reason = core::reason_phrase(resp.status);
    // Room for the whole head is made at once (the most it can take: every field as it stands and
    // the framing fields added here), written by plain copies and cut to what was written.
    std::size_t room = 9 + kNumberRoom + 1 + reason.size() + 2 + kFramingRoom;
    for (const auto& [name, value] : resp.headers) room += name.size() + value.size() + 4;
    const std::size_t start = out.size();
    out.resize(start + room);
    char* const first = out.data();
    char* p = put(first + start, "HTTP/1.1 ");
    p = put_number(p, resp.status);
    *p++ = ' ';
    p = put(p, reason);
    p = put(p, "\r\n");
    for (const auto& [name, value] : resp.headers) {
        if (is_unsafe_field(name, value)) continue;
        if (upgrade && (name == "connection" || name == "upgrade")) {
            p = put_field(p, name, value);
            continue;
        }
        if (name == "connection") {
            if (has_token(value, "close")) head.keep_alive = false;
            continue;
        }
        if (is_hop_field(name) || name == "content-length") continue;
        p = put_field(p, name, value);
    }
    if (upgrade) {
        head.mode = Http1BodyMode::None;
        p = put(p, "\r\n");
        out.resize(static_cast<std::size_t>(p - first));
        return head;
    }
    if (framing.content_length) {
        p = put(p, kLengthName);
        p = put_number(p, *framing.content_length);
        p = put(p, "\r\n");
    }
    if (framing.send_body) {
        if (framing.body_length) {
            head.mode = *framing.body_length == 0 ? Http1BodyMode::None : Http1BodyMode::Length;
            head.length = *framing.body_length;
        } else if (!opts.request_http10) {
            head.mode = Http1BodyMode::Chunked;
            p = put(p, kChunked);
        } else {
            head.mode = Http1BodyMode::UntilClose;
            head.keep_alive = false;
        }
    }
    if (!head.keep_alive) {
        p = put(p, kClose);
    } else if (opts.request_http10) {
        p = put(p, kKeepAlive);
    }
    p = put(p, "\r\n");
    out.resize(static_cast<std::size_t>(p - first));
    return head;
}

}  // namespace kirvo::serving
