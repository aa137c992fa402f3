#pragma once
// One connection to a FastCGI server over TCP, a Unix socket or a Linux abstract socket, with
// the reads and writes the exchange needs. Owned by one exchange and closed with it, unless the
// exchange gives its socket back to be kept.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "php_fpm/records.hpp"

namespace kirvo::php_fpm {

// The time `limit` after `now`; the end of time when that lies past it.
std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds limit,
                                                  std::chrono::steady_clock::time_point now);
inline std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds limit) {
    return deadline_in(limit, std::chrono::steady_clock::now());
}

// Gives a read buffer of the standard size back to its thread's spare slot instead of freeing
// it: without a kept connection every exchange needs one, and 64 KiB is too large for the
// small-block lists.
struct ReadBufferRelease {
    std::size_t size = 0;
    void operator()(char* p) const noexcept;
};

class StepDeadlines;

class FastCgiStream {
public:
    explicit FastCgiStream(const boost::asio::any_io_executor& ex);
    // Over a connection already made.
    explicit FastCgiStream(boost::asio::generic::stream_protocol::socket s);
    FastCgiStream(FastCgiStream&& other) noexcept;
    FastCgiStream& operator=(FastCgiStream&&) = delete;
    ~FastCgiStream();

    // Writes every byte of `buffers` (one gathered write where the kernel takes it all) within
    // `timeout`, else Php "php-fpm send timeout".
    boost::asio::awaitable<core::Status> write_all(std::vector<boost::asio::const_buffer> buffers,
                                                   std::chrono::milliseconds timeout);
    // One gathered write of `buffers` that does not wait: `sent` is how many bytes the kernel
    // took (at most 64 buffers are tried; with more, none). An error fails the write. A request's
    // records usually fit the socket's buffer at once, and then need no coroutine of
    // `write_all`'s, nor a turn of the event loop or a time limit.
    core::Status send_now(std::span<const boost::asio::const_buffer> buffers, std::size_t& sent);
    // Writes what `send_now` left of `buffers` (`sent` bytes of them went) as `write_all` does.
    boost::asio::awaitable<core::Status> write_rest(std::span<const boost::asio::const_buffer> buffers,
                                                    std::size_t sent, std::chrono::milliseconds timeout);

    // How far `read_until` reads.
    enum class ReadGoal : std::uint8_t {
        Complete,    // to END_REQUEST
        HeadDone,    // until the collector has the header block, or to END_REQUEST
        OneRecord,   // one record (none once the response is complete)
    };

    // Reads records into `out` as far as `goal` says, all by `deadline`, else Php
    // "php-fpm read timeout" (`timed_out()` then says so). The end of the connection before
    // END_REQUEST is Php "fastcgi response ended before END_REQUEST", a record of another
    // version Php "unsupported fastcgi record version {n}"; other read failures are the
    // connection's Io error.
    boost::asio::awaitable<core::Status> read_until(ResponseCollector& out,
                                                    std::chrono::steady_clock::time_point deadline, ReadGoal goal);
    // What `read_until` does as far as the records already received go, without waiting (and
    // without a coroutine): true when that met `goal` or failed, as `st` says.
    bool read_received(ResponseCollector& out, ReadGoal goal, core::Status& st);
    // Reads to END_REQUEST.
    boost::asio::awaitable<core::Status> read_response(ResponseCollector& out,
                                                       std::chrono::steady_clock::time_point deadline) {
        return read_until(out, deadline, ReadGoal::Complete);
    }
    boost::asio::awaitable<core::Status> read_response(ResponseCollector& out, std::chrono::milliseconds timeout) {
        return read_until(out, deadline_in(timeout), ReadGoal::Complete);
    }

    // Waits until the answer has begun (a byte of it is read) or the connection has ended,
    // by `deadline`: a kept connection that the server closed meanwhile fails here, before
    // anything of the answer is taken.
    boost::asio::awaitable<core::Status> await_answer(std::chrono::steady_clock::time_point deadline);

