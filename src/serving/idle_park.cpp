#include "serving/idle_park.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <utility>

#include "core/pooled_alloc.hpp"
#include "logging/log.hpp"
#include "serving/connection_common.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

// The parked connections of one service context on one event loop, oldest first.
struct ParkingGroup {
    IdleParking* owner = nullptr;
    // Kept while the group has connections (they are woken with it); let go with the last one,
    // so that a replaced context does not live on in an emptied group.
    std::shared_ptr<const ServiceContext> ctx;
    std::uint64_t id = 0;
    ParkedConnection* head = nullptr;
    ParkedConnection* tail = nullptr;
    // Kept for as long as the registration on it (an emptied group may outlive its context).
    std::shared_ptr<DrainTracker> tracker;
    Notifier::Registration drain;
    bool draining = false;
};

ParkedConnection::~ParkedConnection() { unpark(); }

void ParkedConnection::unpark() noexcept {
    if (!group_) return;
    ParkingGroup& g = *group_;
    if (prev_) prev_->next_ = next_;
    else g.head = next_;
    if (next_) next_->prev_ = prev_;
    else g.tail = prev_;
    prev_ = next_ = nullptr;
    group_ = nullptr;
    if (fd_ >= 0) {
        ::epoll_ctl(g.owner->ready_fd_, EPOLL_CTL_DEL, fd_, nullptr);
        fd_ = -1;
    }
    --g.owner->count_;
    // An emptied group goes before the next connection parks: its context may go away once
    // its last connection has, and a later context may then be given the same address.
    if (!g.head) {
        g.owner->prune_ = true;
        g.ctx.reset();
    }
}

IdleParking::IdleParking(asio::execution_context& owner) : asio::execution_context::service(owner) {}

IdleParking::~IdleParking() = default;

IdleParking& IdleParking::of(const asio::any_io_executor& ex) {
    return asio::use_service<IdleParking>(asio::query(ex, asio::execution::context));
}

void IdleParking::prune() {
    if (!std::exchange(prune_, false)) return;
    std::erase_if(groups_, [](const auto& g) { return !g->head; });
}

void IdleWatch::watch(IdleParking& parking, const asio::any_io_executor& ex) noexcept {
    if (parking_ || parking.shut_) return;
    parking_ = &parking;
    // Oldest first: the sweep then asks in about the order the waits began, which is the order
    // of the parked connections' deadlines.
    prev_ = parking.watched_tail_;
    next_ = nullptr;
    if (prev_) prev_->next_ = this;
    else parking.watched_ = this;
    parking.watched_tail_ = this;
    if (!parking.sweep_timer_) parking.sweep_timer_.emplace(ex);
    if (!parking.sweep_armed_) parking.arm_sweep(IdleParking::kSweepPeriod, true);
}

void IdleWatch::unwatch() noexcept {
    if (!parking_) return;
    if (prev_) prev_->next_ = next_;
    else parking_->watched_ = next_;
    if (next_) next_->prev_ = prev_;
    else parking_->watched_tail_ = prev_;
    if (in_crowd_) --parking_->crowd_;
    in_crowd_ = false;
    prev_ = next_ = nullptr;
    parking_ = nullptr;
    idle_waiting_ = false;
}

void IdleParking::arm_sweep(Clock::duration after, bool new_period) {
    sweep_armed_ = true;
    sweep_timer_->expires_after(after);
    sweep_timer_->async_wait([this, new_period](const boost::system::error_code& ec) {
        if (ec || shut_) return;
        sweep(new_period);
    });
}

