#pragma once
// Real sockets for the tests of listener checks, pre-binding and inherited descriptors.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "support/socket_fd.hpp"

namespace kirvo::lifecycle::testing {

using kirvo::test::local_port;
using kirvo::test::OwnedFd;

// A socket on 127.0.0.1 bound the way another program would bind it: no address or port
// reuse. Port 0 picks a free one.
inline OwnedFd exclusive_socket(int type, std::uint16_t port = 0, bool listen = true) {
    OwnedFd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return OwnedFd();
    if (type == SOCK_STREAM && listen && ::listen(s.fd, 16) != 0) return OwnedFd();
    return s;
}

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port on 127.0.0.1 that was free a moment ago, for TCP (or UDP).
inline std::uint16_t free_port(int type = SOCK_STREAM) {
    OwnedFd s = exclusive_socket(type, 0, false);
    return local_port(s.fd);
}

// Whether a socket of another program could take the address now (nothing of ours holds it).
inline bool bindable_exclusively(int type, std::uint16_t port) { return exclusive_socket(type, port, false).fd >= 0; }

// The descriptors open in this process.
inline std::set<int> open_fds() {
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::stoi(e->d_name);
        if (fd != own) out.insert(fd);
    }
    ::closedir(d);
    return out;
}

inline bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

inline int int_option(int fd, int level, int option) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, option, &v, &len);
    return v;
}

}  // namespace kirvo::lifecycle::testing
