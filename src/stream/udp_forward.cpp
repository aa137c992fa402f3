/*
 * Forwards UDP datagrams to an upstream and carries one reply back for each. The receive loop
 * reads the service socket, drops datagrams that would circle back or exceed the in-flight cap,
 * and hands the rest in turn to the runtime's executors. A datagram's task resolves the upstream,
 * publishes the addresses for the loop's later checks, sends from a fresh connected socket and
 * waits for one answer, which leaves through `reply_fd`. Tasks share the UdpService and may
 * outlive the loop; the permit they hold bounds how many run at once.
 */
#include "stream/udp_forward.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "core/async.hpp"
#include "logging/log.hpp"
#include "serving/accept_backoff.hpp"
#include "serving/connection_common.hpp"

namespace kirvo::stream {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::string client_text(const udp::endpoint& ep) {
    return serving::endpoint_text(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

// Asked before a message is formatted, so that a flood of dropped datagrams costs no string
// building when debug logging is off.
bool debug_on() { return logging::enabled(logging::Level::Debug, "kirvo"); }

// A datagram socket connected to the first address that takes a connect, of that address's own
// family, on the calling task's thread.
std::optional<udp::socket> connected_socket(const asio::any_io_executor& ex,
                                            const std::vector<ResolvedUpstream>& addresses) {
    for (const auto& a : addresses) {
        const udp::endpoint ep(a.address, a.port);
        const int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        udp::socket s(ex);
        boost::system::error_code ec;
        // Until assign succeeds the socket object does not own `fd`, so the failure path closes it
        // by hand. After that the object closes it, also when the connect below fails and the loop
        // moves on.
        s.assign(ep.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        // Connecting a datagram socket sends nothing: it fixes the peer and looks up a route.
        // Success therefore does not show that the upstream is listening, only that this host can
        // address it.
        s.connect(ep, ec);
        if (!ec) return s;
    }
    return std::nullopt;
}

}  // namespace

InflightLimiter::Permit InflightLimiter::try_acquire(const std::shared_ptr<InflightLimiter>& limiter) {
    std::size_t free = limiter->free_.load();
    while (free > 0) {
        // A failed exchange reloads `free`, so the loop tests the fresh count again. With one
        // permit left and two callers, one moves 1 to 0 and the other then reads 0 and leaves with
        // an empty permit; the count cannot drop below zero.
        if (limiter->free_.compare_exchange_weak(free, free - 1)) return Permit(limiter);
    }
    return Permit();
}

bool is_forwarding_loop(const udp::endpoint& source, std::span<const ResolvedUpstream> upstream,
                        const udp::endpoint& listen, std::span<const std::uint16_t> own_ports,
                        const std::function<bool(const asio::ip::address&)>& is_local) {
    // Port 0 cannot be answered, so such a datagram is refused before any address is compared.
    if (source.port() == 0) return true;
    const asio::ip::address from = unmapped(source.address());
    for (const auto& u : upstream)
        if (u.port == source.port() && unmapped(u.address) == from) return true;
    if (source.port() == listen.port()) return unmapped(listen.address()) == from || is_local(from);
    for (const std::uint16_t port : own_ports)
        if (port == source.port()) return is_local(from);
    return false;
}

bool enable_arrival_addresses(int fd, int family) {
    const int one = 1;
    if (family == AF_INET6) return ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
    return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
}

ArrivalAddress arrival_address_of(const msghdr& message) {
    ArrivalAddress out;
    // CMSG_NXTHDR wants a non-const msghdr, hence the casts; nothing is written through them.
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        // The length test keeps the copy within the control message, and memcpy avoids relying on
        // the alignment of its data.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // The local address the kernel would answer from: the destination itself for a
            // datagram sent to one of ours, an address of the interface for a broadcast.
            out.family = AF_INET;
            out.v4 = info.ipi_spec_dst;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // A multicast destination is no address to answer from: the kernel chooses then.
            if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) continue;
            out.family = AF_INET6;
            out.v6 = info.ipi6_addr;
        }
    }
    return out;
}

namespace {

// Puts one control message of `info` into `msg`, whose control space is `control`.
template <class Info>
void put_control(msghdr& msg, char* control, int level, int type, const Info& info) {
    // The control buffer and its length must be set before CMSG_FIRSTHDR, which returns null when
    // the length has no room for a header.
    msg.msg_control = control;
    // CMSG_SPACE counts the trailing padding and CMSG_LEN does not: for the 12 bytes of in_pktinfo
    // on 64-bit Linux that is 32 against 28.
    msg.msg_controllen = CMSG_SPACE(sizeof(Info));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof(Info));
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

}  // namespace

