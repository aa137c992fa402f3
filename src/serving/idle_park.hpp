#pragma once
// Keep-alive connections parked between requests. A parked connection holds no read buffer, no
// coroutine frame and no wait of its own: only its socket and a few facts. Each event loop has
// one `IdleParking` service that watches the parked sockets for readability in a set of its own
// (one wait on the event loop for all of them), keeps their keep-alive deadlines with a single
// timer and closes them when their service group drains.
//
// Parking is lazy, so that a busy connection pays nothing for it: a connection waits for its
// next request in its own task, and a sweep once a period asks those that have waited through a
// whole period to park (it cancels their read; the task parks the connection and ends). A
// connection only marks the sweep's period when its wait begins.
//
// The parked connections of one service context are kept in the order of their deadlines: a
// list per context, earliest first, and the timer waits for the earliest head.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/pooled_alloc.hpp"
#include "serving/notifier.hpp"
#include "serving/timers.hpp"

namespace kirvo::serving {

struct ServiceContext;
class IdleParking;
struct ParkingGroup;

// One parked connection, owned by the parking while it is parked. Readability of its socket (a
// request, or the client's end) hands it to `woken`; its keep-alive deadline or the end of the
// event loop frees it, which closes it (unless it `wakes_at_end`: its deadline and its group's
// drain then wake it as readability does). A drain of its service group brings its deadline to the
// drain's last-request deadline at the latest: a request the client sends until then still
// wakes it (and is answered, closing the connection); at the deadline the connection is closed
// lingering: its sending side is shut, and what the client still sends is read and dropped
// for a short while, so that its end is a clean one and never a reset of a request it sent. The
// parking keeps the service context for all the connections of a group, so that a record need
// not.
class ParkedConnection {
public:
    ParkedConnection() = default;
    ParkedConnection(const ParkedConnection&) = delete;
    ParkedConnection& operator=(const ParkedConnection&) = delete;
    virtual ~ParkedConnection();

    // Takes the connection out of the parking (no-op when it is not parked).
    void unpark() noexcept;

    // A parked connection outlives the request before it by far: its record is long-lived.
    static void* operator new(std::size_t n) { return core::pooled::new_long_lived(n); }
    static void operator delete(void* p) noexcept { ::operator delete(p); }

protected:
    // The socket became readable (or, for a connection that `wakes_at_end`, its wait ended): the
    // connection has left the parking, and `self` (this record) is the caller's to take over; the
    // record is freed with it. `ctx` is the service context it was parked with, `ex` its event
    // loop.
    virtual void woken(std::unique_ptr<ParkedConnection> self, std::shared_ptr<const ServiceContext> ctx,
                       const boost::asio::any_io_executor& ex) = 0;
    // Whether the end of its wait (its deadline, or the drain of its group) wakes the connection
    // instead of closing it: one that has something to tell its client first (an HTTP/2
    // connection its keep-alive PING, or its GOAWAY).
    virtual bool wakes_at_end() const noexcept { return false; }

private:
    friend class IdleParking;
    ParkingGroup* group_ = nullptr;
    ParkedConnection* prev_ = nullptr;
    ParkedConnection* next_ = nullptr;
    Clock::time_point deadline_{};
    int fd_ = -1;  // in the parking's readiness set while parked
    bool lingering_ = false;  // closing: what arrives is dropped until the client's end or the deadline
};

// A connection the sweep may ask to park. It is watched from `watch` until `unwatch` (or its
// end); `idle_begin`/`idle_end` bracket each wait for a next request.
class IdleWatch {
public:
    IdleWatch() = default;
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    void watch(IdleParking& parking, const boost::asio::any_io_executor& ex) noexcept;
    void unwatch() noexcept;
    inline void idle_begin() noexcept;
    void idle_end() noexcept { idle_waiting_ = false; }
    // An exchange is complete: from now on the connection counts in its loop's crowd.
    inline void answered() noexcept;
    // Whether the connection, having answered in this task and with nothing to read, should park
    // at once instead of waiting: the crowd of its loop is large (see `IdleParking::kCrowd`).
    inline bool park_at_once() const noexcept;
    // Whether the sweep asked for parking since the last call.
    bool take_park_request() noexcept { return std::exchange(park_asked_, false); }

protected:
    ~IdleWatch() { unwatch(); }
    // Ends the wait for the next request (cancels its read); called by the sweep at most once
    // per wait.
    virtual void ask_park() = 0;

private:
    friend class IdleParking;
    IdleParking* parking_ = nullptr;
    IdleWatch* prev_ = nullptr;
    IdleWatch* next_ = nullptr;
    std::uint32_t idle_mark_ = 0;  // the sweep period in which the current wait began
    bool idle_waiting_ = false;
    bool park_asked_ = false;
    bool in_crowd_ = false;
};

class IdleParking final : public boost::asio::execution_context::service {
public:
    using key_type = IdleParking;
    static inline boost::asio::execution_context::id id;

