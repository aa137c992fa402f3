#include "serving/idle_park.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <utility>

#include "serving/connection_common.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

// The parked connections of one service context on one event loop, oldest first.
struct ParkingGroup {
    IdleParking* owner = nullptr;
    const ServiceContext* key = nullptr;
    std::uint64_t id = 0;
    Clock::duration timeout{};
    ParkedConnection* head = nullptr;
    ParkedConnection* tail = nullptr;
    // Kept for as long as the registration on it (an emptied group may outlive its context).
    std::shared_ptr<DrainTracker> tracker;
    Notifier::Registration drain;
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
    --g.owner->count_;
    // An emptied group goes before the next connection parks: its context may go away once
    // its last connection has, and a later context may then be given the same address.
    if (!g.head) g.owner->prune_ = true;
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

bool IdleParking::park(ParkedConnection& c, const ServiceContext& ctx, const asio::any_io_executor& ex) {
    if (shut_) return false;
    if (!timer_) timer_.emplace(ex);
    prune();
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->key == &ctx; });
    if (it == groups_.end()) {
        auto g = std::make_unique<ParkingGroup>();
        g->owner = this;
        g->key = &ctx;
        g->id = next_group_id_++;
        g->timeout = ctx.settings.http1_header_read_timeout;
        // A drain closes the group's parked connections at once: the callback only posts.
        g->tracker = ctx.tracker;
        g->drain = ctx.tracker->on_drain([this, id = g->id, ex] {
            asio::post(ex, [this, id] { close_group(id); });
        });
        groups_.push_back(std::move(g));
        it = groups_.end() - 1;
    }
    ParkingGroup& g = **it;
    c.group_ = &g;
    c.deadline_ = deadline_after(g.timeout);
    c.prev_ = g.tail;
    c.next_ = nullptr;
    if (g.tail) g.tail->next_ = &c;
    else g.head = &c;
    g.tail = &c;
    ++count_;
    if (c.deadline_ < armed_) arm();
    return true;
}

void IdleParking::close_group(std::uint64_t group_id) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->id == group_id; });
    if (it == groups_.end()) return;
    ParkingGroup& g = **it;
    while (ParkedConnection* c = g.head) {
        c->unpark();
        c->close_parked();
    }
    prune();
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
            ParkedConnection* c = g.head;
            c->unpark();
            c->close_parked();
        }
    }
    prune();
    arm();
}

void IdleParking::shutdown() {
    shut_ = true;
    for (auto& g : groups_) {
        while (ParkedConnection* c = g->head) c->unpark();
    }
    groups_.clear();
    timer_.reset();
}

}  // namespace kirvo::serving
