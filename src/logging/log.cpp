// Provisional event sink: stderr only. Replaced by the process event log.
#include "logging/log.hpp"
#include "logging/capture.hpp"

#include <cstdio>
#include <mutex>

namespace kirvo::logging {

Field::Field(std::string_view n, double v) : name(n), value(std::to_string(v)) {}

namespace detail {
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Info)};
namespace {
std::mutex g_capture_mu;
std::function<void(const CapturedEvent&)> g_capture;
}  // namespace

bool target_enabled(Level, std::string_view) { return true; }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    {
        std::lock_guard lk(g_capture_mu);
        if (g_capture) {
            CapturedEvent e{level, std::string(target), std::string(message), {}};
            for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
            g_capture(e);
            return;
        }
    }
    std::string line(message);
    for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
    std::fprintf(stderr, "%s\n", line.c_str());
}
}  // namespace detail

void set_capture(std::function<void(const CapturedEvent&)> fn) {
    std::lock_guard lk(detail::g_capture_mu);
    detail::g_capture = std::move(fn);
    detail::g_min_level.store(0, std::memory_order_relaxed);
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
