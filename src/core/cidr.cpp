/*
 * Reads, stores and prints IP addresses and address blocks, and tests whether an address lies in a
 * block. IpNetwork::parse cuts off the prefix length and hands the rest to IpAddr::parse; socket
 * addresses enter through from_sockaddr. Both families share one 16-byte array in network byte
 * order. Containment never crosses families, so an IPv4-mapped address has to go through
 * to_ipv4_if_mapped before it is tested against IPv4 networks.
 */
#include "core/cidr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kirvo::core {

namespace {

constexpr std::uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void append_dotted(std::string& out, const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out.push_back('.');
        append_number(out, b[i]);
    }
}

}  // namespace

// The default object starts with all 16 bytes zero and only the first four are written. The
// defaulted comparisons look at the whole array, so equal IPv4 addresses compare equal only
// because the tail stays zero.
IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) noexcept {
    IpAddr a;
    a.family_ = IpFamily::V4;
    std::memcpy(a.bytes_.data(), b.data(), 4);
    return a;
}

IpAddr IpAddr::v4(std::uint32_t host_order) noexcept {
    return v4({static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
               static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) noexcept {
    IpAddr a;
    a.family_ = IpFamily::V6;
    a.bytes_ = b;
    return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) noexcept {
    // inet_pton wants a terminated string; the longest IPv6 text is 45 characters.
    char buf[INET6_ADDRSTRLEN];
    // `>=` keeps one byte for the terminator. A NUL inside the text would end the C string early,
    // and inet_pton would then accept the part before it.
    if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddr a;
    if (text.find(':') == std::string_view::npos) {
        // glibc's reader takes exactly four decimal parts of 0-255 and refuses leading zeros.
        if (inet_pton(AF_INET, buf, a.bytes_.data()) != 1) return std::nullopt;
        a.family_ = IpFamily::V4;
    } else {
        if (inet_pton(AF_INET6, buf, a.bytes_.data()) != 1) return std::nullopt;
        a.family_ = IpFamily::V6;
    }
    return a;
}

std::optional<IpAddr> IpAddr::from_sockaddr(const sockaddr* sa) noexcept {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        // Copied into a typed local rather than read through a cast pointer, which avoids
        // alignment and aliasing trouble. The memory behind `sa` must hold a whole sockaddr_in.
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        IpAddr a;
        a.family_ = IpFamily::V4;
        std::memcpy(a.bytes_.data(), &in.sin_addr, 4);
        return a;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        IpAddr a;
        a.family_ = IpFamily::V6;
        std::memcpy(a.bytes_.data(), &in6.sin6_addr, 16);
        return a;
    }
    return std::nullopt;
}

std::uint32_t IpAddr::v4_host_order() const noexcept {
    // Each byte is widened before its shift: 128 or more moved up 24 places would not fit a signed
    // int.
    return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
           (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
}

bool IpAddr::is_ipv4_mapped() const noexcept {
    return is_v6() && std::memcmp(bytes_.data(), MAPPED_PREFIX, sizeof MAPPED_PREFIX) == 0;
}

std::string IpAddr::to_string() const {
    std::string out;
    if (is_v4()) {
        append_dotted(out, bytes_.data());
        return out;
    }
    if (is_ipv4_mapped()) {
        out = "::ffff:";
        append_dotted(out, bytes_.data() + 12);
        return out;
    }
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
    // The longest run of zero groups, at least two long; the first one wins a tie.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    if (best_len < 2) best = -1;
    // With groups 2001 db8 0 0 0 0 0 1, best is 2 and best_len 5: "::" is written at i = 2, i
    // moves on to 7, and 7 == best + best_len suppresses the extra colon, giving 2001:db8::1.
    // Without a run, best + best_len is at most 0, so each group after the first gets its colon.
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best + best_len) out += ':';
        append_number(out, groups[i], 16);
    }
    return out;
}

IpAddr to_ipv4_if_mapped(const IpAddr& a) noexcept {
    if (!a.is_ipv4_mapped()) return a;
    const auto& b = a.bytes();
    return IpAddr::v4({b[12], b[13], b[14], b[15]});
}

// The private constructor checks nothing, so this test and the one in parse keep prefix_ within 32
// or 128, which contains relies on for its indexing.
std::optional<IpNetwork> IpNetwork::make(const IpAddr& addr, unsigned prefix_len) noexcept {
    if (prefix_len > addr.size() * 8) return std::nullopt;
    return IpNetwork(addr, prefix_len);
}

Result<IpNetwork> IpNetwork::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return KirvoError::config("missing prefix length");
    auto addr = IpAddr::parse(text.substr(0, slash));
    if (!addr) return KirvoError::config("invalid address");
    std::string_view digits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep the number below 1000, so it can't overflow. A
    // second slash lands in `digits` and is refused as a non-digit.
    if (digits.empty() || digits.size() > 3) return KirvoError::config("invalid prefix length");
    unsigned prefix = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return KirvoError::config("invalid prefix length");
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    const unsigned max = static_cast<unsigned>(addr->size() * 8);
    if (prefix > max) return KirvoError::config(fmt::format("prefix length {} exceeds {}", prefix, max));
    return IpNetwork(*addr, prefix);
}

Result<IpNetwork> IpNetwork::parse_or_address(std::string_view text) {
    if (text.find('/') != std::string_view::npos) return parse(text);
    auto addr = IpAddr::parse(text);
    if (!addr) return KirvoError::config("invalid address");
    return IpNetwork(*addr);
}

IpAddr IpNetwork::network_address() const noexcept {
    std::array<std::uint8_t, 16> b = addr_.bytes();
    const std::size_t n = addr_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // For prefix 20, byte 2 starts at bit 16 and keeps its top 4 bits (mask 0xf0), while byte
        // 3 starts at bit 24 and is cleared.
        const std::size_t bit = i * 8;
        if (bit >= prefix_) b[i] = 0;
        else if (prefix_ - bit < 8) b[i] &= static_cast<std::uint8_t>(0xff << (8 - (prefix_ - bit)));
    }
    if (addr_.is_v4()) return IpAddr::v4({b[0], b[1], b[2], b[3]});
    return IpAddr::v6(b);
}

bool IpNetwork::contains(const IpAddr& a) const noexcept {
    if (a.family() != addr_.family()) return false;
    const auto& x = addr_.bytes();
    const auto& y = a.bytes();
    // Whole bytes first, then the leftover bits: prefix 20 compares 2 bytes, then the top 4 bits
    // of the third. Prefix 0 compares nothing and matches every address of the family.
    const unsigned full = prefix_ / 8;
    if (std::memcmp(x.data(), y.data(), full) != 0) return false;
    const unsigned rest = prefix_ % 8;
    // Also keeps a /128 from reading x[16], one past the array.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (x[full] & mask) == (y[full] & mask);
}

std::string IpNetwork::to_string() const {
    std::string out = addr_.to_string();
    out += '/';
    out += std::to_string(prefix_);
    return out;
}

}  // namespace kirvo::core
