/*
 * Connections circulate here: ReuseFn hands one back to put, which parks or aborts it, and take
 * gives it out again. A timer armed by put and rearmed by sweep clears stale entries in between.
 * These paths share idle_ and sweep_armed_ without a lock, so calls and the timer handler must run
 * on one thread. The pool must be owned by a shared_ptr, because the timer reaches it through
 * weak_from_this.
 */
#include "proxy/idle_pool.hpp"

#include <algorithm>

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

// How often idle connections are looked at: a backend's close is noticed within this time
// (and always before the connection is handed out).
constexpr std::chrono::seconds kSweepEvery{1};

}  // namespace

void ReuseFn::operator()(std::shared_ptr<H1Connection> conn) const {
    // The pool may be gone before the connection comes back; it is then aborted. conn is moved
    // only in the first branch, so the else still owns it.
    if (auto p = pool.lock(); p && origin_key) p->put(*origin_key, std::move(conn));
    else conn->abort();
}

H1IdlePool::~H1IdlePool() {
    if (sweeper_) sweeper_->cancel();
    for (auto& [origin, entries] : idle_)
        for (auto& e : entries) e.conn->abort();
}

void H1IdlePool::put(const std::string& origin, std::shared_ptr<H1Connection> conn) {
    auto it = idle_.find(origin);
    const std::size_t kept = it == idle_.end() ? 0 : it->second.size();
    // With a limit of 2, a third connection is aborted. A zero idle time parks nothing, so the
    // timer is never armed with a zero period.
    if (kept >= max_per_origin_ || idle_time_ <= std::chrono::steady_clock::duration::zero() ||
        !conn->transport().is_open()) {
        conn->abort();
        return;
    }
    if (it == idle_.end()) it = idle_.try_emplace(origin).first;
    if (!sweep_armed_) arm_sweep(conn->transport().socket().get_executor());
    it->second.push_back(Entry{std::move(conn), std::chrono::steady_clock::now()});
}

void H1IdlePool::arm_sweep(const asio::any_io_executor& executor) {
    if (sweep_armed_) return;
    if (!sweeper_) sweeper_.emplace(executor);
    sweeper_->expires_after(std::min<std::chrono::steady_clock::duration>(idle_time_, kSweepEvery));
    sweep_armed_ = true;
    // A strong pointer would let the pending timer, itself a member, keep the pool alive.
    std::weak_ptr<H1IdlePool> weak_pool = weak_from_this();
    sweeper_->async_wait([weak_pool](const boost::system::error_code& ec) {
        if (ec) return;  // the pool is going away
        if (auto pool = weak_pool.lock()) pool->sweep();
    });
}

void H1IdlePool::sweep() {
    sweep_armed_ = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
        std::erase_if(it->second, [&](Entry& e) {
            if (now - e.since < idle_time_ && e.conn->transport().looks_idle_and_open()) return false;
            e.conn->abort();
            return true;
        });
        it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
    // Once no origin is left the timer rests, and the next put arms it again.
    if (!idle_.empty()) arm_sweep(sweeper_->get_executor());
}

std::shared_ptr<H1Connection> H1IdlePool::take(const std::string& origin) {
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    std::shared_ptr<H1Connection> found;
    const auto now = std::chrono::steady_clock::now();
    // put appends in time order, so the back is the most recent entry; unusable ones met on the
    // way are aborted, not put back.
    while (!list.empty() && !found) {
        Entry e = std::move(list.back());
        list.pop_back();
        if (now - e.since < idle_time_ && e.conn->transport().looks_idle_and_open()) {
            found = std::move(e.conn);
            found->mark_reused();
        } else {
            e.conn->abort();
        }
    }
    // An emptied origin keeps its (empty) list until the sweep: the next put reuses it.
    return found;
}

std::size_t H1IdlePool::idle_count(const std::string& origin) const {
    auto it = idle_.find(origin);
    return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace kirvo::router
