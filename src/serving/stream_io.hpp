#pragma once
// Byte plumbing shared by the connections, over any stream type (plain TCP now, TLS later):
// the connection's read buffer, access to the TCP socket under the stream, and the byte
// stream handed to an upgrade.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/async.hpp"
#include "core/message.hpp"
#include "serving/connection_common.hpp"

namespace kirvo::serving {

// A stream whose bytes go straight to the TCP socket (so files can go out with sendfile).
template <class Stream>
inline constexpr bool is_plain_tcp_v = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

template <class Stream>
boost::asio::ip::tcp::socket& tcp_socket_of(Stream& s) {
    return boost::beast::get_lowest_layer(s);
}

// Unconsumed bytes [begin, end) of a growable buffer.
class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t initial = 16384) : cap_(initial), data_(new char[initial]) {}

    std::string_view view() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
    std::span<char> bytes() noexcept { return {data_.get() + begin_, end_ - begin_}; }
    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    void consume(std::size_t n) noexcept {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Makes at least `min_room` bytes free at the tail, compacting first and growing up to
    // `max_cap`; false when that is not possible.
    bool prepare(std::size_t min_room, std::size_t max_cap) {
        if (cap_ - end_ >= min_room) return true;
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            if (cap_ - end_ >= min_room) return true;
        }
        std::size_t want = end_ + min_room;
        if (want > max_cap) return false;
        std::size_t next = cap_;
        while (next < want) next *= 2;
        if (next > max_cap) next = max_cap;
        std::unique_ptr<char[]> grown(new char[next]);
        std::memcpy(grown.get(), data_.get(), end_);
        data_ = std::move(grown);
        cap_ = next;
        return true;
    }
    // An empty buffer grown past `cap` (by an upload, say) goes back to `cap` bytes, so that an
    // idle connection holds no more than that.
    void shrink_when_empty(std::size_t cap) {
        if (begin_ != end_ || cap_ <= cap) return;
        data_.reset(new char[cap]);
        cap_ = cap;
        begin_ = end_ = 0;
    }
    boost::asio::mutable_buffer tail() noexcept { return {data_.get() + end_, cap_ - end_}; }
    void commit(std::size_t n) noexcept { end_ += n; }
    std::string take_all() {
        std::string s(view());
        begin_ = end_ = 0;
        return s;
    }
    void append(std::string_view bytes) {
        prepare(bytes.size(), SIZE_MAX);
        std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
        end_ += bytes.size();
    }

private:
    std::size_t cap_;
    std::unique_ptr<char[]> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The client's connection after a 101 answer.
template <class Stream>
class StreamByteStream final : public core::ByteStream {
public:
    explicit StreamByteStream(Stream s) : stream_(std::move(s)) {}

    boost::asio::awaitable<core::Result<std::size_t>> read_some(std::span<char> buf) override {
        auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buf.data(), buf.size()), core::use_nothrow);
        if (ec == boost::asio::error::eof) co_return std::size_t{0};
        if (ec) co_return core::KirvoError::io_errno(ec.value());
        co_return n;
    }
    boost::asio::awaitable<core::Status> write_all(std::span<const char> buf) override {
        auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(buf.data(), buf.size()),
                                                         core::use_nothrow);
        (void)n;
        if (ec) co_return core::KirvoError::io_errno(ec.value());
        co_return core::Status{};
    }
    boost::asio::awaitable<core::Status> shutdown_write() override {
        boost::system::error_code ec;
        tcp_socket_of(stream_).shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) co_return core::KirvoError::io_errno(ec.value());
        co_return core::Status{};
    }
    void close() override {
        boost::system::error_code ec;
        tcp_socket_of(stream_).close(ec);
    }

private:
    Stream stream_;
};

}  // namespace kirvo::serving