void IdleParking::sweep(bool new_period) {
    sweep_armed_ = false;
    if (new_period) ++epoch_;
    // A wait that began before the previous period has lasted at least a whole period. Asking
    // only cancels a read (its end is posted), so the list does not change during the walk.
    // The asked connections park on this loop's turns: a batch at a time, so that the busy
    // ones are not held up behind thousands that went idle together.
    std::size_t asked = 0;
    for (IdleWatch* w = watched_; w; w = w->next_) {
        if (w->idle_waiting_ && !w->park_asked_ && epoch_ - w->idle_mark_ >= 2) {
            if (asked == kAskBatch) {
                arm_sweep(kBatchGap, false);
                return;
            }
            w->park_asked_ = true;
            w->ask_park();
            ++asked;
        }
    }
    if (parked_since_trim_ >= kTrimAfter && !watched_) {
        // Many connections went idle and this loop serves none in the meantime: what their
        // requests held (frames, buffers) is free now, and it goes back to the system instead
        // of waiting in the lists for a load that may not come back. Only then: giving memory
        // back takes the allocator's locks for long enough to hold up requests in flight.
        parked_since_trim_ = 0;
        core::pooled::release_kept();
        ::malloc_trim(0);
    }
    // An empty list leaves the timer off until a connection is watched again (or once more,
    // for the memory of those that just parked).
    if (watched_ || parked_since_trim_ >= kTrimAfter) arm_sweep(kSweepPeriod, true);
}

bool IdleParking::open_ready_set(const asio::any_io_executor& ex) {
    if (ready_wait_) return true;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    boost::system::error_code ec;
    ready_wait_.emplace(ex);
    ready_wait_->assign(fd, ec);
    if (ec) {
        ::close(fd);
        ready_wait_.reset();
        return false;
    }
    ready_fd_ = fd;
    return true;
}

void IdleParking::arm_ready_wait() {
    // Armed whenever the loop goes back to its work with connections parked: the set becoming
    // readable is reported once, when its first socket turns ready.
    if (ready_armed_ || !ready_wait_ || shut_) return;
    ready_armed_ = true;
    ready_wait_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
        ready_armed_ = false;
        if (ec || shut_) return;
        on_ready();
    });
}

void IdleParking::on_ready() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    for (;;) {
        const int n = ::epoll_wait(ready_fd_, events, kBatch, 0);
        if (n < 0 && errno == EINTR) continue;
        // Waking a connection only starts its task: no other parked connection goes meanwhile.
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<ParkedConnection*>(events[i].data.ptr);
            if (c->lingering_) {
                if (drop_input(c)) close_parked(c);
                continue;
            }
            wake(c);
        }
        if (n < kBatch) break;
    }
    if (count_) arm_ready_wait();
}

void IdleParking::wake(ParkedConnection* c) {
    // The context goes with the connection: its group lets go of it with its last connection.
    std::shared_ptr<const ServiceContext> ctx = c->group_->ctx;
    c->unpark();
    c->woken(std::unique_ptr<ParkedConnection>(c), std::move(ctx), timer_->get_executor());
}

void IdleParking::close_parked(ParkedConnection* c) noexcept {
    c->unpark();
    delete c;
}

void IdleParking::park(std::unique_ptr<ParkedConnection> owned, int fd, std::shared_ptr<const ServiceContext> ctx,
                       Clock::time_point deadline, const asio::any_io_executor& ex) {
    if (shut_ || !open_ready_set(ex)) return;
    // A socket with bytes (or its end) already waiting is reported by the set at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = owned.get();
    if (::epoll_ctl(ready_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    ParkedConnection& c = *owned.release();
    c.fd_ = fd;
    if (!timer_) timer_.emplace(ex);
    prune();
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->ctx == ctx; });
    if (it == groups_.end()) {
        auto g = std::make_unique<ParkingGroup>();
        g->owner = this;
        g->ctx = ctx;
        g->id = next_group_id_++;
        // A drain bounds the wait of the group's parked connections: the callback only posts.
        g->tracker = ctx->tracker;
        g->drain = ctx->tracker->on_drain([this, id = g->id, ex] {
            asio::post(ex, [this, id] { drain_group(id); });
        });
        groups_.push_back(std::move(g));
        it = groups_.end() - 1;
    }
    ParkingGroup& g = **it;
    c.group_ = &g;
    c.deadline_ = g.draining ? std::min(deadline, g.tracker->last_request_deadline()) : deadline;
    deadline = c.deadline_;
    // Connections park about in the order of their deadlines: the place is found from the tail.
    ParkedConnection* before = g.tail;
    while (before && before->deadline_ > deadline) before = before->prev_;
    c.prev_ = before;
    c.next_ = before ? before->next_ : g.head;
    if (c.next_) c.next_->prev_ = &c;
    else g.tail = &c;
    if (before) before->next_ = &c;
    else g.head = &c;
    ++count_;
    ++parked_since_trim_;
    logging::debug(logging::kTargetKirvo, "idle connection parked", {{"parked", count_}});
    if (c.deadline_ < armed_) arm();
    arm_ready_wait();
}

