/*
 * Keeps a bound listener's TCP descriptor owned by one record at a time: moving leaves -1 in the
 * source, which its destructor then skips.
 */
#include "serving/listener_plan.hpp"

#include <unistd.h>

namespace kirvo::serving {

PreboundListener::PreboundListener(PreboundListener&& other) noexcept
    : plan(std::move(other.plan)),
      tcp_fd(other.take_tcp_fd()),
      http3_listener(std::move(other.http3_listener)) {}

PreboundListener& PreboundListener::operator=(PreboundListener&& other) noexcept {
    // Self-assignment would otherwise close the very socket the record keeps.
    if (this != &other) {
        if (tcp_fd >= 0) ::close(tcp_fd);
        plan = std::move(other.plan);
        tcp_fd = other.take_tcp_fd();
        http3_listener = std::move(other.http3_listener);
    }
    return *this;
}

PreboundListener::~PreboundListener() {
    if (tcp_fd >= 0) ::close(tcp_fd);
}

}  // namespace kirvo::serving
