#pragma once
// The layout of one process event line:
//   "2026-03-01T09:15:02.418233Z  INFO starting kirvo master process workers=4\n"
// UTC time with microseconds, the level right-aligned in five characters, the message, then
// the fields as name=value. The target is never written, and neither are colour codes.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace kirvo::logging {

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// Appends "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC) to `out`.
void append_utc_micros(std::string& out, std::chrono::system_clock::time_point t);

// Appends the whole line, line feed included, to `out`.
void append_event_line(std::string& out, std::chrono::system_clock::time_point t, Level level,
                       std::string_view message, std::initializer_list<Field> fields);

}  // namespace kirvo::logging
