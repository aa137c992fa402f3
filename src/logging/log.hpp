#pragma once
// Structured process events: a level, a target naming the module (used only by the level
// filter), a message and named fields. A disabled level costs one relaxed load. Events reach
// the process log files once `init_tracing` (event_log.hpp) ran; before that they are discarded.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace kirvo::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// One named field; the value is formatted when the field is built.
struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    Field(std::string_view n, double v);
};

// The targets the modules log under (the level filter selects by them).
inline constexpr std::string_view kTargetKirvo = "kirvo";
inline constexpr std::string_view kTargetConfig = "kirvo::config";
inline constexpr std::string_view kTargetRouter = "kirvo::router";
inline constexpr std::string_view kTargetTls = "kirvo::tls";
inline constexpr std::string_view kTargetHtkirvo = "kirvo::htkirvo";

namespace detail {
// The most verbose level any filter directive enables; below it nothing is looked at.
extern std::atomic<std::uint8_t> g_min_level;
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
bool target_enabled(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return false;
    return detail::target_enabled(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    if (enabled(level, target)) detail::emit(level, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}

}  // namespace kirvo::logging
