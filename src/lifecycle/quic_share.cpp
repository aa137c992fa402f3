/*
 * Lets the master share HTTP/3 state with its workers through sealed memory files and, where the
 * kernel allows it, steering tables. The master creates the share once, takes a slot for a worker,
 * and passes the slot and the descriptor numbers in one environment variable. The worker reads
 * that variable once, copies the key, maps the live slots and the wait counter, and keeps the
 * table descriptors. Because shared mappings are used, later changes to slots and counter are seen
 * across processes without further messages.
 */
#include "lifecycle/quic_share.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "php_fpm/kept_connections.hpp"
#include "serving/quic/worker_keys.hpp"

namespace kirvo::lifecycle {

namespace {

constexpr std::size_t kKeySize = 32;

// A descriptor number from the environment that is open in this process.
int open_descriptor(std::string_view text) {
    if (text == "-1") return -1;
    const auto fd = core::parse_plain_u32(text);
    // Numbers below 3 are the standard streams and cannot belong to the share.
    if (!fd || *fd < 3 || *fd > INT32_MAX) return -1;
    // F_GETFD fails for a number that is not open, which catches a variable that arrived without
    // its descriptors.
    const int flags = ::fcntl(static_cast<int>(*fd), F_GETFD);
    if (flags < 0) return -1;
    // Nothing the worker starts inherits it.
    ::fcntl(static_cast<int>(*fd), F_SETFD, flags | FD_CLOEXEC);
    return static_cast<int>(*fd);
}

}  // namespace

core::Result<std::shared_ptr<QuicShare>> QuicShare::create() {
    std::shared_ptr<QuicShare> share(new QuicShare());
    std::array<unsigned char, kKeySize> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return core::KirvoError::config("cannot make the HTTP/3 server key");
    const int fd = ::memfd_create("kirvo-quic-key", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return core::KirvoError::io_errno(errno);
    // The share owns each descriptor as soon as it exists, so any early return below lets the
    // destructor close it.
    share->key_fd_ = fd;
    const ssize_t n = ::pwrite(fd, key.data(), key.size(), 0);
    OPENSSL_cleanse(key.data(), key.size());
    // A short write leaves errno unset, so EIO stands in for it.
    if (n != static_cast<ssize_t>(kKeySize)) return core::KirvoError::io_errno(n < 0 ? errno : EIO);
    // Workers read it; none can change it.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return core::KirvoError::io_errno(errno);

    // The live slots: written by the master only; the workers map it to read.
    const int live = ::memfd_create("kirvo-quic-live", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (live < 0) return core::KirvoError::io_errno(errno);
    share->live_fd_ = live;
    // The size has to be set before the grow and shrink seals forbid it. The new bytes are zero,
    // so every slot starts as not live. There is no write seal here, because the master keeps a
    // writable mapping; the fixed size keeps mapped pages from vanishing under a reader.
    if (::ftruncate(live, serving::quic::kSteeringSlots) != 0 ||
        ::fcntl(live, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return core::KirvoError::io_errno(errno);
    void* map = ::mmap(nullptr, serving::quic::kSteeringSlots, PROT_READ | PROT_WRITE, MAP_SHARED, live, 0);
    if (map == MAP_FAILED) return core::KirvoError::io_errno(errno);
    share->live_ = static_cast<std::uint8_t*>(map);

    // One 64-bit counter, starting at zero, that the workers map for writing too, hence again no
    // write seal.
    const int waits = ::memfd_create("kirvo-fastcgi-waits", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (waits < 0) return core::KirvoError::io_errno(errno);
    share->waits_fd_ = waits;
    if (::ftruncate(waits, sizeof(std::int64_t)) != 0 || ::fcntl(waits, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return core::KirvoError::io_errno(errno);

    auto tables = serving::quic::SteeringTables::create();
    // Steering is optional: without tables the share still works, and the table descriptors are
    // handed on as -1.
    if (tables.ok()) {
        share->tables_ = std::move(tables).value();
    } else {
        logging::info("kirvo", "HTTP/3 packets and new TCP connections follow the kernel's address hash: "
                               "steering by connection ID and away from draining workers is not available",
                      {{"error", tables.error().display()}});
    }
    return share;
}

QuicShare::~QuicShare() {
    if (key_fd_ >= 0) ::close(key_fd_);
    if (live_) ::munmap(live_, serving::quic::kSteeringSlots);
    if (live_fd_ >= 0) ::close(live_fd_);
    if (waits_fd_ >= 0) ::close(waits_fd_);
}

// Workers read these bytes while the master writes them, so the store is atomic. Relaxed order is
// enough for a flag that publishes no other data. A slot out of range is ignored.
void QuicShare::mark(std::uint32_t slot, bool live) {
    if (live_ && slot < serving::quic::kSteeringSlots)
        std::atomic_ref<std::uint8_t>(live_[slot]).store(live ? 1 : 0, std::memory_order_relaxed);
}

// Finds the lowest free slot by walking `used_`, which must iterate in ascending order: with {0,
// 1, 3} the count reaches 2, meets 3 and stops, so 2 is taken. When all slots are in use the
// result is empty, and `environment_entry` writes that as -1.
std::optional<std::uint32_t> QuicShare::acquire_slot() {
    std::uint32_t slot = 0;
    for (const std::uint32_t used : used_) {
        if (used != slot) break;
        ++slot;
    }
    if (slot >= serving::quic::kSteeringSlots) return std::nullopt;
    used_.insert(slot);
    mark(slot, true);
    return slot;
}

void QuicShare::release_slot(std::uint32_t slot) {
    used_.erase(slot);
    mark(slot, false);
}

// The field order is a contract with `adopt_quic_share`: slot, key, sockets, program, live, waits.
// Slot 0 with tables might read "0:5:8:9:6:7". The numbers are valid only in a child that holds
// the descriptors under the same numbers.
std::string QuicShare::environment_entry(std::optional<std::uint32_t> slot) const {
    const int sockets = tables_ ? tables_->sockets_fd() : -1;
    const int program = tables_ ? tables_->program_fd() : -1;
    return fmt::format("{}={}:{}:{}:{}:{}:{}", QUIC_SHARE_ENV, slot ? static_cast<std::int64_t>(*slot) : -1, key_fd_,
                       sockets, program, live_fd_, waits_fd_);
}

// The memory files are created close-on-exec, so whoever starts a worker has to carry these
// descriptors through exec explicitly. The order here is not that of the environment entry.
std::vector<int> QuicShare::inherited_descriptors() const {
    std::vector<int> fds{key_fd_, live_fd_, waits_fd_};
    if (tables_) {
        fds.push_back(tables_->sockets_fd());
        fds.push_back(tables_->program_fd());
    }
    return fds;
}

// A failed update is only logged.
void QuicShare::set_accepting(std::span<const std::uint32_t> slots) const {
    if (!tables_) return;
    if (auto st = tables_->set_accepting(slots); !st.ok())
        logging::warn("kirvo", "cannot update the HTTP/3 steering table", {{"error", st.error().display()}});
}

void adopt_quic_share() {
    const char* text = std::getenv(QUIC_SHARE_ENV);
    if (text == nullptr) return;
    // Copied first, because removing the variable may invalidate the pointer from getenv. Removing
    // it keeps programs started later from seeing these numbers.
    const std::string value = text;
    ::unsetenv(QUIC_SHARE_ENV);
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    // Cuts at each colon and leaves the last field in `rest`, so five colons give the six parts
    // required below; any other count adopts nothing.
    for (std::size_t at; (at = rest.find(':')) != std::string_view::npos; rest.remove_prefix(at + 1))
        parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    if (parts.size() != 6) return;

    serving::quic::WorkerKeys& keys = serving::quic::worker_keys();
    if (parts[0] != "-1") {
        const auto slot = core::parse_plain_u32(parts[0]);
        if (slot && *slot < serving::quic::kSteeringSlots) keys.slot = *slot;
    }
    if (const int key_fd = open_descriptor(parts[1]); key_fd >= 0) {
        std::array<std::uint8_t, kKeySize> key{};
        // Reading at a fixed offset leaves the file position alone, which all holders of the
        // inherited descriptor share. The key is taken whole or not at all, and the local copy is
        // wiped either way.
        if (::pread(key_fd, key.data(), key.size(), 0) == static_cast<ssize_t>(key.size())) keys.server_key = key;
        OPENSSL_cleanse(key.data(), key.size());
        ::close(key_fd);
    }
    if (const int live_fd = open_descriptor(parts[4]); live_fd >= 0) {
        // Read-only here: only the master changes it.
        void* map = ::mmap(nullptr, serving::quic::kSteeringSlots, PROT_READ, MAP_SHARED, live_fd, 0);
        if (map != MAP_FAILED)
            keys.live_slots = serving::quic::LiveSlots(static_cast<const std::atomic<std::uint8_t>*>(map),
                                                       serving::quic::kSteeringSlots);
        ::close(live_fd);
    }
    if (const int waits_fd = open_descriptor(parts[5]); waits_fd >= 0) {
        // A mapping outlives its descriptor, so the descriptor can be closed right after.
        void* map = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, waits_fd, 0);
        if (map != MAP_FAILED) php_fpm::KeptConnections::share_waits(static_cast<std::atomic<std::int64_t>*>(map));
        ::close(waits_fd);
    }
    keys.sockets_fd = open_descriptor(parts[2]);
    keys.program_fd = open_descriptor(parts[3]);
    // The two tables are used as a pair; if either is missing, both are reported as absent.
    if (keys.sockets_fd < 0 || keys.program_fd < 0) keys.sockets_fd = keys.program_fd = -1;
}

}  // namespace kirvo::lifecycle
