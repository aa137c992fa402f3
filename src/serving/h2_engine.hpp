#pragma once
// The HTTP/2 side of one connection: the nghttp2 session, its streams and their handler tasks.
// Only the connection's loop calls into it (and so into nghttp2); stream handlers complete into
// their stream's slot and wake the loop through `wake`.

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/message.hpp"
#include "serving/connection_common.hpp"
#include "serving/timers.hpp"

namespace kirvo::serving {

// The HTTP/2 settings that are fixed rather than configured.
inline constexpr std::uint32_t kH2InitialWindow = 65535;
inline constexpr std::uint32_t kH2MaxFrameSize = 16384;
inline constexpr std::uint32_t kH2MaxHeaderListSize = 16777216;
inline constexpr std::size_t kH2MaxSendBufferPerStream = 409600;
inline constexpr std::uint64_t kH2MaxLocalErrorResets = 1024;
inline constexpr std::uint32_t kH2MaxAdaptiveWindow = 16777216;

// About how many bytes one write carries. A DATA frame goes whole into a write, so a write ends
// at most one frame past this.
inline constexpr std::size_t kH2WriteBytes = 1048576;

// The bytes of one write. It grows without clearing what is about to be written over, so that
// a DATA frame's body goes from the answer's bytes or the file straight into it. Its block comes
// from a per-thread pool and goes back there when released, so that a connection with nothing
// to send holds none (it used to keep the block of its largest write for life).
class H2Output {
public:
    H2Output() = default;
    H2Output(const H2Output&) = delete;
    H2Output& operator=(const H2Output&) = delete;
    ~H2Output() { release(); }

    // `n` bytes at the end to be filled by the caller.
    char* extend(std::size_t n);
    void append(const void* p, std::size_t n);
    // Drops what was added past `size`.
    void truncate(std::size_t size) noexcept { size_ = size < size_ ? size : size_; }
    void clear() noexcept { size_ = 0; }
    // Empties it and gives its block back.
    void release() noexcept;
    const char* data() const noexcept { return buf_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return cap_; }

private:
    std::unique_ptr<char[]> buf_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// The block a connection reads into. A connection waiting idle gives its block back (to the
// thread's spares, as many kept as its connections needed lately) and takes one when bytes
// arrive.
inline constexpr std::size_t kH2ReadBlock = 65536;
std::unique_ptr<char[]> take_h2_read_block();
void give_h2_read_block(std::unique_ptr<char[]> block) noexcept;

// What an idle HTTP/2 connection keeps of its session while it is parked: enough to build a
// session again that stands where the old one stood, without a byte to the client. A session is
// idle with no stream open, no frame half-read, nothing to write, its SETTINGS acknowledged, no
// PING of its own unanswered and our compression table empty (our encoder keeps none). The
// client's compression table is kept as the header block that fills it again.
struct H2IdleState {
    // The client's SETTINGS as received (the last value of each known identifier), `set`
    // telling by bit which identifiers it sent.
    static constexpr std::size_t kKnownSettings = 10;
    std::array<std::uint32_t, kKnownSettings> client_settings{};
    std::uint16_t client_settings_set = 0;
    // The highest stream id the client used (0: none yet).
    std::int32_t last_client_stream = 0;
    // What the client lets us send on the connection.
    std::int32_t send_window = 0;
    // Our stream and connection receive window, as the adaptive flow control grew it.
    std::uint32_t window = 0;
    std::uint64_t requests = 0;
    std::uint64_t pending_resets = 0;
    std::uint64_t local_resets = 0;
    // When bytes last came: the next keep-alive PING is due one interval after.
    Clock::time_point last_read{};
    // The entries of the decoder's table, oldest first, as literal fields with incremental
    // indexing (empty: an empty table).
    std::string decoder_table;
};

class H2Engine {
public:
    // `wake` makes the loop run again; `abort` stops the connection's I/O at once (a write to a
    // client that no longer reads must not outlive the keep-alive timeout); `sent` tells how far
    // the client has taken what was written (a count that grows while data leaves the socket;
    // empty: not known).
    H2Engine(boost::asio::any_io_executor ex, std::shared_ptr<const ServiceContext> ctx, core::ConnInfo base,
             std::function<void()> wake, std::function<void()> abort,
             std::function<std::optional<std::uint64_t>()> sent = {});
    ~H2Engine();
    H2Engine(const H2Engine&) = delete;
    H2Engine& operator=(const H2Engine&) = delete;

    // Creates the session and queues our SETTINGS; or, given what a parked connection kept of
    // its session, builds a session in that state (nothing is queued then).
    core::Status start(const H2IdleState* parked = nullptr);
    // What to keep of the session to park the connection, when it is idle (see `H2IdleState`).
    std::optional<H2IdleState> idle_state() const;
    // The connection's facts.
    const core::ConnInfo& conn_info() const;
    // Frees the session of a connection that is over (its last bytes written).
    void drop_session();
    // Feeds received bytes; starts handler tasks for the requests they complete (each runs
    // until it first waits, so an answer that needs no waiting is ready when this returns). An
    // error ends the connection once what is queued has been written.
    core::Status receive(std::string_view data);
    // Applies what stream tasks left in their slots: responses, resumed bodies, returned credit.
    void service();
    // Appends what the session wants to send until `out` holds `max` bytes or more (a frame is
    // never split, so it may end up to one frame past `max`).
    core::Status produce(H2Output& out, std::size_t max);
    bool wants_read() const;
    // Nothing more to read or write: the connection is over.
    bool done() const;
    // A fatal condition (keep-alive timeout) that ends the connection at once.
    const std::optional<core::KirvoError>& fatal() const;
    // The error the session ended with (a protocol error on either side), if any.
    const std::optional<core::KirvoError>& failure() const;
    std::size_t open_streams() const;
    // Requests received on the connection (parked or not).
    std::uint64_t requests_served() const;
    // Whether a GOAWAY frame of ours has been handed out to be written.
    bool goaway_sent() const;
    // Start of a drain: GOAWAY, then the open streams finish.
    void on_drain();
    // Ends every stream task.
    void shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kirvo::serving
