#pragma once
// Idle HTTP/1.x backend connections of one client on one runtime thread, by origin. An idle
// connection leaves when a request takes it (most recently used first), when it has been idle
// for the idle time, or when the backend has closed it or sent anything: every connection is
// looked at (without reading) before it is handed out, so bytes a backend sent after its answer
// (a stray answer, a body behind the answer to a HEAD, its own 408) never pass for the next
// request's answer, and a sweep once a second drops the ones that expired or that the backend
// gave up.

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
    H1IdlePool(std::size_t max_per_origin, std::chrono::steady_clock::duration idle_time)
        : max_per_origin_(max_per_origin), idle_time_(idle_time) {}
    ~H1IdlePool();
    H1IdlePool(const H1IdlePool&) = delete;
    H1IdlePool& operator=(const H1IdlePool&) = delete;

    // Keeps the connection when the origin has room; closes it otherwise.
    void put(const std::string& origin, std::shared_ptr<H1Connection> conn);
    // The most recently kept connection that has not passed its idle time and still looks
    // usable (no unread byte, no end of stream); or null.
    std::shared_ptr<H1Connection> take(const std::string& origin);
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
    std::unordered_map<std::string, std::vector<Entry>> idle_;
    std::optional<boost::asio::steady_timer> sweeper_;
    bool sweep_armed_ = false;
};

}  // namespace kirvo::router
