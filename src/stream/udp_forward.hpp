#pragma once
// The UDP service of a layer-4 service: each datagram goes to the upstream from a fresh socket of
// its own, and the one reply that comes back within 2 seconds goes to the client from the
// service's own address. Nothing links one datagram to the next.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "config/stream_config.hpp"
#include "core/error.hpp"
#include "serving/notifier.hpp"
#include "stream/runtime.hpp"
#include "stream/upstream.hpp"

namespace kirvo::stream {

inline constexpr std::size_t kUdpInflightCap = 256;
inline constexpr std::size_t kUdpDatagramMax = 65535;
inline constexpr std::chrono::seconds kUdpReplyWait{2};

// Counting permits taken without waiting; a permit goes back when its holder ends.
class InflightLimiter {
public:
    explicit InflightLimiter(std::size_t permits) : free_(permits) {}

    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<InflightLimiter> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept = default;
        ~Permit() {
            if (owner_) owner_->free_.fetch_add(1);
        }
        bool held() const { return owner_ != nullptr; }

    private:
        std::shared_ptr<InflightLimiter> owner_;
    };

    // A held permit, or an empty one when none is free.
    static Permit try_acquire(const std::shared_ptr<InflightLimiter>& limiter);
    std::size_t available() const { return free_.load(); }

private:
    std::atomic<std::size_t> free_;
};

// Whether a datagram from `source` would come back round to this service: a source with port 0,
// one of the upstream's latest addresses with the upstream's port, or the service's own listen
// address and port (with a wildcard listen address, any local address on that port; `is_local`
// answers). Address and port are compared together, so local clients of a local upstream pass.
bool is_forwarding_loop(const boost::asio::ip::udp::endpoint& source, std::span<const ResolvedUpstream> upstream,
                        const boost::asio::ip::udp::endpoint& listen,
                        const std::function<bool(const boost::asio::ip::address&)>& is_local);

// Whether the address belongs to this host (it can be bound to).
bool is_local_address(const boost::asio::ip::address& address);

// What the datagram tasks of one service share.
struct UdpService {
    std::string name;
    std::string upstream;
    boost::asio::thread_pool* blocking = nullptr;
    // The service socket's own descriptor (a duplicate the tasks share): replies are sent on it
    // with plain non-blocking sendto, from whichever thread the task runs on.
    int reply_fd = -1;
    LatestResolution latest;
    ~UdpService();
};

// The receive loop, until the group is told to stop. Transient receive errors are passed over,
// a shortage of memory or descriptors pauses it; only an error showing the socket itself
// unusable ends it with that Io error.
boost::asio::awaitable<core::Status> run_stream_udp(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                    config::StreamProxyConfig config,
                                                    serving::ShutdownReceiver shutdown,
                                                    std::shared_ptr<UdpService> service, StreamRuntime runtime);

// One datagram's exchange with the upstream; every outcome is handled inside.
boost::asio::awaitable<void> handle_stream_udp_datagram(std::string payload, boost::asio::ip::udp::endpoint client,
                                                        std::shared_ptr<UdpService> service,
                                                        InflightLimiter::Permit permit);

}  // namespace kirvo::stream
