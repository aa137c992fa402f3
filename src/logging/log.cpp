// Where emitted events go: to the capture observer of a test when one is installed, to
// standard error while the configuration test echoes warnings, and to the process event log
// once `init_tracing` installed it. Before that they are discarded.
#include "logging/log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "logging/capture.hpp"
#include "logging/event_log.hpp"

namespace kirvo::logging {

// Shortest text that reads back as the same number ("0.5", not "0.500000").
Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

namespace detail {

// Nothing is enabled until an event logger or a capture exists.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Off)};

namespace {
std::mutex g_mu;  // guards g_capture and the recomputation of g_min_level
std::function<void(const CapturedEvent&)> g_capture;
std::atomic<bool> g_capture_active{false};
std::atomic<const EventLog*> g_event_log{nullptr};
std::atomic<bool> g_stderr_echo{false};

bool echoed(Level level) {
    return level >= Level::Warn && level <= Level::Error && g_stderr_echo.load(std::memory_order_relaxed);
}

// One line, written with one call so that lines of several threads never interleave.
void echo_to_stderr(Level level, std::string_view message, std::initializer_list<Field> fields) {
    std::string line = level == Level::Error ? "kirvo: error: " : "kirvo: warning: ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += f.value;
    }
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Caller holds g_mu.
void update_min_level() {
    std::uint8_t min = static_cast<std::uint8_t>(Level::Off);
    if (g_capture) min = 0;
    else if (const EventLog* log = g_event_log.load(std::memory_order_acquire))
        min = static_cast<std::uint8_t>(log->min_level());
    if (g_stderr_echo.load(std::memory_order_relaxed)) min = std::min(min, static_cast<std::uint8_t>(Level::Warn));
    g_min_level.store(min, std::memory_order_relaxed);
}
}  // namespace

bool install_event_log(std::unique_ptr<EventLog> log) {
    std::lock_guard lk(g_mu);
    if (g_event_log.load(std::memory_order_relaxed)) return false;
    g_event_log.store(log.release(), std::memory_order_release);  // installed for the process's life
    update_min_level();
    return true;
}

bool target_enabled(Level level, std::string_view target) {
    if (g_capture_active.load(std::memory_order_relaxed) || echoed(level)) return true;
    const EventLog* log = g_event_log.load(std::memory_order_acquire);
    return log && log->accepts(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (g_capture_active.load(std::memory_order_relaxed)) {
        std::lock_guard lk(g_mu);
        if (g_capture) {
            CapturedEvent e{level, std::string(target), std::string(message), {}};
            e.fields.reserve(fields.size());
            for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
            g_capture(e);
        }
    }
    if (echoed(level)) echo_to_stderr(level, message, fields);
    if (const EventLog* log = g_event_log.load(std::memory_order_acquire)) log->log(level, target, message, fields);
}

}  // namespace detail

void set_stderr_echo(bool on) {
    std::lock_guard lk(detail::g_mu);
    detail::g_stderr_echo.store(on, std::memory_order_relaxed);
    detail::update_min_level();
}

void set_capture(std::function<void(const CapturedEvent&)> fn) {
    std::lock_guard lk(detail::g_mu);
    detail::g_capture = std::move(fn);
    detail::g_capture_active.store(static_cast<bool>(detail::g_capture), std::memory_order_relaxed);
    detail::update_min_level();
}

struct EventCapture::Impl {
    mutable std::mutex mu;
    std::vector<CapturedEvent> events;
};

EventCapture::EventCapture() : impl_(new Impl) {
    set_capture([this](const CapturedEvent& e) {
        std::lock_guard lk(impl_->mu);
        impl_->events.push_back(e);
    });
}
EventCapture::~EventCapture() {
    set_capture({});
    delete impl_;
}
std::vector<CapturedEvent> EventCapture::events() const {
    std::lock_guard lk(impl_->mu);
    return impl_->events;
}
bool EventCapture::has(Level level, std::string_view message) const {
    std::lock_guard lk(impl_->mu);
    for (const auto& e : impl_->events)
        if (e.level == level && e.message == message) return true;
    return false;
}
void EventCapture::clear() {
    std::lock_guard lk(impl_->mu);
    impl_->events.clear();
}

}  // namespace kirvo::logging
