#include "logging/event_log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/paths.hpp"
#include "logging/event_line.hpp"
#include "logging/site_log.hpp"

namespace kirvo::logging {

namespace detail {
// Installs the process-wide event logger; false when one is installed already.
bool install_event_log(std::unique_ptr<EventLog> log);
}  // namespace detail

EventLog::EventLog(LevelFilter filter, std::shared_ptr<LogFileHandle> main_log,
                   std::shared_ptr<LogFileHandle> error_log)
    : filter_(std::move(filter)), main_log_(std::move(main_log)), error_log_(std::move(error_log)) {}

Level EventLog::min_level() const { return std::max(Level::Debug, filter_.most_verbose()); }

void EventLog::write(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    LogFileHandle* file = nullptr;
    switch (level) {
        case Level::Debug:
        case Level::Info: file = main_log_.get(); break;
        case Level::Warn:
        case Level::Error: file = error_log_.get(); break;
        default: return;
    }
    // The whole line is formatted before the file's lock is taken.
    thread_local std::string line;
    line.clear();
    append_event_line(line, std::chrono::system_clock::now(), level, message, fields);
    (void)file->write_all(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);  // keep no huge buffer per thread
}

namespace {
struct ProcessLogFiles {
    std::shared_ptr<LogFileHandle> main_log;
    std::shared_ptr<LogFileHandle> error_log;
};

// The directory, then kirvo.log, then kirvo-error.log; the first failure is returned.
core::Result<ProcessLogFiles> open_process_logs(const std::string& dir) {
    KIRVO_TRY_VOID(create_log_dir(dir));
    KIRVO_TRY(auto main_log, LogFileHandle::open(dir + "/kirvo.log"));
    KIRVO_TRY(auto error_log, LogFileHandle::open(dir + "/kirvo-error.log"));
    return ProcessLogFiles{std::move(main_log), std::move(error_log)};
}
}  // namespace

core::Result<std::unique_ptr<EventLog>> open_event_log(const std::string& dir, std::string_view level_text) {
    KIRVO_TRY(auto files, open_process_logs(dir));
    return std::make_unique<EventLog>(LevelFilter::from_level_text(level_text), std::move(files.main_log),
                                      std::move(files.error_log));
}

namespace {
// Written once, then read without a lock for the rest of the process.
std::atomic<const LogHandles*> LOG_HANDLES{nullptr};
}  // namespace

const LogHandles* log_handles() { return LOG_HANDLES.load(std::memory_order_acquire); }

core::Status init_tracing_in(const std::string& dir, std::string_view level_text) {
    KIRVO_TRY(auto files, open_process_logs(dir));

    SiteLogOptions opts;
    opts.dir = dir;
    KIRVO_TRY(auto dispatcher, SiteLogDispatcher::create(std::move(opts)));

    auto handles = std::make_unique<LogHandles>(LogHandles{files.main_log, files.error_log, std::move(dispatcher)});
    const LogHandles* expected = nullptr;
    if (LOG_HANDLES.compare_exchange_strong(expected, handles.get(), std::memory_order_acq_rel)) {
        (void)handles.release();  // lives for the rest of the process
    } else {
        handles.reset();  // a second start: its writer thread is closed again
    }

    auto log = std::make_unique<EventLog>(LevelFilter::from_level_text(level_text), std::move(files.main_log),
                                          std::move(files.error_log));
    if (!detail::install_event_log(std::move(log))) {
        std::fputs("failed to set global default subscriber\n", stderr);
        std::exit(1);
    }
    return {};
}

core::Status init_tracing(std::string_view level_text) {
    return init_tracing_in(std::string(core::LOG_DIR), level_text);
}

}  // namespace kirvo::logging
