/*
 * Keeps one owner per descriptor: a move leaves -1 behind, which close_if_open skips, so the
 * emptied record's destructor closes nothing.
 */
#include "stream/prebound_stream.hpp"

#include <unistd.h>

namespace kirvo::stream {

namespace {

void close_if_open(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

}  // namespace

PreboundStream::PreboundStream(PreboundStream&& other) noexcept
    : config(std::move(other.config)),
      tcp_fd(std::exchange(other.tcp_fd, -1)),
      udp_fd(std::exchange(other.udp_fd, -1)),
      proxy_protocol(other.proxy_protocol) {}

PreboundStream& PreboundStream::operator=(PreboundStream&& other) noexcept {
    // Without this test a self-move would close the descriptors it is meant to keep.
    if (this != &other) {
        close_if_open(tcp_fd);
        close_if_open(udp_fd);
        config = std::move(other.config);
        tcp_fd = std::exchange(other.tcp_fd, -1);
        udp_fd = std::exchange(other.udp_fd, -1);
        proxy_protocol = other.proxy_protocol;
    }
    return *this;
}

PreboundStream::~PreboundStream() {
    close_if_open(tcp_fd);
    close_if_open(udp_fd);
}

}  // namespace kirvo::stream
