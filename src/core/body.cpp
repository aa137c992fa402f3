/*
 * Turns bodies into bytes in memory. `read_body_to_string` pulls chunks until `next()` gives an
 * empty optional and passes each through `chunk_bytes`; a file segment goes on to `read_file_at`,
 * which copies from the handle's memory or falls back to `pread_exact`. Read failures travel up as
 * plain ints and become a `KirvoError` only in `chunk_bytes`.
 */
#include "core/body.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kirvo::core {

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

int pread_exact(int fd, char* dst, std::size_t n, std::uint64_t offset) noexcept {
    std::size_t done = 0;
    while (done < n) {
        // A short read only advances `done`: with n = 10 and 4 bytes read, the next call asks for
        // 6 at offset + 4.
        ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return -1;
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

int read_file_at(const FileHandle& file, char* dst, std::size_t n, std::uint64_t offset) noexcept {
    if (auto held = file.held_bytes(offset, n)) {
        if (n > 0) std::memcpy(dst, held->data(), n);
        return 0;
    }
    return pread_exact(file.fd(), dst, n, offset);
}

std::optional<std::uint64_t> Body::known_length() const noexcept {
    switch (value.index()) {
        // The case numbers follow the order of alternatives in `Body::value`, so reordering the
        // variant breaks them.
        case 0: return 0;
        case 1: return std::get<1>(value).size();
        case 2: return std::get<2>(value).length;
        default: {
            const auto& s = std::get<3>(value);
            return s ? s->size_hint() : std::optional<std::uint64_t>(0);
        }
    }
}

boost::asio::awaitable<Result<std::optional<BodyChunk>>> MemoryBodyStream::next() {
    if (done_ || bytes_.empty()) {
        done_ = true;
        co_return std::optional<BodyChunk>{};
    }
    done_ = true;
    co_return std::optional<BodyChunk>{BodyChunk{std::move(bytes_)}};
}

Result<std::string> chunk_bytes(BodyChunk chunk) {
    if (std::string* b = std::get_if<std::string>(&chunk.data)) return std::move(*b);
    const FileRange& f = *chunk.file();
    std::string buf(f.length, '\0');
    const int err = read_file_at(*f.file, buf.data(), buf.size(), f.offset);
    if (err != 0) return KirvoError::io(err > 0 ? IoError::from_errno(err) : IoError::custom(EIO, "file ended early"));
    return buf;
}

boost::asio::awaitable<Result<std::string>> read_body_to_string(BodyStream& body, std::uint64_t limit) {
    std::string out;
    for (;;) {
        auto r = co_await body.next();
        if (!r.ok()) co_return std::move(r).error();
        if (!r.value()) break;
        const BodyChunk& c = *r.value();
        // Checked before the chunk's bytes are fetched, so an oversized file segment is never
        // loaded: with limit 10 and 8 bytes held, 2 more pass and 3 fail.
        if (out.size() + c.size() > limit) co_return KirvoError::config("request body too large");
        auto bytes = chunk_bytes(std::move(*r.value()));
        if (!bytes.ok()) co_return std::move(bytes).error();
        out += *bytes;
    }
    co_return out;
}

}  // namespace kirvo::core
