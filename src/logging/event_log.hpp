#pragma once
// The process event log: DEBUG and INFO events go to kirvo.log, WARN and ERROR events to
// kirvo-error.log, both in the log directory, if the level filter lets them through. TRACE
// events are written nowhere. Events emitted before `init_tracing` are discarded.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "logging/level_filter.hpp"
#include "logging/log.hpp"
#include "logging/log_file.hpp"

namespace kirvo::logging {

class SiteLogDispatcher;

// A level filter and the two files it writes to.
class EventLog {
public:
    EventLog(LevelFilter filter, std::shared_ptr<LogFileHandle> main_log, std::shared_ptr<LogFileHandle> error_log);

    const LevelFilter& filter() const { return filter_; }

    // Whether an event of this level and target reaches one of the files.
    bool accepts(Level level, std::string_view target) const {
        return level >= Level::Debug && level <= Level::Error && filter_.enabled(level, target);
    }

    // Formats the event into one line and writes it, in one piece, to its file. A failed write
    // is dropped: logging never stops the process.
    void write(Level level, std::string_view message, std::initializer_list<Field> fields) const;

    // accepts() then write().
    void log(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields = {}) const {
        if (accepts(level, target)) write(level, message, fields);
    }

    // The fastest level check callers may use before asking accepts().
    Level min_level() const;

private:
    LevelFilter filter_;
    std::shared_ptr<LogFileHandle> main_log_;
    std::shared_ptr<LogFileHandle> error_log_;
};

// Opens "{dir}/kirvo.log" and "{dir}/kirvo-error.log" (creating `dir` first) and builds the
// event log with the filter of `level_text`.
core::Result<std::unique_ptr<EventLog>> open_event_log(const std::string& dir, std::string_view level_text);

// The process-wide logging handles, set once by `init_tracing`.
struct LogHandles {
    std::shared_ptr<LogFileHandle> main_log;
    std::shared_ptr<LogFileHandle> error_log;
    std::shared_ptr<SiteLogDispatcher> site_logs;
};

// The handles, or null before `init_tracing` succeeded.
const LogHandles* log_handles();

// Starts the process event log in the fixed log directory and the per-site log writer, and
// installs the event logger. Called once per process; an error stops the process.
core::Status init_tracing(std::string_view level_text);

// The same with the log directory as a parameter.
core::Status init_tracing_in(const std::string& dir, std::string_view level_text);

// While on, every WARN and ERROR event is also written to standard error, whatever the level
// filter says and whether or not the event log exists yet, one line each:
// "kirvo: warning: {message} {name=value ...}" ("kirvo: error: ..." for ERROR). The
// configuration test turns it on before it reads the first file.
void set_stderr_echo(bool on);

}  // namespace kirvo::logging
