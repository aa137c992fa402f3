#include "core/body.hpp"

#include <unistd.h>

#include <cerrno>

namespace kirvo::core {

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> Body::known_length() const noexcept {
    switch (value.index()) {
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

boost::asio::awaitable<Result<std::string>> read_body_to_string(BodyStream& body, std::uint64_t limit) {
    std::string out;
    for (;;) {
        auto r = co_await body.next();
        if (!r.ok()) co_return std::move(r).error();
        if (!r.value()) break;
        const BodyChunk& c = *r.value();
        if (out.size() + c.size() > limit) co_return KirvoError::config("request body too large");
        if (const auto* b = c.bytes()) {
            out += *b;
        } else {
            const FileRange& f = *c.file();
            std::string buf(f.length, '\0');
            std::uint64_t done = 0;
            while (done < f.length) {
                ssize_t n = ::pread(f.file->fd(), buf.data() + done, f.length - done,
                                    static_cast<off_t>(f.offset + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) co_return KirvoError::io(n < 0 ? IoError::from_errno(errno)
                                                           : IoError::custom(EIO, "file ended early"));
                done += static_cast<std::uint64_t>(n);
            }
            out += buf;
        }
    }
    co_return out;
}

}  // namespace kirvo::core
