#pragma once
// Idle HTTP/1.x backend connections of one client on one runtime thread, by origin. An idle
// connection leaves when a request takes it (most recently used first), when it has been idle
// for the idle time, or when the backend has closed it or sent anything: a connection is looked
// at (without reading) before it is handed out, unless it came back only a moment ago and the
// taker can replace it when it turns out closed, and a sweep once a second drops the ones that expired or that the backend gave up.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/http1_client.hpp"

namespace kirvo::router {

class H1IdlePool : public std::enable_shared_from_this<H1IdlePool> {
public:
    // How long a connection may lie idle and still be handed out without a look to a taker that
    // can replace it: a backend that ends an idle connection with an answer of its own (a 408 at
    // its idle timeout) does so much later, and past this a look keeps such bytes from passing
    // for the next request's answer.
    static constexpr std::chrono::milliseconds kUnlookedIdle{100};

    H1IdlePool(std::size_t max_per_origin, std::chrono::steady_clock::duration idle_time,
               std::chrono::steady_clock::duration unlooked_idle = kUnlookedIdle)
        : max_per_origin_(max_per_origin), idle_time_(idle_time), unlooked_idle_(unlooked_idle) {}
    ~H1IdlePool();
    H1IdlePool(const H1IdlePool&) = delete;
    H1IdlePool& operator=(const H1IdlePool&) = delete;

    // Keeps the connection when the origin has room; closes it otherwise.
    void put(const std::string& origin, std::shared_ptr<H1Connection> conn);
    // The most recently kept connection that has not passed its idle time and, with `look` or
    // once idle for the unlooked idle time, still looks usable; or null.
    std::shared_ptr<H1Connection> take(const std::string& origin, bool look = true);
    std::size_t idle_count(const std::string& origin) const;

private:
    struct Entry {
        std::shared_ptr<H1Connection> conn;
        std::chrono::steady_clock::time_point since;
    };
    void arm_sweep(const boost::asio::any_io_executor& executor);
    void sweep();

    std::size_t max_per_origin_;
    std::chrono::steady_clock::duration idle_time_;
    std::chrono::steady_clock::duration unlooked_idle_;
    std::unordered_map<std::string, std::vector<Entry>> idle_;
    std::optional<boost::asio::steady_timer> sweeper_;
    bool sweep_armed_ = false;
};

}  // namespace kirvo::router
