#pragma once
// Bytes collected in memory up to a bound and, past it, in a temporary file: whatever must be
// held in full (a buffered backend answer) costs a few buffers of memory however large it is.
// The file is readable by the owner only and has no name from its first moment, so it goes
// when the last holder of its descriptor does, on every path, even a crash.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/body.hpp"
#include "core/error.hpp"

namespace kirvo::core {

// Opens a new temporary file in `dir` (made with its parents when missing) for reading and
// writing, mode 0600, already unlinked. The descriptor, or the Io error.
Result<int> open_unnamed_temp_file(const std::string& dir);

class SpillBuffer {
public:
    // Up to `memory_limit` bytes stay in memory; past that everything goes to a file in `dir`,
    // written in pieces of about `memory_limit` bytes.
    SpillBuffer(std::size_t memory_limit, std::string dir);
    SpillBuffer(const SpillBuffer&) = delete;
    SpillBuffer& operator=(const SpillBuffer&) = delete;

    // Adds `bytes`; the Io error of creating or writing the file.
    Status append(std::string_view bytes);
    std::uint64_t size() const noexcept { return size_; }
    bool spilled() const noexcept { return file_ != nullptr; }

    // Everything appended, as a body: empty, the bytes in memory, or the file's whole range.
    // The buffer is empty afterwards.
    Result<Body> take_body();

private:
    Status write_pending();

    std::size_t memory_limit_;
    std::string dir_;
    std::string memory_;  // all bytes before the spill; after it, those not yet written
    std::shared_ptr<FileHandle> file_;
    std::uint64_t size_ = 0;
};

}  // namespace kirvo::core
