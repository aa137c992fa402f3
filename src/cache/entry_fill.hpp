#pragma once
// One cache entry being written while its answer streams on to the client. The body goes to a
// temporary file beside the entry's place as it passes (`append`, on the blocking pool); only
// when the answer ended cleanly is that file renamed into place and the metadata written after
// it (`finish`). A fill let go before that removes its temporary file: nothing partial is ever
// stored, whether the backend was cut off, the client left or the body outgrew its cap. Memory
// holds only what the caller hands over at a time, whatever the body's size.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/entry_files.hpp"
#include "cache/fill_locks.hpp"
#include "core/body.hpp"
#include "core/body_wrappers.hpp"
#include "core/error.hpp"

namespace kirvo::cache {

struct EntryPaths {
    std::string metadata;
    std::string body;
};

// What an entry keeps besides its body. The headers are replayed in this order; the stored
// `content-length` is the body's own length and `transfer-encoding` is left out.
struct FillHead {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t ttl_secs = 60;
    std::optional<std::uint64_t> stale_secs;
};

// The first `content-length` of the pairs, when it is a number.
std::optional<std::uint64_t> stored_length(const std::vector<std::pair<std::string, std::string>>& headers);

// The headers as stored for a body of `length` bytes (see `FillHead`).
std::vector<std::pair<std::string, std::string>> stored_header_pairs(
    std::vector<std::pair<std::string, std::string>> headers, std::uint64_t length);

class EntryFill final : public core::TeeSink {
public:
    // `recent_id` names the entry in the threads' reuse tables (empty: none).
    EntryFill(EntryPaths paths, FillHead head, std::string recent_id = {});
    ~EntryFill() override;
    EntryFill(const EntryFill&) = delete;
    EntryFill& operator=(const EntryFill&) = delete;

    // File work: on the blocking pool (or a thread that may wait for the disk).
    core::Status append(std::span<const core::BodyChunk> chunks) override;
    core::Status append_bytes(std::string_view bytes);
    // Renames the body into place, then writes the metadata with expires_at = now + ttl
    // (`finish`: at the current second). A body whose length differs from the answer's own
    // `content-length` is not stored.
    core::Status finish(std::uint64_t total) override;
    core::Status commit(std::uint64_t total, std::uint64_t now);

    // On the stream's thread: the thread reads the new entry from now on, the fill lock is let
    // go (the waiters find the entry), and the outcome is reported.
    void settled(const core::Status& outcome) override;

    // Held until the fill settles or is let go, so that the requests waiting for this entry
    // look for it only once it is there (or will not be).
    void hold_lock(CacheLockGuard lock) { lock_ = std::move(lock); }
    void on_settled(std::function<void(const core::Status&)> report) { report_ = std::move(report); }

private:
    core::Status open_temp();

    EntryPaths paths_;
    FillHead head_;
    std::string recent_id_;
    std::string temp_;
    files::Fd fd_;
    bool committed_ = false;
    CacheLockGuard lock_;
    std::function<void(const core::Status&)> report_;
};

}  // namespace kirvo::cache
