#pragma once
// The only makers of listening sockets, and the options of accepted connections.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/main_config.hpp"
#include "core/error.hpp"

namespace kirvo::serving {

// A bound, listening, non-blocking, close-on-exec TCP socket for "IP:port" or "[IPv6]:port".
// Address and port reuse are always on (every worker binds the same addresses).
core::Result<int> bind_listener(std::string_view address, const config::SocketTuningConfig& settings);

// A TCP socket made and bound exactly as bind_listener makes and binds it (same options, same
// error texts), but never listening: an address test must not join a live reuse-port group,
// where even a brief listen takes connections meant for the serving sockets. The caller closes it.
core::Result<int> trial_bind_tcp(std::string_view address);

// A bound, non-blocking UDP socket; a buffer size of 0 leaves the system's value.
core::Result<int> bind_udp_listener(std::string_view address, std::uint64_t recv_buffer,
                                    std::uint64_t send_buffer);

// The best-effort options of a TCP listening socket (buffers, fast open, deferred accept).
void apply_tcp_listener_socket_tuning(int fd, std::string_view address,
                                      const config::SocketTuningConfig& settings);

// Sets one integer option, the value clamped to 2147483647; a failure is only logged at TRACE.
void best_effort_setsockopt_i32(int fd, int level, int option, std::uint64_t value,
                                std::string_view option_name, std::string_view address);

// TCP_NODELAY then TCP_CORK on an accepted connection; failures are ignored.
void apply_tcp_tuning(int fd, bool no_delay, bool cork) noexcept;

// Corks or uncorks (flushing what is held) an accepted connection; failures are ignored.
void set_tcp_cork(int fd, bool on) noexcept;

// The bytes of a connection that its peer has acknowledged so far (the kernel's count); none
// when the kernel does not say.
std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept;

// Sends as much of the pieces as a non-blocking socket takes now, in one gathered call.
// Returns the bytes sent; a socket that takes nothing now gives 0 with no error.
std::size_t send_now(int fd, std::string_view a, std::string_view b, std::string_view c, int& error) noexcept;

// Parses "a.b.c.d:port" or "[v6]:port" (no names). The error text is the parser's message.
struct SocketAddress {
    bool v6 = false;
    std::string ip;        // as parsed
    std::uint16_t port = 0;
};
core::Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace kirvo::serving
