/*
 * Opens a file and builds the complete HTTP answer for it. serve_file rejects unsuitable paths,
 * opens the file and passes the descriptor with its status to file_answer, which can also be
 * called directly with a file already open. There the tags are settled first, then the
 * preconditions, then the range, and each stage may return early. file_body makes the body last,
 * as one range or as a FileSegmentStream, and shared ownership of the handle keeps the file
 * available while the body is sent.
 */
#include "static/file_response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/http_date.hpp"
#include "core/text.hpp"
#include "router/mime.hpp"

namespace kirvo::router {

namespace {

// A body that hands out consecutive ranges of one file, none longer than the chunk size.
class FileSegmentStream final : public core::BodyStream {
public:
    FileSegmentStream(std::shared_ptr<const core::FileHandle> file, std::uint64_t offset, std::uint64_t length,
                      std::uint64_t chunk)
        : file_(std::move(file)), offset_(offset), left_(length), chunk_(chunk) {}

    // Each call hands out the next range without reading the file. With 150000 bytes left and a
    // chunk of 65536, the pieces are 65536, 65536 and 18928 bytes, then an empty optional ends the
    // stream.
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (left_ == 0) {
            // The stream gives up its share of the file at the end, even if the stream object
            // itself lives on.
            file_.reset();
            co_return std::optional<core::BodyChunk>{};
        }
        const std::uint64_t n = left_ < chunk_ ? left_ : chunk_;
        // The piece gets its own share of the handle, so it stays usable after the stream has
        // moved on or is gone.
        core::FileRange piece{file_, offset_, n};
        offset_ += n;
        left_ -= n;
        co_return std::optional<core::BodyChunk>{core::BodyChunk{std::move(piece)}};
    }
    // Counts only the bytes not yet handed out, so it shrinks with each call to next().
    std::optional<std::uint64_t> size_hint() const override { return left_; }

private:
    std::shared_ptr<const core::FileHandle> file_;
    std::uint64_t offset_;
    std::uint64_t left_;
    std::uint64_t chunk_;
};

core::Body file_body(std::shared_ptr<const core::FileHandle> file, std::uint64_t offset, std::uint64_t length,
                     std::optional<std::uint64_t> chunk_size) {
    if (length == 0) return core::Body{};
    // Zero stands for no splitting, both when nothing is configured and when the configured size
    // is 0.
    std::uint64_t chunk = chunk_size && *chunk_size > 0 ? *chunk_size : 0;
    if (chunk > MAX_FILE_CHUNK) chunk = MAX_FILE_CHUNK;
    // A stream is made only when there would be at least two pieces.
    if (chunk == 0 || chunk >= length) return core::Body{core::FileRange{std::move(file), offset, length}};
    return core::Body{core::Body::Stream{std::make_shared<FileSegmentStream>(std::move(file), offset, length, chunk)}};
}

}  // namespace

// Trailing slashes are dropped first, so "/srv/a/.HTKIRVO//" is refused as well. A path of slashes
// alone shrinks to "/", whose name is empty.
bool is_refused_file_name(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return core::iequals(name, ".htkirvo");
}

core::Response refused_name_response() {
    core::Response r;
    r.status = 403;
    r.body = core::Body{std::string("403 Forbidden")};
    return r;
}

FileRequest FileRequest::from(const core::Request& request, GzipOffer gzip) {
    return FileRequest{request.method, ConditionalHeaders::from(request.headers), gzip};
}

