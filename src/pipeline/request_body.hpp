#pragma once
// Reading a request body in full before dispatch, so that it can be sent again to another
// backend or handed to the FastCGI client: held in memory up to a threshold, spilled to a
// temporary file "body-{pid}-{n}" beyond it (or always, in file-only mode), and replayed as a
// fresh body stream as often as needed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/values.hpp"
#include "core/body.hpp"
#include "core/error.hpp"
#include "router/route.hpp"

namespace kirvo::pipeline {

// Source of the "{n}" of spill file names: one value per file made by this process, from 0.
extern std::atomic<std::uint64_t> BODY_COUNTER;

// Where and how a location spills request bodies.
struct BodyBufferSettings {
    std::string temp_path{router::DEFAULT_CLIENT_BODY_TEMP_PATH};
    std::uint64_t buffer_size = router::DEFAULT_CLIENT_BODY_BUFFER_SIZE;  // bytes held in memory
    std::uint64_t write_size = 2 * router::DEFAULT_CLIENT_BODY_BUFFER_SIZE;  // bytes per write; 0 counts as 1
    config::ClientBodyInFileOnly in_file_only = config::ClientBodyInFileOnly::Off;

    static BodyBufferSettings of(const router::Route& route);
};

// Owner of a spill file: an armed guard removes the file when it goes (a failure to remove is
// ignored); a disarmed one leaves it. Move-only.
class TempBodyFileGuard {
public:
    TempBodyFileGuard(std::string path, bool armed) : path_(std::move(path)), armed_(armed) {}
    TempBodyFileGuard(TempBodyFileGuard&& other) noexcept
        : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
    TempBodyFileGuard& operator=(TempBodyFileGuard&& other) noexcept;
    TempBodyFileGuard(const TempBodyFileGuard&) = delete;
    TempBodyFileGuard& operator=(const TempBodyFileGuard&) = delete;
    ~TempBodyFileGuard() { release(); }

    const std::string& path() const noexcept { return path_; }
    bool armed() const noexcept { return armed_; }
    void disarm() noexcept { armed_ = false; }
    // Removes the file now when armed; later calls do nothing.
    void release() noexcept;

private:
    std::string path_;
    bool armed_;
};

// A complete request body: its bytes, or the path of its spill file, or neither (an empty
// body in file-only mode).
struct BufferedRequestBody {
    std::optional<std::string> memory;
    std::optional<std::string> file;
    std::uint64_t length = 0;  // bytes of the body, wherever they are

    // A fresh stream over the same content, its length known: the bytes in one chunk, the
    // file in chunks of 4096 bytes, or an empty stream. Fails with the Io error of opening the
    // file.
    core::Result<core::BodyStreamPtr> body() const;
};

struct BufferedBody {
    BufferedRequestBody body;
    std::optional<TempBodyFileGuard> file_guard;  // set when the body was spilled
};

// Reads `body` (null: an empty body) to its end. Each wait for a chunk is limited to
// `idle_timeout` (zero: no limit), else ConfigError "client body timeout"; more than `limit`
// bytes give ConfigError "request body too large" (exactly the limit passes). An error of the
// stream ends it as it is. File-system work runs on `pool` and fails with its Io error; a
// spill file made by a reading that fails or is abandoned is removed at once. On success the
// guard of a spill file is armed unless the mode is `On`.
boost::asio::awaitable<core::Result<BufferedBody>> buffer_request_body(core::BodyStreamPtr body,
                                                                       std::optional<std::uint64_t> limit,
                                                                       std::chrono::milliseconds idle_timeout,
                                                                       const BodyBufferSettings& settings,
                                                                       boost::asio::thread_pool& pool);

}  // namespace kirvo::pipeline
