/*
 * Deflates data into gzip form, either in one go or as a body stream that pulls its input on
 * demand. In the stream, next() asks next_slice() for input, feeds it to the encoder and repeats
 * until there is output to hand on. Queued chunks are used up before the inner stream is read. The
 * encoder's zlib state carries over from one call to the next, so slices must be written in order,
 * with finish() last and once.
 */
#include "router/gzip_stream.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

namespace kirvo::router {

namespace {

// Input without output after which a step flushes.
constexpr std::size_t FLUSH_AFTER = 1024 * 1024;

core::KirvoError zlib_error(std::string_view what, int rc) {
    return core::KirvoError::io(core::IoError::custom(EIO, std::string("gzip ") + std::string(what) +
                                                                " failed (zlib error " + std::to_string(rc) + ")"));
}

}  // namespace

core::Result<std::unique_ptr<GzipEncoder>> GzipEncoder::create(std::uint32_t level) {
    std::unique_ptr<GzipEncoder> enc(new GzipEncoder());
    // make_unique zeroes the struct, and null allocator fields tell zlib to use its own allocation
    // functions.
    auto zs = std::make_unique<z_stream>();
    // The clamp comes before the cast: a level of 4294967295 would otherwise turn into -1, which
    // zlib reads as its default level.
    const int lvl = static_cast<int>(std::min<std::uint32_t>(level, 9));
    // windowBits 15 + 16: gzip wrapper instead of zlib's own.
    int rc = deflateInit2(zs.get(), lvl, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return zlib_error("init", rc);
    // Handed over only after a successful init, so the destructor does not call deflateEnd on a
    // state that was not set up. The move keeps the struct's address, which zlib's internal state
    // points back to.
    enc->zs_ = std::move(zs);
    return enc;
}

GzipEncoder::~GzipEncoder() {
    if (zs_) deflateEnd(zs_.get());
}

core::Status GzipEncoder::run(std::string_view input, int flush, std::string& out) {
    z_stream& zs = *zs_;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    // Output space added per round: a full 64 KiB slice gets 65536 / 2 + 1024 = 33792 bytes, and
    // inputs up to 30720 bytes, including the empty one of finish(), get the 16384 minimum.
    const std::size_t room = std::max<std::size_t>(16 * 1024, input.size() / 2 + 1024);
    for (;;) {
        const std::size_t old = out.size();
        out.resize(old + room);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        zs.avail_out = static_cast<uInt>(room);
        int rc = deflate(&zs, flush);
        // Cut back to the bytes really written before any return, so that even on an error the
        // caller's string holds no padding.
        out.resize(old + room - zs.avail_out);
        if (rc == Z_STREAM_ERROR) return zlib_error("deflate", rc);
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return {};
            // Until the stream end is reached, Z_OK and Z_BUF_ERROR only mean that more output
            // room is needed, so another round follows.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return zlib_error("deflate", rc);
            continue;
        }
        // All input taken and room left over: zlib holds nothing more it is ready to release.
        if (zs.avail_in == 0 && zs.avail_out != 0) return {};
    }
}

core::Status GzipEncoder::write(std::string_view input, bool sync, std::string& out) {
    return run(input, sync ? Z_SYNC_FLUSH : Z_NO_FLUSH, out);
}

core::Status GzipEncoder::finish(std::string& out) { return run({}, Z_FINISH, out); }

core::Result<std::string> gzip_bytes(std::string_view data, std::uint32_t level) {
    KIRVO_TRY(auto enc, GzipEncoder::create(level));
    std::string out;
    out.reserve(data.size() / 3 + 64);
    KIRVO_TRY_VOID(enc->write(data, false, out));
    KIRVO_TRY_VOID(enc->finish(out));
    return out;
}

core::Status read_file_slice(const core::FileRange& range, std::uint64_t offset, std::size_t max, std::string& buf) {
    // The offset must not exceed the range's length, or the unsigned subtraction wraps and the
    // read is no longer bounded by the range.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, range.length - offset));
    buf.resize(n);
    const int err = core::read_file_at(*range.file, buf.data(), n, range.offset + offset);
    // A positive result is an errno value, a negative one means the file ended before all
    // requested bytes were read.
    if (err > 0) return core::KirvoError::io_errno(err);
    if (err < 0) return core::KirvoError::io(core::IoError::custom(EIO, "file ended early"));
    return {};
}

GzipBodyStream::GzipBodyStream(std::unique_ptr<GzipEncoder> encoder, std::deque<core::BodyChunk> pending,
                               std::shared_ptr<core::BodyStream> inner)
    : encoder_(std::move(encoder)), pending_(std::move(pending)), inner_(std::move(inner)) {}

// The slice is a view into current_ or file_buf_, so it is valid only until the next call, which
// may replace either of them. Empty chunks are skipped by the loop and do not end the input.
boost::asio::awaitable<core::Result<bool>> GzipBodyStream::next_slice(std::string_view& slice) {
    for (;;) {
        if (current_ && current_offset_ < current_->size()) break;
        current_.reset();
        current_offset_ = 0;
        if (!pending_.empty()) {
            current_ = std::move(pending_.front());
            pending_.pop_front();
            continue;
        }
        if (!inner_) co_return false;
        auto r = co_await inner_->next();
        if (!r.ok()) co_return std::move(r).error();
        if (!r.value()) co_return false;
        current_ = std::move(*r.value());
    }
    const std::uint64_t left = current_->size() - current_offset_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, GZIP_SLICE));
    if (const std::string* bytes = current_->bytes()) {
        slice = std::string_view(*bytes).substr(static_cast<std::size_t>(current_offset_), n);
    } else {
        auto st = read_file_slice(*current_->file(), current_offset_, n, file_buf_);
        if (!st.ok()) co_return std::move(st).error();
        slice = file_buf_;
    }
    // Advanced before the slice is deflated, which lets next() compare it with the chunk's size to
    // recognise the last slice.
    current_offset_ += n;
    co_return true;
}

boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> GzipBodyStream::next() {
    using Out = std::optional<core::BodyChunk>;
    // Both outcomes are sticky: a failure is repeated on later calls, and after the end the result
    // stays empty. The encoder no longer exists once done_ is set, so this test must precede its
    // use.
    if (failed_) co_return *failed_;
    if (done_) co_return Out{};
    std::string out;
    // Counts input within this call only. Sixteen full slices (16 * 65536 = 1048576) without
    // output reach FLUSH_AFTER and force a flush.
    std::size_t fed = 0;
    for (;;) {
        std::string_view slice;
        auto more = co_await next_slice(slice);
        if (!more.ok()) {
            failed_ = more.error();
            co_return std::move(more).error();
        }
        core::Status st;
        if (!more.value()) {
            st = encoder_->finish(out);
            if (st.ok()) {
                done_ = true;
                encoder_.reset();
                co_return Out{core::BodyChunk{std::move(out)}};
            }
        } else {
            fed += slice.size();
            // A streamed source (events, long polling) is flushed at the end of each of its
            // chunks: the client gets each piece when the source sends it, not when 1 MiB or
            // the end has come.
            const bool chunk_done = current_offset_ == current_->size();
            st = encoder_->write(slice, fed >= FLUSH_AFTER || (inner_ && chunk_done), out);
        }
        if (!st.ok()) {
            failed_ = st.error();
            co_return std::move(st).error();
        }
        if (!out.empty()) co_return Out{core::BodyChunk{std::move(out)}};
    }
}

}  // namespace kirvo::router