    // Whether the last step ended because its time ran out.
    bool timed_out() const noexcept;
    // Whether any byte came from the server on this stream.
    bool received_any() const noexcept { return received_any_; }
    // Whether the connection may serve another request: open, and every byte read from it
    // taken (the caller knows the answer ended with END_REQUEST).
    bool reusable() const noexcept { return sock_.is_open() && pos_ == end_; }
    // The socket, for keeping; the stream holds no connection afterwards.
    boost::asio::generic::stream_protocol::socket release_socket();

    // Connects to `ep` by `deadline`; a connection already open is closed first. Past the
    // deadline `timed_out()` is true. With `confirm_by_first_write`, a TCP connection still
    // being made when `connect` returns (to a local server it is almost always made by then)
    // is taken as it is: the first write tells, and reports the connection's failure as the
    // connection's own error; a first write that cannot go yet waits for the connection under
    // this deadline, as here.
    boost::asio::awaitable<core::Status> connect(const boost::asio::generic::stream_protocol::endpoint& ep,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 bool confirm_by_first_write = false);

private:
    friend class StepDeadlines;
    struct Limit;

    // A step's time limit armed only once a read must wait.
    struct LazyLimit {
        std::chrono::steady_clock::time_point deadline;
        bool armed = false;
    };
    // Takes the whole records the buffer holds into `out` as far as `goal` says (`taken`: records
    // taken so far by this read). True when the goal is met or a record failed (`st`); else
    // `need` bytes from `pos_` make the next record whole.
    bool take_records(ResponseCollector& out, ReadGoal goal, std::size_t& taken, std::size_t& need, core::Status& st);
    // Makes `n` bytes available from `pos_`; false at the end of the connection. With `lazy`,
    // its limit is armed before the first read that waits.
    boost::asio::awaitable<core::Result<bool>> fill(std::size_t n, LazyLimit* lazy = nullptr);
    // Starts a step that must end by `deadline`: past it the connection's pending operation is
    // cancelled (it then fails) and `timed_out()` is true. The event loop's one look over its
    // streams' steps serves every step, so a step costs no timer of its own.
    void limit_step(std::chrono::steady_clock::time_point deadline);
    // Ends the step's time limit.
    void end_step() noexcept;
    // Waits until the connection being made is made or has failed, by `deadline`.
    boost::asio::awaitable<core::Status> wait_connected(std::chrono::steady_clock::time_point deadline);

    boost::asio::generic::stream_protocol::socket sock_;
    // Apart from the stream, so that it stays where the event loop's list of steps finds it
    // when the stream moves.
    std::unique_ptr<Limit> limit_;
    // Left uninitialised: zeroing 64 KiB per exchange cost more than the rest of the read path.
    std::unique_ptr<char[], ReadBufferRelease> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool received_any_ = false;
    // A connection taken before it was known made (`confirm_by_first_write`), and its deadline.
    bool connect_pending_ = false;
    std::chrono::steady_clock::time_point connect_deadline_{};
};

// Where to connect: "unix:" and a path (a first byte NUL names an abstract socket), or a host
// and port.
struct FastcgiTarget {
    bool unix_socket = false;
    std::string path_or_address;
    // The name kept connections are filed under.
    std::string key() const { return (unix_socket ? "unix:" : "tcp:") + path_or_address; }
};

// Connects within `timeout` (name resolution included), else Php "php-fpm connect timeout".
// A TCP name is resolved (on `pool` when given, so that no lookup holds up the event loop) and
// each address tried in turn; when all fail the last error is returned as Io, a name without
// addresses as Io "could not resolve to any address".
boost::asio::awaitable<core::Result<FastCgiStream>> connect_fastcgi(const FastcgiTarget& target,
                                                                    std::chrono::milliseconds timeout,
                                                                    boost::asio::thread_pool* pool = nullptr);

}  // namespace kirvo::php_fpm
