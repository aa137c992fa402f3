#pragma once
// Idle FastCGI connections kept for the next request (`fastcgi_keep_conn on`), one set per event
// loop (runtime thread), by target. Each idle connection is watched for readability: a FastCGI
// server that closes it (php-fpm ends a child after its `pm.max_requests`) or sends anything
// unasked makes it leave at once, and it is looked at again (without reading) when a request
// takes it. Connections leave after an idle time, and at most a few are kept per event loop.
//
// A FastCGI server such as php-fpm binds one of its children to each connection it keeps, and
// that child serves no other connection while it waits for the next request. A connection kept
// idle while another request waits on a new connection for a child to accept it could thus
// hold that request up until the idle time runs out. A child that is free accepts at once and
// answers a small script within a millisecond or so; so a request that has waited on a new
// connection for `kAcceptWait` without a byte of its answer is taken to wait for a child. While
// such a request waits, no connection is kept: the idle ones of its event loop are let go at
// once, those of other loops at their next sweep, and a connection coming back from its
// request is closed, which frees its child. Requests that wait less (the usual case when
// several run at once) hold nothing back, so the connections kept go on serving. The children
// may as well be held by the connections of another worker process: the workers of one master
// share the time such a wait last began (`share_waits`), and for `kSharedHold` after it every
// other worker keeps nothing either.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kirvo::php_fpm {

class KeptConnections final : public boost::asio::execution_context::service {
public:
    using key_type = KeptConnections;
    static inline boost::asio::execution_context::id id;
    using Socket = boost::asio::generic::stream_protocol::socket;

    // Idle connections kept per event loop, over all targets.
    static constexpr std::size_t kMaxIdle = 16;
    // How long a connection may stay idle.
    static constexpr std::chrono::seconds kIdleTime{60};
    // How often the idle connections are looked over. Often: the look is also where an event
    // loop that serves nobody lets its idle connections go for a request that waits on a child
    // they hold (this loop's or another worker's), and that request waits for it.
    static constexpr std::chrono::milliseconds kSweepEvery{100};
    // How long a request may wait on a new connection for the first byte of its answer before
    // it is taken to wait for a child that kept connections hold.
    static constexpr std::chrono::milliseconds kAcceptWait{20};
    // How long the other worker processes keep nothing after such a wait began in one of them:
    // long enough for each to sweep once.
    static constexpr std::chrono::milliseconds kSharedHold{2 * kSweepEvery};

    // Where the workers of one master note when a wait past `kAcceptWait` last began (the
    // steady clock's count, which every process of the machine shares): a word of memory all of
    // them map. Set once, before the event loops run; without it, waits hold back this process
    // alone.
    static void share_waits(std::atomic<std::int64_t>* last_wait_began) noexcept;

    explicit KeptConnections(boost::asio::execution_context& owner);
    ~KeptConnections() override;

    // The set of the event loop behind `ex`.
    static KeptConnections& of(const boost::asio::any_io_executor& ex);

    // Keeps `s`, connected to `target`, when there is room and no request has waited on a new
    // connection past `kAcceptWait`; closes it otherwise.
    void put(const std::string& target, Socket s);
    // The most recently kept idle connection to `target` that still looks open and silent.
    std::optional<Socket> take(const std::string& target);
    std::size_t idle_count() const noexcept { return count_; }

    // Marks a request that has waited on a new connection past `kAcceptWait` without a byte
    // of its answer, until it ends (the answer begins or the request fails). Its event loop's
    // idle connections go at once (`let_go`).
    class OverdueWait {
    public:
        OverdueWait() = default;
        OverdueWait(const OverdueWait&) = delete;
        OverdueWait& operator=(const OverdueWait&) = delete;
        ~OverdueWait() { end(); }
        void begin(KeptConnections& loop) noexcept;
        void end() noexcept;

    private:
        bool on_ = false;
    };

    // Closes every idle connection of this event loop now.
    void let_go() { close_all(); }

private:
    struct Idle;
    void shutdown() override;
    void watch(const std::shared_ptr<Idle>& idle);
    void drop(const std::shared_ptr<Idle>& idle);
    void arm_sweep(const boost::asio::any_io_executor& ex);
    void sweep();
    void close_all();

    std::unordered_map<std::string, std::vector<std::shared_ptr<Idle>>> idle_;
    std::size_t count_ = 0;
    std::optional<boost::asio::steady_timer> sweeper_;
    bool sweep_armed_ = false;
    bool shut_ = false;
};

}  // namespace kirvo::php_fpm
