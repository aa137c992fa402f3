#include "pipeline/request_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/async.hpp"
#include "core/body_wrappers.hpp"

namespace kirvo::pipeline {

std::atomic<std::uint64_t> BODY_COUNTER{0};

namespace {

constexpr std::size_t REPLAY_CHUNK = 4096;
// Name clashes tolerated before creating a spill file gives up.
constexpr int MAX_NAME_CLASHES = 1000;

core::KirvoError io_error(int code) { return core::KirvoError::io(core::IoError::from_errno(code)); }

// An open spill file. Pool tasks hold it by shared pointer, so a write still running when the
// reading is abandoned never touches freed memory.
struct SpillFile {
    int fd = -1;
    std::string path;
    ~SpillFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Makes the directory with its parents and a new file in it. The file is created exclusively,
// without following a link and readable by the owner only: a file planted under the next name
// is skipped, never truncated or written through.
core::Result<std::shared_ptr<SpillFile>> create_spill_file(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return io_error(ec.value());
    const int pid = static_cast<int>(::getpid());
    for (int attempt = 0;; ++attempt) {
        auto file = std::make_shared<SpillFile>();
        file->path = fmt::format("{}{}body-{}-{}", dir, dir.ends_with('/') ? "" : "/", pid,
                                 BODY_COUNTER.fetch_add(1, std::memory_order_relaxed));
        file->fd = ::open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file->fd >= 0) return file;
        const int err = errno;
        if (err != EEXIST || attempt >= MAX_NAME_CLASHES) return io_error(err);
    }
}

// Writes all of `bytes` in pieces of at most `piece` bytes, each written in full.
core::Status write_pieces(int fd, std::string_view bytes, std::uint64_t piece) {
    while (!bytes.empty()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bytes.size()));
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, bytes.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return io_error(errno);
            done += static_cast<std::size_t>(w);
        }
        bytes.remove_prefix(n);
    }
    return {};
}

core::KirvoError task_failed() { return core::KirvoError::io(core::IoError::custom(EIO, "background task failed")); }

// Runs `fn` on the pool; an exception that escapes it becomes "background task failed".
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> on_pool(boost::asio::thread_pool& pool, Fn fn) {
    try {
        co_return co_await core::run_blocking(pool, std::move(fn));
    } catch (...) {
        co_return task_failed();
    }
}

// A spill file of `length` bytes replayed in fixed chunks; its length is known up front, so a
// backend request carries it as Content-Length.
class FileReplayStream final : public core::BodyStream {
public:
    FileReplayStream(int fd, std::uint64_t length) : file_(fd), left_(length) {}
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (left_ == 0) co_return std::optional<core::BodyChunk>{};
        std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(REPLAY_CHUNK, left_)), '\0');
        for (;;) {
            const ssize_t n = ::read(file_.fd(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) co_return io_error(errno);
            // The file is ours alone: shorter than what was written means it was damaged.
            if (n == 0) co_return core::KirvoError::io(core::IoError::custom(EIO, "request body file ended early"));
            buf.resize(static_cast<std::size_t>(n));
            left_ -= static_cast<std::uint64_t>(n);
            co_return std::optional<core::BodyChunk>{core::BodyChunk{std::move(buf)}};
        }
    }
    std::optional<std::uint64_t> size_hint() const override { return left_; }

private:
    core::FileHandle file_;
    std::uint64_t left_;
};

}  // namespace

BodyBufferSettings BodyBufferSettings::of(const router::Route& route) {
    return BodyBufferSettings{route.client_body_temp_path, route.client_body_buffer_size,
                              route.client_body_temp_file_write_size, route.client_body_in_file_only};
}

TempBodyFileGuard& TempBodyFileGuard::operator=(TempBodyFileGuard&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

void TempBodyFileGuard::release() noexcept {
    if (!armed_) return;
    armed_ = false;
    ::unlink(path_.c_str());  // already gone, or a path the system refuses: nothing to do
}

core::Result<core::BodyStreamPtr> BufferedRequestBody::body() const {
    if (memory) return core::BodyStreamPtr(std::make_unique<core::MemoryBodyStream>(*memory));
    if (file) {
        const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return io_error(errno);
        return core::BodyStreamPtr(std::make_unique<FileReplayStream>(fd, length));
    }
    return core::BodyStreamPtr(std::make_unique<core::MemoryBodyStream>(std::string()));
}

boost::asio::awaitable<core::Result<BufferedBody>> buffer_request_body(core::BodyStreamPtr body,
                                                                       std::optional<std::uint64_t> limit,
                                                                       std::chrono::milliseconds idle_timeout,
                                                                       const BodyBufferSettings& settings,
                                                                       boost::asio::thread_pool& pool) {
    const BodyBufferSettings s = settings;
    const bool file_only = s.in_file_only != config::ClientBodyInFileOnly::Off;
    const std::uint64_t piece = std::max<std::uint64_t>(s.write_size, 1);
    if (body && idle_timeout > std::chrono::milliseconds::zero())
        body = std::make_unique<core::IdleTimeoutBodyStream>(std::move(body), idle_timeout, [] {
            return core::KirvoError::config("client body timeout");
        });

    std::string memory;
    std::uint64_t total = 0;
    std::shared_ptr<SpillFile> file;
    // Armed from the moment the file exists: a reading that fails or is abandoned removes it.
    std::optional<TempBodyFileGuard> guard;

    while (body) {
        auto next = co_await body->next();
        if (!next.ok()) co_return std::move(next).error();
        if (!next.value()) break;
        const std::uint64_t n = next.value()->size();
        total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
        if (limit && total > *limit) co_return core::KirvoError::config("request body too large");
        auto bytes = core::chunk_bytes(std::move(*next.value()));
        if (!bytes.ok()) co_return std::move(bytes).error();

        if (!file && (file_only || memory.size() + n > s.buffer_size)) {
            auto create = [dir = s.temp_path] { return create_spill_file(dir); };
            auto created = co_await on_pool(pool, std::move(create));
            if (!created.ok()) co_return std::move(created).error();
            file = std::move(created).value();
            guard.emplace(file->path, true);
            // What was held goes to the file together with the chunk that crossed the threshold.
            memory += *bytes;
            *bytes = std::move(memory);
            memory = std::string();
        }
        if (file) {
            auto write = [file, data = std::move(*bytes), piece] { return write_pieces(file->fd, data, piece); };
            core::Status written = co_await on_pool(pool, std::move(write));
            if (!written.ok()) co_return std::move(written).error();
        } else {
            memory += *bytes;
        }
    }

    BufferedBody out;
    out.body.length = total;
    if (file) {
        out.body.file = file->path;
        file.reset();  // every write has completed: closing it here is all that is left
        if (s.in_file_only == config::ClientBodyInFileOnly::On) guard->disarm();
        out.file_guard = std::move(guard);
    } else if (!file_only) {
        out.body.memory = std::move(memory);
    }
    co_return out;
}

}  // namespace kirvo::pipeline
