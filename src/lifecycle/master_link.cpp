#include "lifecycle/master_link.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "core/text.hpp"

namespace kirvo::lifecycle {

namespace {
std::atomic<pid_t> g_master_pid{0};
std::atomic<int> g_ready_fd{-1};
}  // namespace

void adopt_master_link() {
    g_master_pid.store(::getppid());
    const char* text = std::getenv(READY_FD_ENV);
    if (text == nullptr) return;
    const auto fd = core::parse_plain_u32(text);
    ::unsetenv(READY_FD_ENV);
    if (!fd || *fd < 3 || *fd > INT32_MAX) return;
    const int flags = ::fcntl(static_cast<int>(*fd), F_GETFD);
    if (flags < 0) return;  // not open: nothing to report on
    ::fcntl(static_cast<int>(*fd), F_SETFD, flags | FD_CLOEXEC);
    g_ready_fd.store(static_cast<int>(*fd));
}

pid_t remembered_master_pid() { return g_master_pid.load(); }

void report_worker_ready() {
    const int fd = g_ready_fd.exchange(-1);
    if (fd < 0) return;
    // A socket, so that a master which stopped listening costs an error, not a SIGPIPE.
    const char byte = 1;
    while (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

core::Status rearm_parent_death_signal() {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return core::KirvoError::io_errno(errno);
    // Checked after arming: a master that ends from here on kills this process.
    if (::getppid() != g_master_pid.load())
        return core::KirvoError::config("master exited before worker start-up finished");
    return {};
}

}  // namespace kirvo::lifecycle
