/*
 * Chooses and produces the keys that seal and open session tickets. `build_ticketer` turns the
 * policy into one of three outcomes: no tickets, keys from the operator's files, or rotating keys
 * held in a small ring. File keys and the shared secret both pass through HKDF into a name, a
 * cipher key and a MAC key, while a process without either draws random bytes. Time is cut into
 * slots of `kSlotSeconds`, and the slot number picks the key. The ring is filled by one writer at
 * a time and read without a lock, so the order of its atomic operations matters.
 */
#include "tls/tickets.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "tls/pem.hpp"

namespace kirvo::tls {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty content also counts as hex form; `parse_ticket_key` then rejects it for having too few
// digits.
bool is_hex_form(std::string_view content) {
    for (char c : content)
        if (hex_value(c) < 0 && c != ' ' && c != '\n' && c != '\r') return false;
    return true;
}

// HKDF-SHA-256 of the file key with a fixed salt: the same file gives the same keys in every
// process.
bool derive(const std::array<unsigned char, 32>& key, std::string_view info, unsigned char* out, std::size_t len) {
    static constexpr std::string_view kSalt = "kirvo session ticket keys";
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be released at once.
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, out, len, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

std::int64_t system_unix_seconds() noexcept {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Atomic so that the clock can be replaced while other threads read it; relaxed order is enough
// because the pointer publishes no other data.
std::atomic<std::int64_t (*)() noexcept> g_clock{&system_unix_seconds};

}  // namespace

std::int64_t ticket_clock_now() noexcept { return g_clock.load(std::memory_order_relaxed)(); }

void set_ticket_clock(std::int64_t (*clock)() noexcept) noexcept {
    g_clock.store(clock ? clock : &system_unix_seconds, std::memory_order_relaxed);
}

core::Result<std::array<unsigned char, 32>> parse_ticket_key(std::string_view content, const std::string& path) {
    std::array<unsigned char, 32> key{};
    // Content made only of hex characters is read as hex even when it is 32 bytes long, and then
    // fails for having fewer than 64 digits.
    if (is_hex_form(content)) {
        std::string digits;
        for (char c : content)
            if (hex_value(c) >= 0) digits.push_back(c);
        // Digits past the 64th count only towards the even total: 66 digits pass and the last two
        // are ignored, 65 are refused.
        if (digits.size() < 64 || digits.size() % 2 != 0)
            return core::KirvoError::tls(
                fmt::format("invalid ssl_session_ticket_key {}: expected 32-byte key or hex", path));
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<unsigned char>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
        return key;
    }
    if (content.size() < key.size())
        return core::KirvoError::tls(
            fmt::format("invalid ssl_session_ticket_key {}: expected at least 32 bytes", path));
    std::copy_n(content.begin(), key.size(), key.begin());
    return key;
}

namespace {

// The name, cipher key and MAC key of one 32-byte key.
bool derive_ticket_key(const std::array<unsigned char, 32>& k, KeyedTicketer::TicketKey& tk) {
    if (derive(k, "ticket key name", tk.name.data(), tk.name.size()) &&
        derive(k, "ticket cipher key", tk.cipher_key.data(), tk.cipher_key.size()) &&
        derive(k, "ticket mac key", tk.mac_key.data(), tk.mac_key.size()))
        return true;
    // Errors left in OpenSSL's per-thread queue could be mistaken by a later `SSL_get_error` for a
    // failure of its own connection.
    ERR_clear_error();
    return false;
}

}  // namespace

core::Result<std::shared_ptr<const KeyedTicketer>> KeyedTicketer::create(
    const std::vector<std::array<unsigned char, 32>>& keys) {
    std::shared_ptr<KeyedTicketer> t(new KeyedTicketer());
    for (const auto& k : keys) {
        TicketKey tk;
        if (!derive_ticket_key(k, tk)) return core::KirvoError::tls("failed to derive session ticket keys");
        // The position in `keys_` is what a slot selects, so processes that share tickets must
        // list the same keys in the same order.
        t->keys_.push_back(tk);
    }
    return std::shared_ptr<const KeyedTicketer>(std::move(t));
}

std::size_t KeyedTicketer::current_index(std::uint64_t unix_seconds) const noexcept {
    // With 3 keys, second 1000000 lies in slot 46, and 46 % 3 selects index 1. An empty `keys_`
    // would divide by zero, hence the precondition of `create`.
    return static_cast<std::size_t>((unix_seconds / kSlotSeconds) % keys_.size());
}

std::vector<std::size_t> KeyedTicketer::accepted_indices(std::uint64_t unix_seconds) const {
    const std::size_t n = keys_.size();
    const std::size_t current = current_index(unix_seconds);
    std::vector<std::size_t> out{current};
    // The previous slot's index wraps around: with 3 keys, current 0 pairs with 2. A single key
    // serves every slot, so there is no second index to add.
    if (n >= 2) out.push_back(current == 0 ? n - 1 : current - 1);
    return out;
}

core::Result<std::shared_ptr<const RotatingTicketer>> RotatingTicketer::create(
    std::uint64_t unix_seconds, const std::optional<TicketSecret>& secret) {
    std::shared_ptr<RotatingTicketer> t(new RotatingTicketer());
    // Must be set before the first `make`, which otherwise would fill the ring with random keys
    // that other processes cannot reproduce.
    t->secret_ = secret;
    const std::uint64_t slot = unix_seconds / KeyedTicketer::kSlotSeconds;
    if (!t->make(slot) || !t->make(slot + 1)) return core::KirvoError::tls("failed to make session ticket keys");
    // Derived keys of the slot before open what the workers before this one issued.
    if (secret && slot > 0 && !t->make(slot - 1)) return core::KirvoError::tls("failed to make session ticket keys");
    return std::shared_ptr<const RotatingTicketer>(std::move(t));
}

bool RotatingTicketer::load(std::uint64_t slot, TicketKey& out) const {
    // Slot 46 lives in entry 2 under tag 47. If that entry still holds slot 42, its tag is 43 and
    // the load fails.
    const Entry& e = ring_[slot % kRing];
    const std::uint64_t tag = e.tag.load(std::memory_order_acquire);
    if (tag != slot + 1) return false;
    std::array<std::uint64_t, kWords> words;
    for (std::size_t i = 0; i < kWords; ++i) words[i] = e.words[i].load(std::memory_order_relaxed);
    // The words may be overwritten while they are copied. This fence pairs with the one in `make`:
    // if any copied word came from a newer write, the second read of the tag sees a change and the
    // copy is dropped.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.tag.load(std::memory_order_relaxed) != tag) return false;
    std::memcpy(static_cast<void*>(&out), words.data(), sizeof out);
    return true;
}

bool RotatingTicketer::make(std::uint64_t slot) const {
    Entry& e = ring_[slot % kRing];
    if (e.tag.load(std::memory_order_acquire) == slot + 1) return true;
    // One flag covers the whole ring. A thread that finds it taken returns at once instead of
    // waiting, so a handshake never blocks here; callers must accept false.
    if (writing_.test_and_set(std::memory_order_acquire)) return false;
    bool ok = true;
    // Checked again under the flag, since another thread may have finished this slot after the
    // first check.
    if (e.tag.load(std::memory_order_relaxed) != slot + 1) {
        TicketKey key;
        if (secret_) {
            // The slot's key: the same in every process that holds the secret.
            std::array<unsigned char, 32> slot_key{};
            ok = derive(*secret_, fmt::format("ticket slot {}", slot), slot_key.data(), slot_key.size()) &&
                 derive_ticket_key(slot_key, key);
            OPENSSL_cleanse(slot_key.data(), slot_key.size());
        } else {
            // The random bytes fill the name as well, so a ticket from another process practically
            // never matches it.
            ok = RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key) == 1;
        }
        if (ok) {
            std::array<std::uint64_t, kWords> words;
            std::memcpy(words.data(), &key, sizeof key);
            // The entry held the key of four slots earlier, which no ticket opens any more.
            e.tag.store(0, std::memory_order_relaxed);
            // Keeps the zero tag ahead of the new words: a reader that picked up a new word cannot
            // still find the old tag. On failure this point is not reached and the old entry stays
            // whole.
            std::atomic_thread_fence(std::memory_order_release);
            for (std::size_t i = 0; i < kWords; ++i) e.words[i].store(words[i], std::memory_order_relaxed);
            // Publishes the words: a reader that sees this tag with acquire order also sees all of
            // them.
            e.tag.store(slot + 1, std::memory_order_release);
            OPENSSL_cleanse(&key, sizeof key);
        } else {
            ERR_clear_error();
        }
    }
    writing_.clear(std::memory_order_release);
    return ok;
}

std::optional<RotatingTicketer::TicketKey> RotatingTicketer::sealing_key(std::uint64_t unix_seconds) const {
    const std::uint64_t slot = unix_seconds / KeyedTicketer::kSlotSeconds;
    TicketKey key;
    // The current key normally exists since the slot before; a process that made no ticket
    // for a whole slot makes it now.
    if (!load(slot, key) && !(make(slot) && load(slot, key))) return std::nullopt;
    // The next slot's key is ready before that slot begins.
    (void)make(slot + 1);
    return key;
}

RotatingTicketer::Opened RotatingTicketer::opening_key(std::uint64_t unix_seconds, const unsigned char* name,
                                                       TicketKey& out) const {
    const std::uint64_t slot = unix_seconds / KeyedTicketer::kSlotSeconds;
    // Derived keys can be made again whenever they are needed: a process that issued no ticket
    // for a while still opens those the others issued.
    const auto has = [&](std::uint64_t s) { return load(s, out) || (secret_ && make(s) && load(s, out)); };
    if (has(slot) && CRYPTO_memcmp(name, out.name.data(), out.name.size()) == 0) return Opened::Current;
    // `slot > 0` keeps the subtraction from wrapping around. `out` is also the scratch space for
    // both tries, so it holds a meaningful key only when the result is not `No`.
    if (slot > 0 && has(slot - 1) && CRYPTO_memcmp(name, out.name.data(), out.name.size()) == 0)
        return Opened::Previous;
    return Opened::No;
}

core::Result<TicketSetup> build_ticketer(const config::TlsSecurityConfig& policy,
                                         const std::optional<TicketSecret>& shared) {
    TicketSetup setup;
    if (!policy.ssl_session_tickets) {
        if (!policy.ssl_session_ticket_key.empty())
            logging::warn("kirvo::tls",
                          "ssl_session_ticket_key provided but ssl_session_tickets is off; disabling tickets");
        return setup;
    }
    if (policy.ssl_session_ticket_key.empty()) {
        // Without a random source there are no keys: no tickets, and nothing to report.
        const std::int64_t now = ticket_clock_now();
        // A clock before 1970 is treated as slot 0, because slots are unsigned.
        auto rotating = RotatingTicketer::create(now < 0 ? 0 : static_cast<std::uint64_t>(now), shared);
        if (rotating.ok()) {
            setup.rotating = std::move(rotating).value();
            // The mode is set only after the keys exist; if making them failed, it stays `Off` and
            // the listener still comes up.
            setup.mode = TicketSetup::Mode::Rotating;
        }
        return setup;
    }
    std::vector<std::array<unsigned char, 32>> keys;
    for (const std::string& path : policy.ssl_session_ticket_key) {
        FileRead file = read_whole_file(path);
        // One unreadable file fails the whole setup rather than being skipped, since a missing key
        // would shift the index of those after it and change the slot each is used in.
        if (file.open_failed || file.error != 0) {
            return core::KirvoError::io(core::IoError::custom(
                file.error, fmt::format("failed to read ssl_session_ticket_key {}: {}", path,
                                        core::IoError::from_errno(file.error).message)));
        }
        KIRVO_TRY(auto key, parse_ticket_key(file.content, path));
        keys.push_back(key);
    }
    // At least one path was listed, so `keys` is not empty here, as `KeyedTicketer` requires. The
    // shared secret plays no part in this mode.
    KIRVO_TRY(setup.keyed, KeyedTicketer::create(keys));
    setup.mode = TicketSetup::Mode::Keyed;
    return setup;
}

}  // namespace kirvo::tls
