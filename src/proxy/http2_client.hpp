#pragma once
// HTTP/2 towards a backend: one nghttp2 client session per connection, driven by the
// connection's own tasks on its runtime thread (a reader feeding the session, a writer
// flushing what it queues, a pinger). Requests submit their stream and wait for its head;
// request bodies are pulled as the peer's window allows (deferred data), response bodies are
// credited back to the peer only as the caller takes them, and a body dropped before its end
// resets its stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/message.hpp"
#include "proxy/http1_client.hpp"
#include "proxy/transport.hpp"
#include "proxy/wakeup.hpp"

struct nghttp2_session;

namespace kirvo::router {

struct H2Settings {
    std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(15);
    std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration idle_time = std::chrono::seconds(300);
    std::uint32_t initial_window = 65535;
    std::uint32_t max_window = 16u << 20;  // the adaptive window grows up to this
};

class H2Connection;

// Sends request headers and bodies in HTTP/2 form: pseudo-headers from the target and the
// `host` field (else the origin), the connection-specific fields dropped, `te` only as
// "trailers".
std::vector<std::pair<std::string, std::string>> h2_request_fields(const core::Request& req, const Origin& origin);

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    // Starts the session's tasks on the current executor. `close_when_idle`: the connection ends
    // once its streams are done (no pooling).
    static boost::asio::awaitable<core::Result<std::shared_ptr<H2Connection>>> start(Transport t, H2Settings settings,
                                                                                     bool close_when_idle);
    ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // Sends one request and waits for its response head. Cancelling the wait resets the stream
    // and retires the connection (no new streams; it ends with its last stream). A request
    // without body whose stream the backend refused (RST_STREAM REFUSED_STREAM, or above the
    // last stream of its GOAWAY), or whose connection ended, before any frame of the answer is
    // handed back through `unanswered`, whole, to be sent elsewhere.
    boost::asio::awaitable<core::Result<ClientResponse>> send(core::Request req, const Origin& origin,
                                                              std::optional<core::Request>* unanswered = nullptr);

    // Open for new streams: alive, not retired, no GOAWAY from the peer, below the peer's limit.
    bool accepts_streams() const noexcept;
    bool alive() const noexcept { return !dead_; }
    std::size_t open_streams() const noexcept { return streams_.size(); }
    // Stops taking new streams; the connection ends after the open ones.
    void retire();
    // How the connection ended: nothing while it runs or after a clean end.
    const std::optional<core::KirvoError>& end_error() const noexcept { return end_error_; }
    // Called once when the connection ends, with its error (none for a clean end).
    void on_end(std::function<void(const std::optional<core::KirvoError>&)> fn) { on_end_ = std::move(fn); }
    std::uint64_t pings_acked() const noexcept { return pings_acked_; }

    struct Stream;

private:
    friend struct H2Callbacks;
    friend class H2ResponseBody;
    explicit H2Connection(Transport t, H2Settings settings, bool close_when_idle);

    boost::asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self);
    boost::asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
    boost::asio::awaitable<void> ping_loop(std::shared_ptr<H2Connection> self);
    boost::asio::awaitable<void> pump_body(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> s);
    void fail(core::KirvoError e);
    void finish_if_done();
    void end_cleanly();
    void report_end();
    void kick();
    void reset_stream(Stream& s, std::uint32_t code);
    void consume(Stream& s, std::size_t n);
    void on_bdp_sample(std::size_t bytes);

    Transport transport_;
    H2Settings settings_;
    bool close_when_idle_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    Wakeup wake_;       // the writer: something to send
    std::unique_ptr<boost::asio::steady_timer> ping_timer_;
    bool dead_ = false;
    bool retired_ = false;
    bool goaway_ = false;
    bool terminating_ = false;
    std::optional<core::KirvoError> end_error_;
    std::function<void(const std::optional<core::KirvoError>&)> on_end_;
    bool ended_reported_ = false;
    std::chrono::steady_clock::time_point last_active_;
    // Keep-alive ping.
    bool ping_outstanding_ = false;
    std::chrono::steady_clock::time_point ping_sent_;
    std::uint64_t pings_acked_ = 0;
    // Adaptive window: bytes received while a sampling ping is out.
    bool bdp_outstanding_ = false;
    std::size_t bdp_bytes_ = 0;
    std::uint32_t window_;
};

// The HTTP/2 connections of one client on one runtime thread, by origin.
class H2Pool {
public:
    // A pooled connection that takes another stream, or null.
    std::shared_ptr<H2Connection> find(const std::string& origin);
    void add(const std::string& origin, std::shared_ptr<H2Connection> conn);
    std::size_t count(const std::string& origin);

private:
    std::unordered_map<std::string, std::vector<std::shared_ptr<H2Connection>>> conns_;
};

}  // namespace kirvo::router
