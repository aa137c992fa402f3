#pragma once
// Per-site log files, /var/log/kirvo/kirvo-{site}.log, written by one thread per process
// ("kirvo-site-logs"). Request tasks only queue finished lines: queuing never waits, and a
// full queue drops the line and counts it. The writer batches lines in a 256 KiB buffer per
// site and writes them out when a buffer fills and at least every 250 ms; closing drains
// every accepted line into its file.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "logging/site_log_queue.hpp"

namespace kirvo::logging {

// Lines dropped because the queue was full, since the writer last reported them.
extern std::atomic<std::uint64_t> DROPPED_SITE_LOG_LINES;

struct SiteLogOptions {
    std::string dir = std::string(core::LOG_DIR);  // where kirvo-{site}.log files live
    std::size_t capacity = 65536;             // queued lines
    std::size_t buffer_size = 256 * 1024;     // per site file
    std::chrono::milliseconds flush_interval{250};
    // Receives each standard-error message (without its line feed); standard error when empty.
    std::function<void(std::string_view)> report;
    // The drop counter; DROPPED_SITE_LOG_LINES when null.
    std::atomic<std::uint64_t>* dropped = nullptr;
};

// The sending side of the site-log queue, owning the writer thread.
class SiteLogDispatcher {
public:
    // Creates the queue and starts the writer thread; the error of starting it is returned.
    static core::Result<std::unique_ptr<SiteLogDispatcher>> create(SiteLogOptions options);
    // Closes (draining every accepted line) and waits for the thread.
    ~SiteLogDispatcher();
    SiteLogDispatcher(const SiteLogDispatcher&) = delete;
    SiteLogDispatcher& operator=(const SiteLogDispatcher&) = delete;

    // Queues one line; never blocks, never fails. A full queue counts a drop; after close the
    // line is discarded silently.
    void send(std::string_view site, std::string_view line);

    // Flushes and reopens every open site file; blocks until the writer answered.
    // "site log worker stopped" (broken pipe) once closed.
    core::Status reopen();

    // Stops accepting lines, writes every accepted line to its file, flushes and closes the
    // files and ends the thread. Blocks until the thread has ended; later calls return at once.
    void close();

private:
    explicit SiteLogDispatcher(SiteLogOptions options);
    void run();
    void wake();

    SiteLogOptions opts_;
    std::atomic<std::uint64_t>* dropped_;
    SiteLogQueue queue_;

    std::atomic<bool> wake_pending_{false};
    std::mutex mu_;
    std::condition_variable cv_;       // wakes the writer
    std::condition_variable done_cv_;  // tells closers the writer finished
    std::vector<std::promise<core::Status>> reopen_requests_;
    bool closing_ = false;
    bool finished_ = false;
    std::once_flag join_once_;
    std::thread thread_;
};

// Queues `line` for the site's own log file (a line feed is added when written). Does nothing
// before logging is initialised.
void write_site_log_line(std::string_view site, std::string_view line);

// One WARN event of the logging module: "alert: " followed by `message`.
void log_alert(std::string_view message);

// Reopens the two process logs, then every open site log, in place. Errors: "logging not
// initialized" before initialisation, the reopen errors, "site log worker stopped".
core::Status reopen_logs();

// Gives the two open process logs to `uid` and `gid`: a master running as root makes them, and
// its workers, which no longer run as root, open them again after a rotation.
core::Status hand_event_logs(uid_t uid, gid_t gid);

// Drains the site-log queue into the files and stops the writer: the orderly exit of every
// process calls it so that no accepted line is lost. Lines queued afterwards are discarded.
void close_site_logs();

}  // namespace kirvo::logging
