#pragma once
// HTTP/1.x towards a backend: one exchange on one connection. The request head goes out, the
// body (if any) is written by a task of its own while the response head is read, and the
// response body streams from the connection as the caller pulls it. A connection goes back to
// its pool only after a complete exchange; one whose exchange was abandoned, cut short or
// timed out is closed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/message.hpp"
#include "proxy/transport.hpp"

namespace kirvo::router {

// A backend answer as a client hands it over: the response, and for a 101 the backend's raw
// connection (with the bytes it sent behind its head).
struct ClientResponse {
    core::Response response;
    std::unique_ptr<core::ByteStream> upgraded;
};

// Bytes read from a backend and not yet parsed. Room for a read is handed out without being
// cleared first (a string's resize would zero 16 KiB per read).
class ReadBuffer {
public:
    std::string_view unread() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t n) noexcept {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // At least `want` bytes of room behind the unread ones.
    std::span<char> room(std::size_t want);
    void commit(std::size_t n) noexcept { end_ += n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class H1Connection : public std::enable_shared_from_this<H1Connection> {
public:
    explicit H1Connection(Transport t) : transport_(std::move(t)) {}
    ~H1Connection() { transport_.close(); }

    Transport& transport() noexcept { return transport_; }
    bool reused() const noexcept { return reused_; }
    void mark_reused() noexcept { reused_ = true; }
    // Ends the connection for good: the socket closes and a running body writer stops.
    void abort() noexcept;

    // The state of the exchange in progress, shared by its steps, its body and its writer.
    Transport transport_;
    ReadBuffer in_;
    std::string head_out_;  // the request head being sent; its room serves the next exchange
    bool reused_ = false;
    bool broken_ = false;
    // The request body writer.
    bool writer_running_ = false;
    bool writer_failed_ = false;
    std::optional<core::KirvoError> source_error_;  // the request body itself failed
    boost::asio::cancellation_signal writer_cancel_;
    // The send limit of the exchange in progress: when it passes, whether it still counts, and
    // whether it passed and closed the connection. One timer per connection watches it; an
    // exchange only moves the time unless the timer would wake too late, so a pooled
    // connection arms no timer per request. `deadline_wait_` tells the current wait from one
    // that was replaced.
    std::chrono::steady_clock::time_point deadline_at_{};
    bool deadline_armed_ = false;
    bool deadline_passed_ = false;
    std::optional<boost::asio::steady_timer> deadline_timer_;
    std::chrono::steady_clock::time_point deadline_timer_at_{};
    bool deadline_timer_waiting_ = false;
    std::uint64_t deadline_wait_ = 0;
};

class H1IdlePool;

// Where a connection whose exchange ended cleanly and that may serve another goes: back to
// the idle pool of its origin while that pool lives. An empty one closes the connection.
// (Copies share the key and only count references: no allocation per exchange.)
struct ReuseFn {
    std::weak_ptr<H1IdlePool> pool;
    std::shared_ptr<const std::string> origin_key;

    explicit operator bool() const noexcept { return origin_key != nullptr; }
    void operator()(std::shared_ptr<H1Connection> conn) const;  // in idle_pool.cpp
};

struct H1ExchangeResult {
    core::Result<ClientResponse> result = core::KirvoError::http_engine("http1", "not sent");
    // The connection was found closed before any of the request was written, or (with
    // `replay_if_stale`, on a reused connection) it ended before any byte of the answer; the
    // request is untouched and may go out on another connection.
    bool retry = false;
};

// Sends `req` (its target an absolute URI of `origin`) and reads the response head. The
// request's body is taken unless the result asks for a retry.
boost::asio::awaitable<H1ExchangeResult> http1_exchange(std::shared_ptr<H1Connection> conn, core::Request& req,
                                                        const Origin& origin, ReuseFn reuse,
                                                        bool replay_if_stale = false);

// `stream` is the body of an HTTP/1.x answer whose remaining bytes were all read from the
// connection with its head: reading it to the end never waits for the backend.
bool body_already_received(const core::BodyStream& stream) noexcept;

// The request head as sent, written over `head`: request line (origin form), the request's
// fields, a Host field from the origin when the request has none, and the body framing
// (content-length or chunked). An error when the body cannot be framed.
core::Status http1_request_head(const core::Request& req, const Origin& origin, bool& chunked,
                                std::optional<std::uint64_t>& length, std::string& head);

}  // namespace kirvo::router
