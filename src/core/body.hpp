#pragma once
// Message bodies. A body is empty, bytes in memory, a range of an open file, or a stream of
// chunks pulled one at a time. Streams carry request uploads and streamed responses alike.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/headers.hpp"

namespace kirvo::core {

// An open file descriptor shared by every response that sends from it; closed with the last one.
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    // A handle that also holds the file's bytes as read when it was opened (small hot files):
    // readers take them from memory instead of the descriptor.
    FileHandle(int fd, std::string contents) noexcept
        : fd_(fd), contents_(std::move(contents)), has_contents_(true) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const noexcept { return fd_; }
    // The bytes [offset, offset + length) from memory, when the handle holds them.
    std::optional<std::string_view> held_bytes(std::uint64_t offset, std::uint64_t length) const noexcept {
        if (!has_contents_ || offset > contents_.size() || length > contents_.size() - offset) return std::nullopt;
        return std::string_view(contents_).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }

private:
    int fd_;
    std::string contents_;
    bool has_contents_ = false;
};

// Reads exactly `n` bytes at `offset` of the descriptor `fd`. Returns 0, the errno of a failed
// read, or -1 when the file ended first.
int pread_exact(int fd, char* dst, std::size_t n, std::uint64_t offset) noexcept;
// The same from a handle, taken from memory when the handle holds the bytes.
int read_file_at(const FileHandle& file, char* dst, std::size_t n, std::uint64_t offset) noexcept;

// `length` bytes of `file` from `offset` (sent with sendfile on plain TCP).
struct FileRange {
    std::shared_ptr<const FileHandle> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One piece of a streamed body: bytes, or a segment of a file.
struct BodyChunk {
    std::variant<std::string, FileRange> data;

    std::uint64_t size() const noexcept {
        if (const auto* s = std::get_if<std::string>(&data)) return s->size();
        return std::get<FileRange>(data).length;
    }
    const std::string* bytes() const noexcept { return std::get_if<std::string>(&data); }
    const FileRange* file() const noexcept { return std::get_if<FileRange>(&data); }
};

// A pull-based stream of chunks. `next()` gives the next chunk, nothing at a clean end, or an
// error, which aborts the transfer (never something that looks like a clean end).
//
// Request bodies implement flow control through `next()`: a connection returns credit to its
// peer only for the bytes handed out, so a slow consumer is never buffered for. The first
// `next()` of a request that expects "100 Continue" makes the connection send it.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<Result<std::optional<BodyChunk>>> next() = 0;
    // What `next` would give, when it can be had without waiting (bytes already received, or
    // the end); nothing when getting it means waiting, or when the stream cannot tell. Lets a
    // wrapper skip its timers and a writer its suspension for a body that is already here.
    virtual std::optional<Result<std::optional<BodyChunk>>> next_now() { return std::nullopt; }
    // The exact number of bytes the stream will yield, when known in advance.
    virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
    // Trailer fields, available after the clean end (gRPC, chunked trailers, HTTP/2 trailers).
    virtual const HeaderMap* trailers() const { return nullptr; }
};

using BodyStreamPtr = std::unique_ptr<BodyStream>;

// A response or upstream body.
struct Body {
    using Stream = std::shared_ptr<BodyStream>;
    std::variant<std::monostate, std::string, FileRange, Stream> value;

    Body() = default;
    Body(std::string bytes) : value(std::move(bytes)) {}
    Body(FileRange range) : value(std::move(range)) {}
    Body(Stream stream) : value(std::move(stream)) {}

    bool is_empty() const noexcept { return std::holds_alternative<std::monostate>(value); }
    const std::string* bytes() const noexcept { return std::get_if<std::string>(&value); }
    std::string* bytes() noexcept { return std::get_if<std::string>(&value); }
    const FileRange* file() const noexcept { return std::get_if<FileRange>(&value); }
    const Stream* stream() const noexcept { return std::get_if<Stream>(&value); }
    // The length when it is known before sending (empty, bytes, file, a stream with a size hint).
    std::optional<std::uint64_t> known_length() const noexcept;
};

// A body stream over bytes held in memory, given out in one chunk.
class MemoryBodyStream final : public BodyStream {
public:
    explicit MemoryBodyStream(std::string bytes) : bytes_(std::move(bytes)) {}
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next() override;
    std::optional<std::uint64_t> size_hint() const override { return done_ ? 0 : bytes_.size(); }

private:
    std::string bytes_;
    bool done_ = false;
};

// The bytes of one chunk: its own, or its file segment read from the file.
Result<std::string> chunk_bytes(BodyChunk chunk);

// Reads a whole stream into memory; fails when more than `limit` bytes arrive.
boost::asio::awaitable<Result<std::string>> read_body_to_string(BodyStream& body, std::uint64_t limit);

}  // namespace kirvo::core
