/*
 * Turns the sockets bound earlier into running tasks. start_stream_services first gathers the UDP
 * ports, then walks the streams, wraps each descriptor in an Asio object on one of the executors
 * and spawns a task for it. At each step a descriptor belongs either to its record or to the Asio
 * object, so an early return closes it exactly once. All tasks subscribe to one shutdown sender,
 * which goes into the returned group with the task handles and the drain tracker.
 */
#include "stream/services.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "logging/log.hpp"
#include "stream/tcp_forward.hpp"
#include "stream/udp_forward.hpp"

namespace kirvo::stream {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Asks the socket itself for its family, because `assign` must be told the protocol of a
// descriptor it did not open.
core::Result<int> socket_family(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return core::KirvoError::io_errno(errno);
    return static_cast<int>(ss.ss_family);
}

// The upstream's addresses when `proxy_pass` is an IP literal: known before any datagram.
void seed_literal_upstream(UdpService& service) {
    // A host name fails make_address and leaves `latest` untouched; so does an address that does
    // not parse. Neither is reported here.
    auto parsed = parse_upstream_address(service.upstream);
    if (!parsed.ok()) return;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(parsed->host, ec);
    if (!ec) service.latest.set({ResolvedUpstream{addr, parsed->port}});
}

// The parameters are taken by value because the coroutine may first run after
// start_stream_services has returned.
asio::awaitable<void> udp_service_task(std::shared_ptr<udp::socket> socket, config::StreamProxyConfig config,
                                       serving::ShutdownReceiver shutdown, std::shared_ptr<UdpService> service,
                                       StreamRuntime runtime) {
    // Copied before `config` is moved away, since the error message below still needs it.
    const std::string name = config.name;
    const core::Status ended =
        co_await run_stream_udp(std::move(socket), std::move(config), std::move(shutdown), std::move(service),
                                std::move(runtime));
    if (!ended.ok()) logging::error("kirvo", fmt::format("stream proxy {} failed: {}", name, ended.error().display()));
}

}  // namespace

core::Result<serving::ActiveServices> start_stream_services(std::vector<PreboundStream> streams,
                                                            const StreamRuntime& runtime) {
    serving::ShutdownSender shutdown;
    auto tracker = std::make_shared<serving::DrainTracker>();
    std::vector<serving::TaskHandle> tasks;
    // The executor choice below takes a remainder by the number of executors, so an empty list
    // must be turned away first.
    if (runtime.executors.empty() || runtime.blocking == nullptr)
        return core::KirvoError::config("no runtime for the stream services");

    // Every UDP listener port of the process, for the loop guard of each UDP service.
    std::vector<std::uint16_t> udp_ports = runtime.other_udp_ports;
    for (const auto& entry : streams) {
        // Only a stream that will be served as UDP counts: with a TCP descriptor present, its UDP
        // socket is closed below.
        if (entry.tcp_fd >= 0 || entry.udp_fd < 0) continue;
        if (auto listen = parse_upstream_address(entry.config.listen); listen.ok()) udp_ports.push_back(listen->port);
    }
    // `unique` drops only neighbouring equals, hence the sort: 443, 53, 443 becomes 53, 443.
    std::sort(udp_ports.begin(), udp_ports.end());
    udp_ports.erase(std::unique(udp_ports.begin(), udp_ports.end()), udp_ports.end());

    std::size_t index = 0;
    for (auto& entry : streams) {
        // From here `s` owns the descriptors, and its destructor closes them on any early return
        // or skip.
        PreboundStream s = std::move(entry);
        // Services are dealt out in turn: with two executors the third one started lands on the
        // first again.
        const asio::any_io_executor& ex = runtime.executors[index % runtime.executors.size()];
        if (s.tcp_fd >= 0) {
            if (s.udp_fd >= 0) ::close(std::exchange(s.udp_fd, -1));
            KIRVO_TRY(const int family, socket_family(s.tcp_fd));
            // Accepted connections inherit the listener's TCP_NODELAY: one call for all of them.
            const int one = 1;
            // A refusal is no error: the flag tells run_stream_tcp to set the option on each
            // accepted socket instead.
            const bool nodelay = ::setsockopt(s.tcp_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
            auto acceptor = std::make_shared<tcp::acceptor>(ex);
            boost::system::error_code ec;
            acceptor->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), s.tcp_fd, ec);
            // A failed `assign` leaves the descriptor with `s`, which closes it on return.
            if (ec) return core::KirvoError::io_errno(ec.value());
            s.tcp_fd = -1;  // the acceptor owns it now
            tasks.push_back(serving::spawn_task(ex,
                                                run_stream_tcp(std::move(acceptor), s.config, shutdown.subscribe(),
                                                               tracker, s.proxy_protocol, runtime, nodelay),
                                                "stream proxy " + s.config.name));
        } else if (s.udp_fd >= 0) {
            KIRVO_TRY(const int family, socket_family(s.udp_fd));
            auto service = std::make_shared<UdpService>();
            service->name = s.config.name;
            service->upstream = s.config.proxy_pass;
            service->blocking = runtime.blocking;
            service->own_ports = udp_ports;
            // A second descriptor for the same socket, closed on exec. It stays valid when the
            // receiving socket object closes its own.
            service->reply_fd = ::fcntl(s.udp_fd, F_DUPFD_CLOEXEC, 0);
            if (service->reply_fd < 0) return core::KirvoError::io_errno(errno);
            seed_literal_upstream(*service);
            auto socket = std::make_shared<udp::socket>(ex);
            boost::system::error_code ec;
            socket->assign(family == AF_INET6 ? udp::v6() : udp::v4(), s.udp_fd, ec);
            if (ec) return core::KirvoError::io_errno(ec.value());
            // The socket object owns the descriptor now; left in place, the number would be closed
            // again by the destructor of `s`.
            s.udp_fd = -1;
            tasks.push_back(serving::spawn_task(ex,
                                                udp_service_task(std::move(socket), s.config, shutdown.subscribe(),
                                                                 std::move(service), runtime),
                                                "stream proxy " + s.config.name));
        } else {
            continue;
        }
        // Skipped streams do not get here, so they leave no gap in the turn of the executors.
        ++index;
    }
    return serving::ActiveServices(std::move(shutdown), std::move(tasks), std::move(tracker));
}

}  // namespace kirvo::stream
