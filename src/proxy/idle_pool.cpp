#include "proxy/idle_pool.hpp"

#include <algorithm>

namespace kirvo::router {

namespace asio = boost::asio;

H1IdlePool::~H1IdlePool() {
    for (auto& [origin, entries] : idle_) {
        for (auto& e : entries) {
            e->timer->cancel();
            e->conn->abort();
        }
    }
}

void H1IdlePool::put(const std::string& origin, std::shared_ptr<H1Connection> conn) {
    auto& list = idle_[origin];
    if (list.size() >= max_per_origin_ || !conn->transport().is_open()) {
        conn->abort();
        if (list.empty()) idle_.erase(origin);
        return;
    }
    auto entry = std::make_shared<Entry>();
    entry->conn = std::move(conn);
    entry->timer = std::make_unique<asio::steady_timer>(entry->conn->transport().socket().get_executor(), idle_time_);
    std::weak_ptr<H1IdlePool> weak_pool = weak_from_this();
    std::weak_ptr<Entry> weak_entry = entry;
    auto on_event = [weak_pool, weak_entry, origin](const boost::system::error_code&) {
        auto pool = weak_pool.lock();
        auto e = weak_entry.lock();
        if (pool && e) pool->drop(origin, e);
    };
    // Readable while idle means the backend closed the connection or broke the protocol.
    entry->conn->transport().socket().async_wait(asio::ip::tcp::socket::wait_read, on_event);
    entry->timer->async_wait(on_event);
    list.push_back(std::move(entry));
}

void H1IdlePool::drop(const std::string& origin, const std::shared_ptr<Entry>& entry) {
    auto it = idle_.find(origin);
    if (it == idle_.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), entry);
    if (pos == list.end()) return;  // already taken
    list.erase(pos);
    entry->timer->cancel();
    entry->conn->abort();
    if (list.empty()) idle_.erase(it);
}

std::shared_ptr<H1Connection> H1IdlePool::take(const std::string& origin) {
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    std::shared_ptr<H1Connection> found;
    while (!list.empty() && !found) {
        std::shared_ptr<Entry> e = std::move(list.back());
        list.pop_back();
        e->timer->cancel();
        boost::system::error_code ignored;
        e->conn->transport().socket().cancel(ignored);  // only the idle wait is pending
        if (e->conn->transport().looks_idle_and_open()) {
            found = std::move(e->conn);
            found->mark_reused();
        } else {
            e->conn->abort();
        }
    }
    if (list.empty()) idle_.erase(it);
    return found;
}

std::size_t H1IdlePool::idle_count(const std::string& origin) const {
    auto it = idle_.find(origin);
    return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace kirvo::router
