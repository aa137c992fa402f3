#include "php_fpm/kept_connections.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/query.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/async.hpp"
#include "core/recent_table.hpp"

namespace kirvo::php_fpm {

namespace asio = boost::asio;

namespace {

// Requests of this process that have waited on a new connection past `kAcceptWait`.
std::atomic<std::size_t> g_overdue{0};

// When such a wait last began in any worker of this master (0: not lately), when shared.
std::atomic<std::int64_t>* g_shared_wait = nullptr;
// The last time this process wrote there: its own waits hold back by `g_overdue`, only while
// they last.
std::atomic<std::int64_t> g_own_wait{0};

std::int64_t steady_now() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

bool holding_back() noexcept {
    if (g_overdue.load(std::memory_order_relaxed) != 0) return true;
    if (g_shared_wait == nullptr) return false;
    std::int64_t began = g_shared_wait->load(std::memory_order_relaxed);
    if (began == 0 || began == g_own_wait.load(std::memory_order_relaxed)) return false;
    if (steady_now() - began < std::chrono::steady_clock::duration(KeptConnections::kSharedHold).count()) return true;
    // Over: the next looks cost no clock reading (unless a new wait began meanwhile).
    g_shared_wait->compare_exchange_strong(began, 0, std::memory_order_relaxed);
    return false;
}

// Open, and nothing to read: neither an end nor bytes the server sent unasked. The event loop is
// told so: the watch then waits without trying the socket, and so does the read of the answer
// to the next request, unless something arrived meanwhile (the answer is seldom there that soon).
bool silent_and_open(KeptConnections::Socket& s) noexcept {
    if (!s.is_open()) return false;
    char c;
    const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    core::found_empty(s);
    // From now on a receive of an answer that empties the socket is enough to know it silent.
    core::report_peer_end(s);
    return true;
}

constexpr std::int64_t kIdleNs = std::chrono::nanoseconds(KeptConnections::kIdleTime).count();

}  // namespace

struct KeptConnections::Idle {
    explicit Idle(Socket s, std::string t) : sock(std::move(s)), target(std::move(t)) {}
    Socket sock;
    std::string target;
    // When it was kept, by the coarse clock (read without a system call or a counter read; its
    // few milliseconds of grain are nothing beside the idle time).
    std::int64_t since = core::coarse_now_ns();
    bool kept = true;  // false once taken or dropped: a late readiness then means nothing
    char peeked = 0;   // where the watch's look at the socket puts a byte (never taken from it)
};

void KeptConnections::OverdueWait::begin(KeptConnections& loop) noexcept {
    if (std::exchange(on_, true)) return;
    g_overdue.fetch_add(1, std::memory_order_relaxed);
    if (g_shared_wait != nullptr) {
        const std::int64_t now = steady_now();
        g_own_wait.store(now, std::memory_order_relaxed);
        g_shared_wait->store(now, std::memory_order_relaxed);
    }
    loop.let_go();
}

void KeptConnections::share_waits(std::atomic<std::int64_t>* last_wait_began) noexcept {
    g_shared_wait = last_wait_began;
}

void KeptConnections::OverdueWait::end() noexcept {
    if (!std::exchange(on_, false)) return;
    g_overdue.fetch_sub(1, std::memory_order_relaxed);
}

KeptConnections::KeptConnections(asio::execution_context& owner) : asio::execution_context::service(owner) {}

KeptConnections::~KeptConnections() { close_all(); }

KeptConnections& KeptConnections::of(const asio::any_io_executor& ex) {
    return asio::use_service<KeptConnections>(asio::query(ex, asio::execution::context));
}

// The event loop is going: its sockets and timer go now, while the services they belong to are
// still there (this service may be destroyed after them).
void KeptConnections::shutdown() {
    shut_ = true;
    sweeper_.reset();
    close_all();
}

void KeptConnections::close_all() {
    for (auto& [target, list] : idle_)
        for (auto& idle : list) {
            idle->kept = false;
            boost::system::error_code ignored;
            idle->sock.close(ignored);
        }
    idle_.clear();
    count_ = 0;
}

void KeptConnections::put(const std::string& target, Socket s) {
    boost::system::error_code ignored;
    // Silent when nothing has arrived since the answer's last receive emptied the socket, else
    // looked at once, here: the watch then waits without trying the socket, and `take` can trust
    // a watch that is still waiting.
    const auto silent = [&s] { return core::nothing_arrived(s).value_or(false) ? s.is_open() : silent_and_open(s); };
    if (shut_ || count_ >= kMaxIdle || holding_back() || !silent()) {
        s.close(ignored);
        return;
    }
    auto idle = std::make_shared<Idle>(std::move(s), target);
    idle_[target].push_back(idle);
    ++count_;
    watch(idle);
    arm_sweep(idle->sock.get_executor());
}

// A peeking receive rather than a wait for readability: queued on the registration the socket
// has, it costs no system call until something arrives (a wait would change the registration),
// and a peek leaves whatever came for `take` to see.
void KeptConnections::watch(const std::shared_ptr<Idle>& idle) {
    std::weak_ptr<Idle> weak = idle;
    idle->sock.async_receive(asio::buffer(&idle->peeked, 1), Socket::message_peek,
                             [this, weak](const boost::system::error_code& ec, std::size_t) {
                                 if (ec == asio::error::operation_aborted) return;  // taken, dropped or shut down
                                 auto p = weak.lock();
                                 if (p && p->kept) drop(p);
                             });
}

void KeptConnections::drop(const std::shared_ptr<Idle>& idle) {
    auto it = idle_.find(idle->target);
    if (it != idle_.end()) {
        std::erase(it->second, idle);
        if (it->second.empty()) idle_.erase(it);
    }
    idle->kept = false;
    boost::system::error_code ignored;
    idle->sock.close(ignored);
    --count_;
}

void KeptConnections::arm_sweep(const asio::any_io_executor& ex) {
    if (sweep_armed_ || shut_ || count_ == 0) return;
    if (!sweeper_) sweeper_.emplace(ex);
    sweeper_->expires_after(kSweepEvery);
    sweep_armed_ = true;
    sweeper_->async_wait([this](const boost::system::error_code& ec) {
        sweep_armed_ = false;
        if (ec || shut_) return;
        sweep();
    });
}

void KeptConnections::sweep() {
    if (holding_back()) {
        close_all();
        return;
    }
    const std::int64_t now = core::coarse_now_ns();
    std::vector<std::shared_ptr<Idle>> expired;
    for (auto& [target, list] : idle_)
        for (auto& idle : list)
            if (now - idle->since >= kIdleNs) expired.push_back(idle);
    for (auto& idle : expired) drop(idle);
    // A target's list is kept while it empties and fills again with every request; here the
    // lists left empty go.
    std::erase_if(idle_, [](const auto& entry) { return entry.second.empty(); });
    arm_sweep(sweeper_->get_executor());
}

std::optional<KeptConnections::Socket> KeptConnections::take(const std::string& target) {
    auto it = idle_.find(target);
    if (it == idle_.end()) return std::nullopt;
    auto& list = it->second;
    const std::int64_t now = core::coarse_now_ns();
    std::optional<Socket> found;
    while (!list.empty() && !found) {
        std::shared_ptr<Idle> idle = std::move(list.back());
        list.pop_back();
        --count_;
        idle->kept = false;
        // A watch that still waits has met nothing: every readiness event since `put` found
        // the socket silent. (An end whose event is yet to be handled reaches the request's own
        // read, which then goes again on a new connection, as an end arriving just after a look
        // always did; bytes php-fpm sent unasked would fail that request, as they always could.)
        // One that has completed but whose completion has not run yet must not be trusted to
        // close it: it
        // met the end (php-fpm closes right after a child's last answer), and the event loop
        // tries this socket again only after a new readiness event, which an end already seen
        // never brings, so a request sent on it would wait out the read timeout. Where the
        // event loop's state cannot be seen, the socket is asked.
        const std::optional<bool> waits = core::read_still_waits(idle->sock);
        boost::system::error_code ignored;
        idle->sock.cancel(ignored);
        const bool silent = waits ? *waits : silent_and_open(idle->sock);
        if (now - idle->since < kIdleNs && silent) found.emplace(std::move(idle->sock));
        else idle->sock.close(ignored);
    }
    return found;
}

}  // namespace kirvo::php_fpm
