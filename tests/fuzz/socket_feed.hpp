#pragma once
// Hands a fuzz input to a reader that takes a connected socket: one end of a Unix socket pair
// holds the bytes and then the end of the stream, the other end is the reader's.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kirvo::fuzz {

// The reader's descriptor, or -1. Bytes that do not fit the socket buffer are left out.
inline int socket_with_input(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(fds[1], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    ::close(fds[1]);
    return fds[0];
}

}  // namespace kirvo::fuzz
