/*
 * Hashes a byte string to 64 bits with one mixing round per 8-byte word and three at the end.
 * keyed_hash draws its key on the first call and hands it to siphash13, whose whole state is a
 * local SipState. The key then stays fixed, so equal bytes hash alike within a process, but
 * results must not be stored for another run.
 */
#include "core/keyed_hash.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace kirvo::core {

namespace {

// b must lie in 1 to 63, since shifting by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter.
std::uint64_t load_le64(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct ProcessKey {
    std::uint64_t k0 = 0, k1 = 0;
    ProcessKey() {
        std::uint64_t k[2];
        if (::getrandom(k, sizeof k, 0) == static_cast<ssize_t>(sizeof k)) {
            k0 = k[0];
            k1 = k[1];
        } else {
            // Without the kernel's generator the table still works, only less protected.
            k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            k1 = reinterpret_cast<std::uintptr_t>(this);
        }
    }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le64(p + i);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // This last word is mixed in even for empty input: length modulo 256 in the top byte, the 0 to
    // 7 leftover bytes from the bottom up. For 11 bytes, whole is 8 and bytes 8 to 10 fill bits 0
    // to 23.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = 0; i < (n & 7); ++i) last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
    static const ProcessKey key;
    return siphash13(key.k0, key.k1, bytes);
}

}  // namespace kirvo::core
