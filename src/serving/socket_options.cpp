/*
 * Creates, binds and tunes listening sockets, and offers small helpers for connected ones. An
 * address text is parsed, turned into a `sockaddr` and bound, with a guard owning the descriptor
 * until the binder releases it to its caller as a plain int. Failing to create, bind or listen is
 * an error that names the address, while buffer sizes and TCP options are best effort and never
 * fail a bind.
 */
#include "serving/socket_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace kirvo::serving {

namespace {

constexpr std::string_view kBadAddress = "invalid socket address syntax";

// Callers pass `errno` by value while building the return value, so the close a guard does
// afterwards cannot change it.
core::KirvoError io_failure(int err, std::string_view what, std::string_view address) {
    return core::KirvoError::io(core::IoError::custom(
        err, fmt::format("{} {}: {}", what, address, core::IoError::from_errno(err).message)));
}

// Closes the descriptor unless released; keeps every error path of the binders short.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // Hands ownership to the caller: with -1 left behind, the destructor closes nothing.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The storage starts zeroed, so fields not filled in later, such as the IPv6 scope, are 0. `len`
// is the size of the family's own structure, as `bind` expects.
struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = AF_INET;
};

core::Result<SockAddr> to_sockaddr(std::string_view address) {
    auto parsed = parse_socket_address(address);
    if (!parsed.ok()) {
        return core::KirvoError::config(fmt::format("invalid listen addr {}: {}", address, parsed.error().text()));
    }
    SockAddr out;
    // The results of `inet_pton` below need no check: the parser has already converted the same
    // text for the same family.
    if (parsed->v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(parsed->port);
        ::inet_pton(AF_INET6, parsed->ip.c_str(), &sa->sin6_addr);
        out.len = sizeof(sockaddr_in6);
        out.family = AF_INET6;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(parsed->port);
        ::inet_pton(AF_INET, parsed->ip.c_str(), &sa->sin_addr);
        out.len = sizeof(sockaddr_in);
        out.family = AF_INET;
    }
    return out;
}

bool set_one(int fd, int level, int option) {
    int one = 1;
    return ::setsockopt(fd, level, option, &one, sizeof one) == 0;
}

bool set_nonblocking(int fd) {
    int on = 1;
    return ::ioctl(fd, FIONBIO, &on) == 0;
}

}  // namespace

// Accepts numeric addresses only, so "localhost:80" fails. For "[::1]:8443" the bracket closes at
// index 4, the address is the 3 characters from index 1 and the port text starts at index 6.
core::Result<SocketAddress> parse_socket_address(std::string_view text) {
    auto fail = [] { return core::KirvoError::config(std::string(kBadAddress)); };
    SocketAddress out;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The length is tested before the character after the bracket is read: "[::1]" ends there
        // and is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail();
        out.v6 = true;
        out.ip = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        in6_addr a6{};
        if (out.ip.empty() || ::inet_pton(AF_INET6, out.ip.c_str(), &a6) != 1) return fail();
    } else {
        // An IPv6 address without brackets is refused: "::1:80" splits into "::1" and "80", and
        // "::1" is not IPv4.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail();
        out.ip = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        in_addr a4{};
        if (out.ip.empty() || ::inet_pton(AF_INET, out.ip.c_str(), &a4) != 1) return fail();
    }
    // Five digits keep the sum below 100000, so it cannot overflow; 65536 to 99999 are refused
    // after the loop. Port 0 and leading zeros, as in "00080", are accepted.
    if (port_text.empty() || port_text.size() > 5) return fail();
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return fail();
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return fail();
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

void best_effort_setsockopt_i32(int fd, int level, int option, std::uint64_t value,
                                std::string_view option_name, std::string_view address) {
    // The option is an int, so larger values are capped: 3000000000 becomes 2147483647.
    int v = value > 2147483647u ? 2147483647 : static_cast<int>(value);
    if (::setsockopt(fd, level, option, &v, sizeof v) == 0) return;
    // Saved at once, since the logging calls may overwrite `errno`.
    int err = errno;
    if (logging::enabled(logging::Level::Trace, "kirvo")) {
        logging::trace("kirvo", "socket tuning skipped",
                       {{"addr", address}, {"option", option_name},
                        {"error", core::IoError::from_errno(err).message}});
    }
}

void apply_tcp_listener_socket_tuning(int fd, std::string_view address,
                                      const config::SocketTuningConfig& s) {
    // A size of 0 leaves the kernel's default in place.
    if (s.tcp_listener_rcvbuf != 0)
        best_effort_setsockopt_i32(fd, SOL_SOCKET, SO_RCVBUF, s.tcp_listener_rcvbuf, "SO_RCVBUF", address);
    if (s.tcp_listener_sndbuf != 0)
        best_effort_setsockopt_i32(fd, SOL_SOCKET, SO_SNDBUF, s.tcp_listener_sndbuf, "SO_SNDBUF", address);
    if (s.tcp_fastopen)
        best_effort_setsockopt_i32(fd, IPPROTO_TCP, TCP_FASTOPEN, s.tcp_fastopen_queue, "TCP_FASTOPEN", address);
    if (s.tcp_defer_accept)
        best_effort_setsockopt_i32(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, s.tcp_defer_accept_secs,
                                   "TCP_DEFER_ACCEPT", address);
}

