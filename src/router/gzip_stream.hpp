#pragma once
// gzip (RFC 1952) encoding with zlib: a one-shot encoder for small bodies and a body stream
// that deflates another body chunk by chunk, so a large response never sits in memory whole.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/body.hpp"
#include "core/error.hpp"

struct z_stream_s;

namespace kirvo::router {

// Input deflated per step: bounds the time one step holds its thread and the size of a chunk.
inline constexpr std::size_t GZIP_SLICE = 64 * 1024;

// A zlib deflate stream writing the gzip format (windowBits 31).
class GzipEncoder {
public:
    // Levels above 9 compress at 9. Fails (Io) when zlib cannot set up its state.
    static core::Result<std::unique_ptr<GzipEncoder>> create(std::uint32_t level);
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    // Deflates `input`, appending whatever output zlib releases. `sync` forces out everything
    // held so far (at a small cost in ratio).
    core::Status write(std::string_view input, bool sync, std::string& out);
    // Ends the stream: remaining output and the gzip trailer.
    core::Status finish(std::string& out);

private:
    GzipEncoder() = default;
    core::Status run(std::string_view input, int flush, std::string& out);
    std::unique_ptr<z_stream_s> zs_;
};

// The whole of `data` as one gzip stream.
core::Result<std::string> gzip_bytes(std::string_view data, std::uint32_t level);

// Reads `range` from `offset` (relative to the range), at most `max` bytes, into `buf`.
core::Status read_file_slice(const core::FileRange& range, std::uint64_t offset, std::size_t max, std::string& buf);

// Yields the gzip encoding of `pending` followed by the rest of `inner` (may be null). Each
// `next()` deflates at most one slice of input at a time and returns once output exists; when
// input compresses so well that 1 MiB gave no output, it flushes so that chunks keep flowing.
// With an inner stream, every chunk is flushed when its last slice is deflated.
// File segments are read with pread, one slice at a time. An error of the inner body, of a
// file read or of the encoder is yielded as is and ends the stream: the receiver must abort.
class GzipBodyStream final : public core::BodyStream {
public:
    GzipBodyStream(std::unique_ptr<GzipEncoder> encoder, std::deque<core::BodyChunk> pending,
                   std::shared_ptr<core::BodyStream> inner);

    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override;
    const core::HeaderMap* trailers() const override { return inner_ ? inner_->trailers() : nullptr; }

private:
    // Takes the next slice of input into `slice`; false at the end of the input.
    boost::asio::awaitable<core::Result<bool>> next_slice(std::string_view& slice);

    std::unique_ptr<GzipEncoder> encoder_;
    std::deque<core::BodyChunk> pending_;
    std::shared_ptr<core::BodyStream> inner_;
    std::optional<core::BodyChunk> current_;  // the chunk being sliced
    std::uint64_t current_offset_ = 0;
    std::string file_buf_;
    bool done_ = false;
    std::optional<core::KirvoError> failed_;
};

}  // namespace kirvo::router
