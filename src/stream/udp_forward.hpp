#pragma once
// The UDP service of a layer-4 service: each datagram goes to the upstream from a fresh socket of
// its own, and the one reply that comes back within 2 seconds goes to the client from the
// service's own address. Nothing links one datagram to the next.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
// one of the upstream's latest addresses with the upstream's port, the service's own listen
// address and port (with a wildcard listen address, any local address on that port), or a
// local address on the port of any UDP listener of this process (`own_ports`: a reply that
// another of its services sends from there, perhaps to a forged source, would start a loop
// between the two). `is_local` tells this host's addresses. Address and port are compared
// together, so local clients of a local upstream pass.
bool is_forwarding_loop(const boost::asio::ip::udp::endpoint& source, std::span<const ResolvedUpstream> upstream,
                        const boost::asio::ip::udp::endpoint& listen, std::span<const std::uint16_t> own_ports,
                        const std::function<bool(const boost::asio::ip::address&)>& is_local);

// The local address a datagram arrived at, from which its reply must leave: a client that
// connected its socket to that address hears nothing from any other. Known only on a service
// bound to a wildcard address (elsewhere the socket's own address is the one).
struct ArrivalAddress {
    int family = 0;  // 0: not known; AF_INET or AF_INET6
    in_addr v4{};
    in6_addr v6{};  // an IPv4 arrival on a dual-stack socket is v4-mapped here
};

// Asks the kernel for the arrival address of each datagram on `fd` (IP_PKTINFO or
// IPV6_RECVPKTINFO by the socket's family). False when it refuses.
bool enable_arrival_addresses(int fd, int family);

// The arrival address in the ancillary data of a received message, when there is one.
ArrivalAddress arrival_address_of(const msghdr& message);

// Sends `bytes` as one datagram to `to` from `from` (when known) on `fd`, without waiting; the
// error number of a failed send, else 0.
int send_reply(int fd, std::span<const char> bytes, const boost::asio::ip::udp::endpoint& to,
               const ArrivalAddress& from);

// Whether the address belongs to this host (it can be bound to).
bool is_local_address(const boost::asio::ip::address& address);

// What the datagram tasks of one service share.
struct UdpService {
    std::string name;
    std::string upstream;
    boost::asio::thread_pool* blocking = nullptr;
    // The service socket's own descriptor (a duplicate the tasks share): replies are sent on it
    // with plain non-blocking sendmsg, from whichever thread the task runs on.
    int reply_fd = -1;
    // The ports of every UDP listener of this process (see `is_forwarding_loop`).
    std::vector<std::uint16_t> own_ports;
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

// One datagram's exchange with the upstream; every outcome is handled inside. The reply leaves
// from `arrival` when it is known.
boost::asio::awaitable<void> handle_stream_udp_datagram(std::string payload, boost::asio::ip::udp::endpoint client,
                                                        ArrivalAddress arrival, std::shared_ptr<UdpService> service,
                                                        InflightLimiter::Permit permit);

}  // namespace kirvo::stream
