#pragma once
// Shared by the compression tests: running a coroutine to completion, draining bodies and
// inflating gzip output with zlib.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>
#include <string>

#include "core/body.hpp"
#include "core/message.hpp"

namespace kirvo::router::testing {

namespace asio = boost::asio;

template <class T>
T run_coro(asio::awaitable<T> aw) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
    ctx.run();
    return fut.get();
}

// Inflates a gzip stream piece by piece.
class Inflater {
public:
    Inflater() { ok_ = inflateInit2(&zs_, 31) == Z_OK; }
    ~Inflater() { inflateEnd(&zs_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Appends the output of `in` to `out`; false on a corrupt stream.
    bool feed(std::string_view in, std::string& out) {
        if (!ok_) return false;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs_.avail_in = static_cast<uInt>(in.size());
        char buf[65536];
        do {
            zs_.next_out = reinterpret_cast<Bytef*>(buf);
            zs_.avail_out = sizeof buf;
            int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) ended_ = true;
            else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs_.avail_in == 0)) return ok_ = false;
            out.append(buf, sizeof buf - zs_.avail_out);
        } while (zs_.avail_in > 0 && !ended_);
        return zs_.avail_in == 0;
    }
    bool ended() const { return ended_; }

private:
    z_stream zs_{};
    bool ok_ = false;
    bool ended_ = false;
};

inline std::string gunzip(std::string_view data) {
    Inflater inf;
    std::string out;
    EXPECT_TRUE(inf.feed(data, out));
    EXPECT_TRUE(inf.ended());
    return out;
}

// The bytes of a body: bytes as they are, files read, streams drained (an error fails the test).
inline asio::awaitable<core::Result<std::string>> drain(core::Body& body) {
    if (const auto* b = body.bytes()) co_return *b;
    if (const auto* f = body.file()) {
        std::string out(f->length, '\0');
        if (::pread(f->file->fd(), out.data(), out.size(), static_cast<off_t>(f->offset)) !=
            static_cast<ssize_t>(out.size()))
            co_return core::KirvoError::io_errno(EIO);
        co_return out;
    }
    if (const auto* st = body.stream(); st && *st) co_return co_await core::read_body_to_string(**st, UINT64_MAX);
    co_return std::string();
}

// Yields the given chunks in order, then the error when one is set; counts the pulls.
class ScriptedStream : public core::BodyStream {
public:
    explicit ScriptedStream(std::deque<core::BodyChunk> chunks, std::optional<core::KirvoError> error = std::nullopt)
        : chunks_(std::move(chunks)), error_(std::move(error)) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        ++pulls;
        if (chunks_.empty()) {
            if (error_) co_return *error_;
            co_return std::optional<core::BodyChunk>{};
        }
        core::BodyChunk c = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::optional<core::BodyChunk>{std::move(c)};
    }
    int pulls = 0;

private:
    std::deque<core::BodyChunk> chunks_;
    std::optional<core::KirvoError> error_;
};

inline core::BodyChunk bytes_chunk(std::string s) { return core::BodyChunk{std::move(s)}; }

}  // namespace kirvo::router::testing