void IdleParking::drain_group(std::uint64_t group_id) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->id == group_id; });
    if (it == groups_.end()) return;
    ParkingGroup& g = **it;
    g.draining = true;
    // The earlier of each deadline and the drain's keeps the order of the list. A connection
    // that has something to say before it closes is woken now (waking only starts its task, so
    // the list changes only by the connection taken out).
    const Clock::time_point by = g.tracker->last_request_deadline();
    for (ParkedConnection* c = g.head; c;) {
        ParkedConnection* next = c->next_;
        if (c->wakes_at_end()) wake(c);
        else c->deadline_ = std::min(c->deadline_, by);
        c = next;
    }
    arm();
}

void IdleParking::reorder(ParkedConnection* c) noexcept {
    ParkingGroup& g = *c->group_;
    if (c->prev_) c->prev_->next_ = c->next_;
    else g.head = c->next_;
    if (c->next_) c->next_->prev_ = c->prev_;
    else g.tail = c->prev_;
    ParkedConnection* before = g.tail;
    while (before && before->deadline_ > c->deadline_) before = before->prev_;
    c->prev_ = before;
    c->next_ = before ? before->next_ : g.head;
    if (c->next_) c->next_->prev_ = c;
    else g.tail = c;
    if (before) before->next_ = c;
    else g.head = c;
}

bool IdleParking::drop_input(ParkedConnection* c) noexcept {
    // Far more than a request in flight: a client that keeps sending is not waited for.
    constexpr std::size_t kMostDropped = 1u << 20;
    thread_local char scratch[16384];
    std::size_t dropped = 0;
    for (;;) {
        const ssize_t n = ::recv(c->fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            if (dropped >= kMostDropped) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

void IdleParking::start_linger(ParkedConnection* c, Clock::time_point now) {
    c->lingering_ = true;
    if (::shutdown(c->fd_, SHUT_WR) != 0 || drop_input(c)) {
        close_parked(c);
        return;
    }
    c->deadline_ = now + kLinger;
    reorder(c);
}

void IdleParking::arm() {
    Clock::time_point first = Clock::time_point::max();
    for (const auto& g : groups_)
        if (g->head) first = std::min(first, g->head->deadline_);
    if (first == armed_ || !timer_) return;
    armed_ = first;
    if (first == Clock::time_point::max()) {
        timer_->cancel();
        return;
    }
    timer_->expires_at(first);
    timer_->async_wait([this, first](const boost::system::error_code& ec) {
        if (ec || shut_ || armed_ != first) return;
        on_timer();
    });
}

void IdleParking::on_timer() {
    armed_ = Clock::time_point::max();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        ParkingGroup& g = *groups_[i];
        while (g.head && g.head->deadline_ <= now) {
            // A draining group's connections close lingering (their new deadline is later).
            if (g.head->wakes_at_end() && !g.head->lingering_) wake(g.head);
            else if (g.draining && !g.head->lingering_) start_linger(g.head, now);
            else close_parked(g.head);
        }
    }
    prune();
    arm();
}

void IdleParking::shutdown() {
    shut_ = true;
    while (IdleWatch* w = watched_) w->unwatch();
    sweep_timer_.reset();
    for (auto& g : groups_) {
        while (ParkedConnection* c = g->head) close_parked(c);
    }
    groups_.clear();
    timer_.reset();
    ready_wait_.reset();
    ready_fd_ = -1;
}

}  // namespace kirvo::serving