int send_reply(int fd, std::span<const char> bytes, const udp::endpoint& to, const ArrivalAddress& from) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Sized for in6_pktinfo, the larger of the two payloads, and aligned because it is accessed as
    // a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    // With family 0 neither branch runs and no control message is attached, so the kernel picks
    // the source address. The interface index stays 0 in both branches, which leaves the interface
    // to routing.
    if (from.family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = from.v4;
        put_control(msg, control, IPPROTO_IP, IP_PKTINFO, info);
    } else if (from.family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_addr = from.v6;
        put_control(msg, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ? errno : 0;
}

bool is_local_address(const asio::ip::address& address) {
    if (address.is_loopback()) return true;
    // Port 0 lets the kernel pick a free port, so the bind does not fail merely because some port
    // is in use.
    const udp::endpoint probe(address, 0);
    const int fd = ::socket(probe.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool local = ::bind(fd, probe.data(), static_cast<socklen_t>(probe.size())) == 0;
    ::close(fd);
    return local;
}

// Runs when the last shared owner lets go. Tasks hold the service by shared_ptr, so the descriptor
// stays open for their replies even after the receive loop has ended.
UdpService::~UdpService() {
    if (reply_fd >= 0) ::close(reply_fd);
}

asio::awaitable<void> handle_stream_udp_datagram(std::string payload, udp::endpoint client, ArrivalAddress arrival,
                                                 std::shared_ptr<UdpService> service, InflightLimiter::Permit permit) {
    using namespace asio::experimental::awaitable_operators;
    (void)permit;  // held until the exchange ends
    auto resolved = co_await resolve_upstream(*service->blocking, service->upstream);
    if (!resolved.ok()) co_return;
    // Published before the send, so that the receive loop can already recognise these addresses as
    // a source. Until a first resolution succeeds the list is empty and matches nothing.
    service->latest.set(*resolved);
    auto ex = co_await asio::this_coro::executor;
    std::optional<udp::socket> up = connected_socket(ex, *resolved);
    if (!up) co_return;
    auto [sec, sent] = co_await up->async_send(asio::buffer(payload), core::use_nothrow);
    (void)sent;
    if (sec) co_return;

    std::unique_ptr<char[]> reply(new char[kUdpDatagramMax]);
    // The wait starts here, after the send has completed; time spent resolving does not count
    // against it.
    asio::steady_timer timer(ex, kUdpReplyWait);
    // Connected: only datagrams from the upstream's own address and port arrive here.
    auto outcome = co_await (up->async_receive(asio::buffer(reply.get(), kUdpDatagramMax), core::use_nothrow) ||
                             timer.async_wait(core::use_nothrow));
    // Index 1 means the timer finished first, which cancels the receive. Errors come back as
    // values, so a failed receive also ends the wait at once, as index 0, and is handled below.
    if (outcome.index() == 1) {
        if (debug_on()) logging::debug("kirvo", fmt::format("stream {} udp upstream recv timeout", service->name));
        co_return;
    }
    auto [rec, m] = std::get<0>(outcome);
    if (rec) {
        if (debug_on())
            logging::debug("kirvo", fmt::format("stream {} udp upstream recv error: {}", service->name,
                                                core::IoError::from_errno(rec.value()).message));
        co_return;
    }
    // From the service's own port and the address the client sent to; a failure here is the
    // client's loss alone.
    (void)send_reply(service->reply_fd, std::span<const char>(reply.get(), m), client, arrival);
}

asio::awaitable<core::Status> run_stream_udp(std::shared_ptr<udp::socket> socket, config::StreamProxyConfig config,
                                             serving::ShutdownReceiver shutdown, std::shared_ptr<UdpService> service,
                                             StreamRuntime runtime) {
    logging::info("kirvo", fmt::format("stream proxy {} udp on {} -> {}", config.name, config.listen, config.proxy_pass));
    // Permits share ownership of the limiter, so tasks still running after the loop returns can
    // give theirs back.
    auto limiter = std::make_shared<InflightLimiter>(kUdpInflightCap);
    std::unique_ptr<char[]> buf(new char[kUdpDatagramMax]);
    boost::system::error_code ec;
    const udp::endpoint listen = socket->local_endpoint(ec);
    if (ec) co_return core::KirvoError::io_errno(ec.value());

    auto ex = co_await asio::this_coro::executor;
    auto pause = std::make_shared<asio::steady_timer>(ex);
    // The callback only posts: the socket and the timer are then cancelled on the loop's own
    // executor, whichever thread signals the stop. Either cancel wakes the wait the loop may be
    // in, and the loop condition sees the stop.
    auto stop_reg = shutdown.on_stop([ex, socket, pause] {
        asio::post(ex, [socket, pause] {
            boost::system::error_code ignored;
            socket->cancel(ignored);
            pause->cancel();
        });
    });

    const int fd = socket->native_handle();
    // On a wildcard address each datagram's own destination is the address to answer from.
    const bool wildcard = unmapped(listen.address()).is_unspecified();
    // A refusal is not fatal: the service goes on, and the arrival address stays unknown.
    if (wildcard && !enable_arrival_addresses(fd, listen.protocol().family()))
        logging::warn("kirvo", fmt::format("stream proxy {}: replies leave from the system's choice of address: {}",
                                           config.name, core::IoError::from_errno(errno).message));
    const std::string receive_error = fmt::format("stream proxy {} receive error", config.name);
    serving::AcceptBackoff backoff;
    std::size_t turn = 0;
    constexpr int kReceiveBurst = 16;
    int burst = 0;
    while (!shutdown.stopped()) {
        sockaddr_storage ss{};
        iovec iov{buf.get(), kUdpDatagramMax};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
        // Built anew for each receive, because recvmsg overwrites the name and control lengths
        // with what it actually stored.
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = wildcard ? control : nullptr;
        msg.msg_controllen = wildcard ? sizeof control : 0;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        // Zero is a valid result, an empty datagram, and is forwarded like any other.
        if (n >= 0) {
            backoff.reset();
            udp::endpoint client;
            const socklen_t len = msg.msg_namelen;
            if (len > client.capacity()) continue;
            std::memcpy(client.data(), &ss, len);
            client.resize(len);
            const ArrivalAddress arrival = wildcard ? arrival_address_of(msg) : ArrivalAddress{};
            // The shared pointer keeps this list alive and unchanged while a task publishes a
            // newer one.
            const LatestResolution::List upstream = service->latest.get();
            if (is_forwarding_loop(client, *upstream, listen, service->own_ports, is_local_address)) {
                if (debug_on())
                    logging::debug("kirvo",
                                   fmt::format("udp datagram from {} dropped: forwarding loop", client_text(client)));
            } else if (auto permit = InflightLimiter::try_acquire(limiter); permit.held()) {
                // `turn` advances only for datagrams that got a permit. With three executors, the
                // first four accepted go to 0, 1, 2 and 0.
                const asio::any_io_executor& target = runtime.executors[turn++ % runtime.executors.size()];
                // The payload is copied out because the next receive reuses `buf` while the task
                // is still running.
                serving::spawn_detached(target,
                                        handle_stream_udp_datagram(std::string(buf.get(), static_cast<std::size_t>(n)),
                                                                   client, arrival, service, std::move(permit)),
                                        "stream udp datagram");
            } else if (debug_on()) {
                logging::debug("kirvo", fmt::format("stream {} udp dropping datagram from {} due to inflight cap {}",
                                                    config.name, client_text(client), kUdpInflightCap));
            }
            // Datagrams already taken get going before a long burst is read in full.
            if (++burst == kReceiveBurst) {
                burst = 0;
                co_await asio::post(ex, asio::use_awaitable);
            }
            continue;
        }
        burst = 0;
        const int err = errno;
        // The socket is drained. The result of the wait is ignored, since a wake-up by data, error
        // or cancellation leads back to the loop condition and another receive.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            (void)co_await socket->async_wait(udp::socket::wait_read, core::use_nothrow);
            continue;
        }
        // An ICMP answer to an earlier send shows up here as a refused connection.
        if (err == ECONNREFUSED || serving::AcceptBackoff::is_transient(err)) continue;
        if (serving::AcceptBackoff::shows_socket_unusable(err)) co_return core::KirvoError::io_errno(err);
        pause->expires_after(backoff.pause_after(err, receive_error, config.listen));
        (void)co_await pause->async_wait(core::use_nothrow);
    }
    co_return core::Status{};
}

}  // namespace kirvo::stream
