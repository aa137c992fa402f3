#pragma once
// IP addresses and networks: parsing the standard text forms, the canonical text form, and
// network containment for trusted proxies and access rules.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sockaddr;

namespace kirvo::core {

enum class IpFamily : std::uint8_t { V4, V6 };

// An IPv4 or IPv6 address. An IPv4 address keeps its four bytes first in `bytes()`, the rest
// zero; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays an IPv6 address.
class IpAddr {
public:
    // 0.0.0.0
    IpAddr() = default;

    static IpAddr v4(std::array<std::uint8_t, 4> b) noexcept;
    // From a host-order number, 0x7f000001 for 127.0.0.1.
    static IpAddr v4(std::uint32_t host_order) noexcept;
    static IpAddr v6(const std::array<std::uint8_t, 16>& b) noexcept;

    // Dotted-decimal IPv4 (four parts of 0-255, no leading zeros) or IPv6 text (a dotted IPv4
    // tail allowed). No brackets, ports, zone suffixes or surrounding white space.
    static std::optional<IpAddr> parse(std::string_view text) noexcept;
    // The address of an AF_INET or AF_INET6 socket address; nothing for other families.
    static std::optional<IpAddr> from_sockaddr(const sockaddr* sa) noexcept;

    IpFamily family() const noexcept { return family_; }
    bool is_v4() const noexcept { return family_ == IpFamily::V4; }
    bool is_v6() const noexcept { return family_ == IpFamily::V6; }
    // 4 or 16
    std::size_t size() const noexcept { return is_v4() ? 4 : 16; }
    // Network byte order; only the first size() bytes are meaningful.
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    // The IPv4 address in host order (is_v4() only).
    std::uint32_t v4_host_order() const noexcept;
    bool is_ipv4_mapped() const noexcept;

    // Dotted decimal for IPv4; for IPv6 lower-case hexadecimal with the longest run of two or
    // more zero groups (the first on a tie) written "::", and "::ffff:" plus dotted decimal for
    // IPv4-mapped addresses.
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

private:
    IpFamily family_ = IpFamily::V4;
    std::array<std::uint8_t, 16> bytes_{};
};

// ::ffff:a.b.c.d becomes a.b.c.d; any other address is returned unchanged.
IpAddr to_ipv4_if_mapped(const IpAddr& a) noexcept;

// An address and a prefix length that fits its family. The address is kept as written, host
// bits included; containment compares only the first `prefix_len` bits.
class IpNetwork {
public:
    // The network holding only `addr`: /32 or /128.
    explicit IpNetwork(const IpAddr& addr) noexcept : addr_(addr), prefix_(addr.is_v4() ? 32 : 128) {}
    // Nothing when the prefix length is longer than the family allows.
    static std::optional<IpNetwork> make(const IpAddr& addr, unsigned prefix_len) noexcept;

    // "address/prefix": an IPv4 or IPv6 address as IpAddr::parse reads it, "/", and a decimal
    // prefix length up to 32 or 128. A plain address is refused. On failure a ConfigError
    // holding the parser's own text (for messages such as "invalid CIDR {entry} ...: {error}").
    static Result<IpNetwork> parse(std::string_view text);
    // The same, but a plain address is also accepted as the network of that one address.
    static Result<IpNetwork> parse_or_address(std::string_view text);

    const IpAddr& address() const noexcept { return addr_; }
    unsigned prefix_len() const noexcept { return prefix_; }
    IpFamily family() const noexcept { return addr_.family(); }
    // The address with its host bits cleared.
    IpAddr network_address() const noexcept;

    // Same family and equal in the first prefix_len() bits. An IPv4 network never contains an
    // IPv6 address, IPv4-mapped ones included, and an IPv6 network never an IPv4 address.
    bool contains(const IpAddr& a) const noexcept;

    // "address/prefix" with the address in its canonical text form.
    std::string to_string() const;

    friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

private:
    IpNetwork(const IpAddr& addr, unsigned prefix) noexcept : addr_(addr), prefix_(prefix) {}
    IpAddr addr_;
    unsigned prefix_;
};

// True when some network of `networks` contains `a`.
template <class Networks>
bool any_contains(const Networks& networks, const IpAddr& a) noexcept {
    for (const IpNetwork& n : networks)
        if (n.contains(a)) return true;
    return false;
}

}  // namespace kirvo::core