    explicit IdleParking(boost::asio::execution_context& owner);
    ~IdleParking() override;

    // The parking of the event loop behind `ex`.
    static IdleParking& of(const boost::asio::any_io_executor& ex);

    // Parks `c`, whose socket is `fd`, until the socket becomes readable, `deadline` passes or
    // `ctx`'s group drains. When it cannot (the event loop is shutting down, the readiness set
    // refuses the socket) the record is freed at once, which closes the connection.
    void park(std::unique_ptr<ParkedConnection> c, int fd, std::shared_ptr<const ServiceContext> ctx,
              Clock::time_point deadline, const boost::asio::any_io_executor& ex);

    std::size_t parked() const noexcept { return count_; }

    // How often the sweep runs: a connection parks after waiting one to two periods.
    static constexpr Clock::duration kSweepPeriod = std::chrono::seconds(1);

    // The crowd of a loop: the connections in their own tasks that have answered at least once
    // there (those that could park). With more than this, a connection whose answer is done and
    // which has nothing to read parks at once. Each connection in its task holds the event
    // loop's record of its socket, which the loop keeps pooled once released and never frees: a
    // burst of connections that all go idle would otherwise leave one record per connection
    // behind for good, besides the frames and buffers they hold while they wait. Far above the
    // connections a busy loop keeps in flight, which thus never pay for a park and a wake
    // between requests.
    static constexpr std::size_t kCrowd = 1024;
    std::size_t crowd() const noexcept { return crowd_; }

private:
    friend class ParkedConnection;
    friend class IdleWatch;
    void shutdown() override;
    void arm_sweep(Clock::duration after, bool new_period);
    void sweep(bool new_period);
    void prune();
    void drain_group(std::uint64_t group_id);
    // Starts the lingering close of `c`, whose deadline passed while its group drains.
    void start_linger(ParkedConnection* c, Clock::time_point now);
    // Puts `c`, whose deadline changed, back in its group's order.
    static void reorder(ParkedConnection* c) noexcept;
    // Reads and drops what a lingering connection's client sent: true when the connection is
    // to close (its end came, a failure, or enough was dropped).
    static bool drop_input(ParkedConnection* c) noexcept;
    void arm();
    void on_timer();
    // Takes `c` out of the parking and frees it, which closes its connection.
    static void close_parked(ParkedConnection* c) noexcept;
    // Takes `c` out of the parking and hands it to its `woken`.
    void wake(ParkedConnection* c);
    bool open_ready_set(const boost::asio::any_io_executor& ex);
    void arm_ready_wait();
    void on_ready();

    std::vector<std::unique_ptr<ParkingGroup>> groups_;
    std::optional<boost::asio::steady_timer> timer_;
    Clock::time_point armed_ = Clock::time_point::max();
    std::uint64_t next_group_id_ = 1;
    std::size_t count_ = 0;
    bool shut_ = false;
    bool prune_ = false;

    // The parked sockets' readiness set (level-triggered, each entry naming its connection) and
    // the event loop's wait on it.
    int ready_fd_ = -1;
    std::optional<boost::asio::posix::stream_descriptor> ready_wait_;
    bool ready_armed_ = false;

    // Connections waiting in their own tasks, and the sweep that asks the long-idle to park.
    IdleWatch* watched_ = nullptr;
    IdleWatch* watched_tail_ = nullptr;
    std::size_t crowd_ = 0;
    std::optional<boost::asio::steady_timer> sweep_timer_;
    std::uint32_t epoch_ = 0;
    bool sweep_armed_ = false;
    // Parkings since memory was last given back; enough of them make the next sweep give back.
    std::size_t parked_since_trim_ = 0;
    static constexpr std::size_t kTrimAfter = 256;
    // At most this many connections are asked to park at once; the rest a moment later.
    static constexpr std::size_t kAskBatch = 256;
    // How long a lingering close waits for the client's end.
    static constexpr Clock::duration kLinger = std::chrono::seconds(2);
    static constexpr Clock::duration kBatchGap = std::chrono::milliseconds(10);
};

void IdleWatch::answered() noexcept {
    if (in_crowd_ || !parking_) return;
    in_crowd_ = true;
    ++parking_->crowd_;
}

bool IdleWatch::park_at_once() const noexcept { return in_crowd_ && parking_->crowd_ > IdleParking::kCrowd; }

void IdleWatch::idle_begin() noexcept {
    if (!parking_) return;
    idle_mark_ = parking_->epoch_;
    idle_waiting_ = true;
}

}  // namespace kirvo::serving
