/*
 * Gives each thread its own upstream clients, built on first use and found again by table id and
 * key. A lookup that hits touches only thread-local data and takes no lock. A miss goes through
 * tls_for, where threads share one TLS configuration per key under the table's mutex.
 */
#include <atomic>
#include <limits>

#include "proxy/proxy_client.hpp"
#include "proxy/upstream_client.hpp"
#include "proxy/upstream_tls.hpp"

namespace kirvo::proxy {

namespace {

// Ids are handed out in sequence rather than taken from the table's address. A new table at a
// reused address therefore cannot find clients that a destroyed one left in other threads.
std::atomic<std::uint64_t> g_next_table_id{1};

// The clients of the running thread, by table and key. They hold sockets of this thread's
// event loop and go with the thread.
struct ThreadClients {
    std::map<std::pair<std::uint64_t, router::ProxyClientKey>, router::ProxyClient> clients;
};
thread_local ThreadClients t_clients;

}  // namespace

std::size_t idle_connection_limit(std::size_t cpus) noexcept {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    // The division test keeps cpus * 64 from wrapping. The clamp then gives 256 for 2 CPUs, 512
    // for 8 and 4096 for 100.
    const std::size_t scaled = cpus > max / 64 ? max : cpus * 64;
    return std::clamp<std::size_t>(scaled, 256, 4096);
}

std::size_t idle_limit_per_thread(std::size_t limit, std::size_t threads) noexcept {
    if (threads <= 1) return limit;
    // Rounded up, so no thread gets zero from a non-zero limit. 256 over 3 threads gives 86 each,
    // 258 together.
    return limit / threads + (limit % threads != 0 ? 1 : 0);
}

ProxyClientTable::ProxyClientTable(ProxyClientSettings settings)
    : settings_(settings), id_(g_next_table_id.fetch_add(1, std::memory_order_relaxed)) {}

ProxyClientTable::~ProxyClientTable() {
    // This thread's clients go with the table; other threads' go with their thread.
    std::erase_if(t_clients.clients, [this](const auto& entry) { return entry.first.first == id_; });
}

std::shared_ptr<const router::UpstreamTlsConfig> ProxyClientTable::tls_for(const router::ProxyClientKey& key) {
    // Held while the configuration is built too, so two threads missing the same key cannot build
    // it twice.
    std::lock_guard lock(mutex_);
    auto it = tls_.find(key);
    if (it != tls_.end()) return it->second;
    auto cfg = router::build_upstream_tls_config(key.ssl_protocols, key.verify);
    tls_.emplace(key, cfg);
    return cfg;
}

router::ProxyClient ProxyClientTable::client_for(const router::ProxyClientKey& key) {
    auto slot = std::make_pair(id_, key);
    auto it = t_clients.clients.find(slot);
    if (it != t_clients.clients.end()) return it->second;
    router::ClientSettings cs;
    cs.tls = tls_for(key);
    cs.blocking = settings_.blocking;
    cs.keepalive = key.keepalive;
    cs.idle_time = key.keepalive ? std::chrono::seconds(300) : std::chrono::seconds(90);
    // The limit is for the whole process, so each thread's client takes its share. Without
    // keepalive it is zero.
    cs.idle_per_origin =
        key.keepalive ? idle_limit_per_thread(idle_connection_limit(settings_.cpus), settings_.runtime_threads) : 0;
    router::ProxyClient client(std::make_shared<router::UpstreamClient>(cs, router::UpstreamClient::Kind::General),
                               std::make_shared<router::UpstreamClient>(cs, router::UpstreamClient::Kind::Http2Only));
    t_clients.clients.emplace(std::move(slot), client);
    return client;
}

router::ProxyClient proxy_client_for_route(ProxyClientTable& table, bool verify,
                                           const std::optional<std::vector<std::string>>& ssl_protocols,
                                           bool keepalive) {
    return table.client_for(router::ProxyClientKey{verify, ssl_protocols, keepalive});
}

}  // namespace kirvo::proxy
