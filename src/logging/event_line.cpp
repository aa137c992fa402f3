/*
 * Builds the text of one log line by appending to a string the caller owns, so a caller can reuse
 * one buffer for many lines. The line function writes the timestamp first, then the padded level,
 * the message and the fields. Nothing here filters, locks or does I/O.
 */
#include "logging/event_line.hpp"

#include <ctime>

namespace kirvo::logging {

std::string_view level_label(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "  OFF";
}

namespace {
// Fills the buffer from the right, so short values get leading zeros: 7 with width 2 gives "07".
// Digits beyond the width are lost, the value must not be negative and the width must not exceed
// 16.
void append_digits(std::string& out, long value, int width) {
    char buf[16];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}
}  // namespace

void append_utc_micros(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    long frac = static_cast<long>(us % 1'000'000);
    if (frac < 0) {  // before 1970: floor, not truncation
        // One microsecond before the epoch gives 0 seconds and -1; this turns it into second -1
        // and 999999, printed as 23:59:59.999999.
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    // The _r form fills a local struct, so threads formatting at once share no buffer.
    gmtime_r(&secs, &tm);
    append_digits(out, tm.tm_year + 1900L, 4);
    out += '-';
    append_digits(out, tm.tm_mon + 1L, 2);
    out += '-';
    append_digits(out, tm.tm_mday, 2);
    out += 'T';
    append_digits(out, tm.tm_hour, 2);
    out += ':';
    append_digits(out, tm.tm_min, 2);
    out += ':';
    append_digits(out, tm.tm_sec, 2);
    out += '.';
    append_digits(out, frac, 6);
    out += 'Z';
}

void append_event_line(std::string& out, std::chrono::system_clock::time_point t, Level level,
                       std::string_view message, std::initializer_list<Field> fields) {
    append_utc_micros(out, t);
    out += ' ';
    out += level_label(level);
    out += ' ';
    out += message;
    // The level already left a trailing space, so with an empty message the first field must not
    // add a second.
    bool first = message.empty();
    for (const auto& f : fields) {
        if (!first) out += ' ';
        first = false;
        out += f.name;
        out += '=';
        out += f.value;
    }
    out += '\n';
}

}  // namespace kirvo::logging