namespace {

// Creation, address and port reuse, bind: what a listener and a trial bind have in common.
core::Result<int> bound_tcp_socket(std::string_view address) {
    KIRVO_TRY(SockAddr sa, to_sockaddr(address));
    // Setting close-on-exec at creation leaves no moment in which a child process could inherit
    // the socket.
    FdGuard fd{::socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (fd.fd < 0) {
        return io_failure(errno, sa.family == AF_INET6 ? "failed to create IPv6 socket for"
                                                       : "failed to create IPv4 socket for",
                          address);
    }
    // Both options must be set before `bind` to count for it. With SO_REUSEPORT, sockets of the
    // same user that all set it can share an address, so a bind can succeed beside a listener
    // already running there.
    if (!set_one(fd.fd, SOL_SOCKET, SO_REUSEADDR)) return io_failure(errno, "failed to set reuseaddr for", address);
    if (!set_one(fd.fd, SOL_SOCKET, SO_REUSEPORT)) return io_failure(errno, "failed to set reuseport for", address);
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0)
        return io_failure(errno, "failed to bind tcp listener", address);
    return fd.release();
}

}  // namespace

core::Result<int> bind_listener(std::string_view address, const config::SocketTuningConfig& settings) {
    KIRVO_TRY(int bound, bound_tcp_socket(address));
    // Guarded again at once, so that a failure below closes the socket.
    FdGuard fd{bound};
    // The backlog is kept between 1 and the largest int.
    int backlog = settings.listen_backlog == 0 ? 1
                  : settings.listen_backlog > 2147483647u ? 2147483647
                                                          : static_cast<int>(settings.listen_backlog);
    if (::listen(fd.fd, backlog) != 0) return io_failure(errno, "failed to listen on", address);
    if (!set_nonblocking(fd.fd)) return io_failure(errno, "failed to set nonblocking for", address);
    apply_tcp_listener_socket_tuning(fd.fd, address, settings);
    return fd.release();
}

// The socket is bound but not listening; the caller owns the descriptor and has to close it.
core::Result<int> trial_bind_tcp(std::string_view address) { return bound_tcp_socket(address); }

core::Result<int> bind_udp_listener(std::string_view address, std::uint64_t recv_buffer,
                                    std::uint64_t send_buffer) {
    KIRVO_TRY(SockAddr sa, to_sockaddr(address));
    FdGuard fd{::socket(sa.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (fd.fd < 0) return io_failure(errno, "failed to create udp socket for", address);
    // Evaluation stops at the first call that fails, so `errno` belongs to that one.
    if (!set_one(fd.fd, SOL_SOCKET, SO_REUSEADDR) || !set_one(fd.fd, SOL_SOCKET, SO_REUSEPORT) ||
        ::bind(fd.fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0) {
        return io_failure(errno, "failed to bind udp listener", address);
    }
    // Unlike the TCP socket, this one was created blocking.
    if (!set_nonblocking(fd.fd)) return io_failure(errno, "failed to set udp nonblocking for", address);
    if (recv_buffer != 0) best_effort_setsockopt_i32(fd.fd, SOL_SOCKET, SO_RCVBUF, recv_buffer, "SO_RCVBUF", address);
    if (send_buffer != 0) best_effort_setsockopt_i32(fd.fd, SOL_SOCKET, SO_SNDBUF, send_buffer, "SO_SNDBUF", address);
    return fd.release();
}

// Both options are written whatever the flags, so false clears one set earlier, such as a
// TCP_NODELAY taken over from the listener.
void apply_tcp_tuning(int fd, bool no_delay, bool cork) noexcept {
    int v = no_delay ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    v = cork ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept {
    // The C library's record stops before the count; the kernel's goes on, unchanged since,
    // with the pacing rates and then the count.
    static_assert(sizeof(tcp_info) == 104);
    // 104 is a multiple of 8, so no padding comes before the added fields, and the whole is 104 +
    // 3 * 8 = 128 bytes.
    struct {
        tcp_info base;
        std::uint64_t pacing_rate;
        std::uint64_t max_pacing_rate;
        std::uint64_t bytes_acked;
    } info{};
    socklen_t len = sizeof info;
    // A kernel that fills in less than the 128 bytes does not report the count; none is returned
    // then, not a misleading 0.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return std::nullopt;
    return info.bytes_acked;
}

// Sends what the socket takes now, which may be less than all: with pieces of 100, 0 and 50 bytes,
// a result of 120 means the first piece and 20 bytes of the last. A result of 0 with `error` 0
// means the socket is full or there was nothing to send. The socket has to be nonblocking, since
// no flag here prevents waiting.
std::size_t send_now(int fd, std::string_view a, std::string_view b, std::string_view c, int& error) noexcept {
    error = 0;
    iovec iov[3];
    int count = 0;
    for (std::string_view piece : {a, b, c}) {
        if (piece.empty()) continue;
        iov[count].iov_base = const_cast<char*>(piece.data());
        iov[count].iov_len = piece.size();
        ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        return 0;
    }
}

// Taking the cork off also sends any partial segment held back by it.
void set_tcp_cork(int fd, bool on) noexcept {
    int v = on ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

}  // namespace kirvo::serving
