/*
 * Keeps the process-wide record of what the master gave this worker, and turns the server key into
 * secrets by HKDF. The derivations share one salt and differ in label, so equal server keys give
 * equal secrets in every worker, while one use's secret does not reveal another's.
 */
#include "serving/quic/worker_keys.hpp"

#include <gnutls/crypto.h>

#include <string_view>

namespace kirvo::serving::quic {

namespace {

// HKDF-SHA-256 of the server key, one label per secret.
template <std::size_t N>
std::array<std::uint8_t, N> derive(const std::array<std::uint8_t, 32>& server_key, std::string_view label) {
    static constexpr std::string_view kSalt = "kirvo quic server secrets";
    std::array<std::uint8_t, 32> prk{};
    // gnutls_datum_t has no const form, hence the casts; the HKDF calls only read these inputs.
    const gnutls_datum_t key{const_cast<std::uint8_t*>(server_key.data()), static_cast<unsigned>(server_key.size())};
    const gnutls_datum_t salt{reinterpret_cast<unsigned char*>(const_cast<char*>(kSalt.data())),
                              static_cast<unsigned>(kSalt.size())};
    std::array<std::uint8_t, N> out{};
    gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt, prk.data());
    const gnutls_datum_t prk_datum{prk.data(), static_cast<unsigned>(prk.size())};
    const gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(label.data())),
                              static_cast<unsigned>(label.size())};
    gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info, out.data(), out.size());
    // A plain memset of a buffer about to go out of scope could be optimised away.
    gnutls_memset(prk.data(), 0, prk.size());
    return out;
}

}  // namespace

WorkerKeys& worker_keys() noexcept {
    // Built on the first call; later calls return the same object, and no lock guards its fields.
    static WorkerKeys keys;
    return keys;
}

std::array<std::uint8_t, 32> derive_static_secret(const std::array<std::uint8_t, 32>& server_key) {
    return derive<32>(server_key, "retry and stateless reset");
}

std::array<std::uint8_t, 64> derive_ticket_key(const std::array<std::uint8_t, 32>& server_key) {
    return derive<64>(server_key, "session tickets");
}

std::array<std::uint8_t, 32> derive_tls_ticket_secret(const std::array<std::uint8_t, 32>& server_key) {
    return derive<32>(server_key, "tls session tickets");
}

}  // namespace kirvo::serving::quic
