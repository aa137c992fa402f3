/*
 * Two independent halves share the signatures and the big-endian helpers. For reading,
 * scan_proxy_header finds where a header ends in the bytes received so far, and
 * decode_proxy_header repeats that scan on the cut-out header before decode_v1 or decode_v2
 * extracts the source endpoint. That repeated scan guarantees the minimum lengths on which both
 * decoders rely. For writing, build_proxy_preface produces the bytes and write_proxy_preface sends
 * them on a connected socket.
 */
#include "proxy/proxy_protocol.hpp"

#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/async.hpp"
#include "core/text.hpp"
#include "proxy/transport.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

// The explicit length is needed because the signature contains a zero byte, where a plain C string
// would end after four bytes.
constexpr std::string_view kV2SignatureText("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
constexpr std::string_view kV1Prefix = "PROXY ";
// Six bytes decide the version: as many as the shorter signature.
constexpr std::size_t kVersionDecidingBytes = 6;

constexpr std::string_view kMissing = "missing PROXY header while proxy_protocol is enabled";

// Compares only the length both have, so "PRO" matches the version 1 prefix and so does a whole
// line. Empty input matches everything.
bool is_prefix_of(std::string_view seen, std::string_view signature) {
    const std::size_t n = std::min(seen.size(), signature.size());
    return seen.substr(0, n) == signature.substr(0, n);
}

// Big-endian: bytes 0x1F 0x90 give 8080. The casts keep bytes above 0x7F from being sign-extended.
// The caller ensures that at + 1 is within s.
std::uint16_t get_u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// Splits the line into words, of which word 2 is the source address and word 4 the source port.
// The header must still end in its CR LF, which is cut off first.
core::Result<std::optional<asio::ip::tcp::endpoint>> decode_v1(std::string_view header) {
    const core::KirvoError invalid = core::KirvoError::config("invalid PROXY v1 header");
    std::string_view line = header.substr(0, header.size() - 2);
    // An emptied line has no fields, so text that is not UTF-8 ends in the "invalid" error below.
    if (!core::is_valid_utf8(line)) line = {};
    const std::vector<std::string_view> fields = core::split_unicode_ws(line);
    // "UNKNOWN" carries no address, whatever follows the word.
    if (fields.size() >= 2 && fields[1] == "UNKNOWN") return std::optional<asio::ip::tcp::endpoint>();
    if (fields.size() < 6) return invalid;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(std::string(fields[2]), ec);
    if (ec) return invalid;
    const auto port = core::parse_plain_u16(fields[4]);
    // A port written as "+80" is refused even if the number parser takes the sign.
    if (!port || fields[4].front() == '+') return invalid;
    return std::optional<asio::ip::tcp::endpoint>(asio::ip::tcp::endpoint(addr, *port));
}

core::Result<std::optional<asio::ip::tcp::endpoint>> decode_v2(std::string_view header) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
    // Byte 12 holds the version in its high half and the command in its low half: 0x21 is version
    // 2, command 1 (PROXY).
    if ((byte(12) >> 4) != 2) return core::KirvoError::config("invalid PROXY v2 version");
    const unsigned command = byte(12) & 0x0F;
    // LOCAL: the balancer speaks for itself; the block is consumed without further checks.
    if (command == 0) return std::optional<asio::ip::tcp::endpoint>();
    if (command != 1) return core::KirvoError::config("invalid PROXY v2 command");
    // TCP over IPv4 needs 16 fixed bytes plus 4 + 4 + 2 + 2, so 28. The source address starts at
    // 16 and its port at 16 + 8 = 24; bytes past 28 are ignored.
    if (byte(13) == 0x11 && header.size() >= 28) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), header.data() + 16, 4);
        return std::optional<asio::ip::tcp::endpoint>(asio::ip::tcp::endpoint(asio::ip::address_v4(b), get_u16(header, 24)));
    }
    // The IPv6 layout needs 16 + 16 + 16 + 2 + 2 = 52 bytes, with the source port at 16 + 32 = 48.
    if (byte(13) == 0x21 && header.size() >= 52) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), header.data() + 16, 16);
        return std::optional<asio::ip::tcp::endpoint>(asio::ip::tcp::endpoint(asio::ip::address_v6(b), get_u16(header, 48)));
    }
    // Reached by other families and by blocks too short for their addresses.
    return core::KirvoError::config(std::string(kMissing));
}

