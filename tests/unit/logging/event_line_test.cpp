/*
 * Pins down the text of a log line byte by byte, first from the formatting function with fixed
 * times and then from a file written through the event log. The fixed cases compare whole lines;
 * the written line has the current time, so its timestamp is checked only in part.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "logging/event_line.hpp"
#include "logging/event_log.hpp"
#include "temp_dir.hpp"

namespace kirvo::logging {
namespace {

// Builds a time point from calendar values in UTC. The tm structure counts years from 1900 and
// months from 0, so March 2026 becomes 126 and 2. timegm is used because mktime would apply the
// local time zone.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, long micros) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

std::string line_of(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                    std::initializer_list<Field> fields) {
    std::string out;
    append_event_line(out, t, level, message, fields);
    return out;
}

// Level names are right-aligned to five columns, which puts two spaces before INFO and WARN and
// one before ERROR. Values are not quoted even when they contain spaces, and an empty message
// leaves no extra space before the first field.
TEST(EventLine, ExactLayout) {
    const auto t = utc(2026, 3, 1, 9, 15, 2, 418233);
    struct Case {
        std::string got;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {line_of(t, Level::Info, "starting kirvo master process", {{"workers", 4}}),
         "2026-03-01T09:15:02.418233Z  INFO starting kirvo master process workers=4\n"},
        {line_of(t, Level::Warn, "alert: example", {}), "2026-03-01T09:15:02.418233Z  WARN alert: example\n"},
        {line_of(t, Level::Error, "listener failed", {{"addr", "0.0.0.0:80"}, {"error", "Address in use"}}),
         "2026-03-01T09:15:02.418233Z ERROR listener failed addr=0.0.0.0:80 error=Address in use\n"},
        {line_of(t, Level::Debug, "m", {{"ok", true}, {"ratio", 0.5}, {"neg", -3}}),
         "2026-03-01T09:15:02.418233Z DEBUG m ok=true ratio=0.5 neg=-3\n"},
        {line_of(t, Level::Trace, "t", {}), "2026-03-01T09:15:02.418233Z TRACE t\n"},
        {line_of(t, Level::Info, "", {{"a", "b"}}), "2026-03-01T09:15:02.418233Z  INFO a=b\n"},
        // Leading zeros everywhere, including the microseconds.
        {line_of(utc(1970, 1, 1, 0, 0, 0, 7), Level::Info, "x", {}), "1970-01-01T00:00:00.000007Z  INFO x\n"},
        {line_of(utc(2024, 12, 31, 23, 59, 59, 999999), Level::Info, "x", {}),
         "2024-12-31T23:59:59.999999Z  INFO x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A line written through the event log: current UTC time, no target, no colour codes.
TEST(EventLine, WrittenLineHasNoTargetOrColour) {
    testing::TempDir dir;
    auto log = open_event_log(dir.path(), "debug");
    ASSERT_TRUE(log.ok());
    const auto before = std::chrono::system_clock::now();
    (*log)->log(Level::Warn, "kirvo::config", "unsupported directive ignored", {{"directive", "foo"}});
    // A warning goes to the error log, so that is the file to read.
    const std::string text = testing::read_file(dir / "kirvo-error.log");
    // The timestamp is 27 characters long: 10 for the date, T, 8 for the time, a dot, 6 digits and
    // Z. The rest of the line starts there.
    ASSERT_EQ(text.size(), 27u + std::string_view("  WARN unsupported directive ignored directive=foo\n").size()) << text;
    EXPECT_EQ(text.substr(27), "  WARN unsupported directive ignored directive=foo\n");
    EXPECT_EQ(text.find("kirvo::config"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // Only the first 11 characters, the date and the T, are compared, since the clock moves on
    // between taking this time and writing the line.
    std::string prefix;
    append_utc_micros(prefix, before);
    EXPECT_EQ(text.substr(0, 11), prefix.substr(0, 11));  // same day (UTC), barring midnight
    EXPECT_EQ(text[26], 'Z');
}

}  // namespace
}  // namespace kirvo::logging
