#pragma once
// Idle HTTP/1.x backend connections of one client on one runtime thread, by origin. An idle
// connection leaves when the backend closes it (or sends anything), when it has been idle for
// the idle time, or when a request takes it (most recently used first).

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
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
    // The most recently kept connection that still looks usable, or null.
    std::shared_ptr<H1Connection> take(const std::string& origin);
    std::size_t idle_count(const std::string& origin) const;

private:
    struct Entry {
        std::shared_ptr<H1Connection> conn;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    void drop(const std::string& origin, const std::shared_ptr<Entry>& entry);

    std::size_t max_per_origin_;
    std::chrono::steady_clock::duration idle_time_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Entry>>> idle_;
};

}  // namespace kirvo::router