core::Response file_answer(std::shared_ptr<const core::FileHandle> file, const struct stat& st,
                           std::string_view name_path, std::optional<std::uint64_t> chunk_size,
                           const FileRequest& request) {
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::time_t mtime = st.st_mtim.tv_sec;
    const std::time_t stated = stated_modification_time(mtime, core::http_clock_now());
    // The tag uses the file's real time, not the stated one: for a file dated in the future the
    // stated time follows the clock, and the tag would change every second.
    const std::string etag = make_etag(mtime, size);
    const std::string_view type = mime_for_path(name_path);
    // Whether the answer depends on Accept-Encoding, and whether this one goes out coded.
    const bool varies = request.gzip.site_compresses && gzip_encodes(type, size);
    const bool coded = varies && request.gzip.client_accepts;
    std::optional<std::string> coded_etag;
    if (coded) coded_etag = gzip_variant_etag(etag);
    // A view into one of the two strings above, which must both stay in place until the answer is
    // built.
    const std::string_view selected_etag = coded_etag ? std::string_view(*coded_etag) : std::string_view(etag);

    // The list is built here from nothing: each field is appended, none needs replacing.
    core::Response r;
    // Room for the common fields added on the way out too, so that the list is never moved.
    r.headers.reserve(12);
    auto validators = [&](std::string_view tag) {
        r.headers.append_copy("etag", tag);
        // A time an HTTP date cannot express (before 1970, after 9999) is left out.
        if (core::http_date_representable(stated)) r.headers.append("last-modified", core::format_http_date(stated));
    };
    auto vary = [&] {
        if (varies) r.headers.append("vary", "Accept-Encoding");
    };

    // Dates are compared with the stated time, the same value sent as last-modified, so a client
    // that returns it is judged by what it was told.
    switch (evaluate_preconditions(request.headers, request.method, selected_etag, stated)) {
        case Precondition::NotModified:
            r.status = 304;
            // The coded form is never served in ranges.
            if (!coded) r.headers.append("accept-ranges", "bytes");
            // The 304 carries the tag of the form this client would get, coded or identity, so its
            // stored copy is matched correctly.
            validators(selected_etag);
            vary();
            return r;
        case Precondition::Failed:
            r.status = 412;
            vary();
            return r;
        case Precondition::Proceed:
            break;
    }

    r.headers.append("accept-ranges", "bytes");
    // The identity tag is enough here, because a coded answer is made whole before If-Range is
    // looked at.
    const RangeDecision range = decide_range(request.headers, request.method, coded, etag, stated, size);
    if (range.kind == RangeDecision::Kind::Unsatisfiable) {
        r.status = 416;
        r.headers.append("content-range", fmt::format("bytes */{}", size));
        vary();
        return r;
    }
    // The identity tag: compression gives the coded answer its own on the way out.
    validators(etag);
    if (range.kind == RangeDecision::Kind::Part) {
        const ByteRange& part = range.range;
        r.status = 206;
        // Both ends are inclusive: bytes 900 to 999 of 1000 give "bytes 900-999/1000" and a
        // content-length of 100.
        r.headers.append("content-range", fmt::format("bytes {}-{}/{}", part.start, part.end, size));
        r.headers.append("content-length", core::number_text(part.length()));
        r.headers.append_copy("content-type", type);
        vary();
        r.body = file_body(std::move(file), part.start, part.length(), chunk_size);
        return r;
    }
    r.status = 200;
    r.headers.append("content-length", core::number_text(size));
    r.headers.append_copy("content-type", type);
    vary();
    r.body = file_body(std::move(file), 0, size, chunk_size);
    return r;
}

core::Result<core::Response> serve_file(const std::string& path, std::optional<std::uint64_t> chunk_size,
                                        const FileRequest& request) {
    if (is_refused_file_name(path)) return refused_name_response();
    // c_str() ends at the first NUL for open(), which would then open a shorter path than the one
    // checked.
    if (path.find('\0') != std::string::npos) return core::KirvoError::io_errno(ENOENT);
    int fd;
    do {
        // O_NONBLOCK keeps a FIFO from stalling the thread before the file type is known, and
        // O_NOCTTY keeps a terminal device from becoming the controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return core::KirvoError::io_errno(errno);
    // The handle takes over the descriptor before the checks below, so their early returns need no
    // close of their own.
    auto file = std::make_shared<const core::FileHandle>(fd);
    struct stat st {};
    // The status comes from the descriptor, not the path, so size and time belong to the opened
    // file even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return core::KirvoError::io_errno(errno);
    if (!S_ISREG(st.st_mode)) return core::KirvoError::io_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return file_answer(std::move(file), st, path, chunk_size, request);
}

}  // namespace kirvo::router