// The client address when it is an address of the wanted family.
std::optional<asio::ip::address> client_of_family(const std::optional<std::string>& text, bool v6) {
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(*text, ec);
    // An IPv4-mapped IPv6 address counts as IPv6 here, so towards an IPv4 backend it yields no
    // source.
    if (ec || addr.is_v6() != v6) return std::nullopt;
    if (addr.is_v6()) return asio::ip::address(asio::ip::address_v6(addr.to_v6().to_bytes()));
    return addr;
}

// Without a scope: the header carries bare addresses.
asio::ip::address bare(const asio::ip::address& a) {
    if (a.is_v6()) return asio::ip::address(asio::ip::address_v6(a.to_v6().to_bytes()));
    return a;
}

void put_bytes(std::string& out, const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

ProxyHeaderScan scan_proxy_header(std::string_view seen) {
    using State = ProxyHeaderScan::State;
    ProxyHeaderScan scan;
    const bool v1 = is_prefix_of(seen, kV1Prefix);
    const bool v2 = is_prefix_of(seen, kV2SignatureText);
    // The signatures differ in their first byte, so "G" is already rejected, and only empty input
    // matches both.
    if (!v1 && !v2) {
        scan.state = State::NotAHeader;
        return scan;
    }
    if (seen.size() < kVersionDecidingBytes) return scan;
    if (v1) {
        scan.version = 1;
        // The CR LF must lie wholly inside the window: a CR at index 254 still completes a
        // 256-byte header, one at 255 does not.
        const std::string_view window = seen.substr(0, kProxyV1MaxLine);
        const std::size_t crlf = window.find("\r\n");
        if (crlf != std::string_view::npos) {
            scan.state = State::Complete;
            scan.size = crlf + 2;
        } else if (seen.size() >= kProxyV1MaxLine) {
            scan.state = State::V1TooLong;
        }
        return scan;
    }
    scan.version = 2;
    if (seen.size() < kProxyV2FixedSize) return scan;
    // The length field at offset 14 counts what follows the fixed part: a value of 12 gives 28,
    // and with 20 bytes seen the state stays NeedMore.
    const std::size_t size = kProxyV2FixedSize + get_u16(seen, 14);
    if (seen.size() >= size) {
        scan.state = State::Complete;
        scan.size = size;
    }
    return scan;
}

core::Result<std::optional<asio::ip::tcp::endpoint>> decode_proxy_header(std::string_view header) {
    const ProxyHeaderScan scan = scan_proxy_header(header);
    // The header must be cut exactly to the scanned size; trailing payload bytes are refused too.
    if (scan.state != ProxyHeaderScan::State::Complete || scan.size != header.size())
        return core::KirvoError::config(std::string(kMissing));
    return scan.version == 1 ? decode_v1(header) : decode_v2(header);
}

std::string build_proxy_preface(ProxyProtocolVersion mode, const std::optional<std::string>& client_addr,
                                const asio::ip::tcp::endpoint& backend) {
    const bool v6 = backend.address().is_v6();
    const asio::ip::address dest = bare(backend.address());
    const auto source = client_of_family(client_addr, v6);
    if (mode == ProxyProtocolVersion::V1) {
        const std::string src = source ? source->to_string() : std::string(v6 ? "::" : "0.0.0.0");
        return fmt::format("PROXY {} {} {} 0 {}\r\n", v6 ? "TCP6" : "TCP4", src, dest.to_string(), backend.port());
    }
    std::string out(kV2SignatureText);
    out.push_back(static_cast<char>(0x21));
    out.push_back(static_cast<char>(v6 ? 0x21 : 0x11));
    // The length covers two addresses and two ports: 2 x 16 + 4 = 36 or 2 x 4 + 4 = 12. The
    // appends below must add exactly that many bytes, in the order source, destination, source
    // port, destination port.
    put_u16(out, v6 ? 36 : 12);
    if (source) put_bytes(out, *source);
    else out.append(v6 ? 16 : 4, '\0');
    put_bytes(out, dest);
    put_u16(out, 0);
    put_u16(out, backend.port());
    return out;
}

asio::awaitable<core::Status> write_proxy_preface(asio::ip::tcp::socket& stream, ProxyProtocolVersion mode,
                                                  const std::optional<std::string>& client_addr,
                                                  const asio::ip::tcp::endpoint& backend) {
    const std::string header = build_proxy_preface(mode, client_addr, backend);
    // The buffer only refers to header, which lives in the coroutine frame until the write has
    // finished.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(header), core::use_nothrow);
    if (!ec && n != header.size()) ec = asio::error::eof;  // a write that took nothing
    if (ec) co_return io_error_from(ec);
    co_return core::Status{};
}

}  // namespace kirvo::router
