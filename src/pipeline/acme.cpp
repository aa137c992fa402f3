#include "pipeline/acme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace kirvo::pipeline {

namespace {

bool ascii_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

bool is_acme_path(std::string_view routing_path) noexcept { return routing_path.starts_with(ACME_PREFIX); }

std::string_view acme_token(std::string_view routing_path) noexcept {
    while (routing_path.starts_with(ACME_PREFIX)) routing_path.remove_prefix(ACME_PREFIX.size());
    return routing_path;
}

bool is_valid_acme_token(std::string_view token) noexcept {
    if (token.empty() || token == "." || token == "..") return false;
    for (char c : token)
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool is_valid_acme_host(std::string_view host, const std::vector<std::string>& reserved) noexcept {
    if (host.empty() || host == "." || host == "..") return false;
    for (char c : host)
        if (!ascii_alnum(c) && c != '.' && c != ':' && c != '[' && c != ']' && c != '-') return false;
    for (const std::string& r : reserved)
        if (core::iequals(host, r)) return false;
    return true;
}

core::Result<std::optional<std::string>> read_acme_challenge(const std::string& root, std::string_view host,
                                                             std::string_view token) {
    // Host and token are single path components (checked by the callers), so refusing a
    // symbolic link at each of the two steps keeps the lookup inside the root.
    Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.ok()) return std::optional<std::string>{};
    Fd dir_fd(::openat(root_fd.get(), std::string(host).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd.ok()) return std::optional<std::string>{};
    // Non-blocking so that a FIFO planted there cannot hold the thread in open().
    Fd file(::openat(dir_fd.get(), std::string(token).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.ok()) return std::optional<std::string>{};
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<std::string>{};
    // Challenge answers are a few dozen bytes; a small cap keeps this read, done inline on the
    // request's thread, as cheap as any small static file.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > ACME_MAX_BYTES) return std::optional<std::string>{};

    std::string bytes(ACME_MAX_BYTES + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::KirvoError::io_errno(errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > ACME_MAX_BYTES) return std::optional<std::string>{};  // grew past the cap meanwhile
    bytes.resize(have);
    return std::optional<std::string>{std::move(bytes)};
}

}  // namespace kirvo::pipeline
