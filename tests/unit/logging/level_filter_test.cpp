#include <gtest/gtest.h>

#include "logging/event_log.hpp"
#include "logging/level_filter.hpp"
#include "temp_dir.hpp"

namespace kirvo::logging {
namespace {

using testing::read_file;
using testing::TempDir;

enum class Dest { None, Main, Error };

struct FilterCase {
    std::string_view level_text;
    Level level;
    std::string_view target;
    Dest dest;
};

// Which event reaches which file, for a given level text.
TEST(LevelFilter, EventsReachTheirFile) {
    const std::vector<FilterCase> cases = {
        {"info", Level::Info, "kirvo::config", Dest::Main},
        {"info", Level::Warn, "kirvo::config", Dest::Error},
        {"info", Level::Error, "kirvo::config", Dest::Error},
        {"info", Level::Debug, "kirvo::config", Dest::None},
        {"info", Level::Trace, "kirvo::config", Dest::None},
        {"debug", Level::Debug, "kirvo::config", Dest::Main},
        {"trace", Level::Trace, "kirvo::config", Dest::None},
        {"trace", Level::Debug, "kirvo::config", Dest::Main},
        {"error", Level::Info, "kirvo::config", Dest::None},
        {"error", Level::Warn, "kirvo::config", Dest::None},
        {"error", Level::Error, "kirvo::config", Dest::Error},
        {"off", Level::Error, "kirvo::config", Dest::None},
        {"info,kirvo::router=debug", Level::Debug, "kirvo::router", Dest::Main},
        {"info,kirvo::router=debug", Level::Debug, "kirvo::router::select", Dest::Main},
        {"info,kirvo::router=debug", Level::Debug, "kirvo::config", Dest::None},
        {"info,kirvo::router=debug", Level::Info, "kirvo::config", Dest::Main},
        // The most specific directive decides, also when it is the stricter one.
        {"debug,kirvo::tls=warn", Level::Info, "kirvo::tls", Dest::None},
        {"debug,kirvo::tls=warn", Level::Info, "kirvo::config", Dest::Main},
        {"warn,kirvo::router=off", Level::Error, "kirvo::router", Dest::None},
        {"warn,kirvo::router=off", Level::Error, "kirvo::proxy", Dest::Error},
        // Without a catch-all directive only the named targets pass.
        {"kirvo::pipeline=info", Level::Info, "kirvo::pipeline", Dest::Main},
        {"kirvo::pipeline=info", Level::Error, "kirvo::config", Dest::None},
        // A target alone enables everything under it.
        {"kirvo", Level::Debug, "kirvo::cache", Dest::Main},
        {"kirvo", Level::Info, "other", Dest::None},
        {"loud=info,debug", Level::Debug, "x", Dest::Main},
        // A directive that does not parse: the whole text means "info".
        {"info,kirvo=loud", Level::Debug, "kirvo::config", Dest::None},
        {"info,kirvo=loud", Level::Info, "kirvo::config", Dest::Main},
        {"debug,=warn", Level::Debug, "kirvo::config", Dest::None},
        {"debug,kirvo::router=", Level::Debug, "kirvo::router", Dest::None},
        // Empty text: nothing passes at all.
        {"", Level::Error, "kirvo::config", Dest::None},
        {"", Level::Info, "kirvo::config", Dest::None},
        // Letter case, blanks around items and empty items.
        {"WARN", Level::Warn, "kirvo::config", Dest::Error},
        {" info , ,kirvo::cache=debug,", Level::Debug, "kirvo::cache", Dest::Main},
        // A later directive for the same target replaces the earlier one.
        {"debug,kirvo::x=debug,kirvo::x=error", Level::Warn, "kirvo::x", Dest::None},
        // Span-scoped directives parse but never apply: no span is open around events.
        {"info,kirvo[conn]=debug", Level::Debug, "kirvo::serving", Dest::None},
        {"info,kirvo[conn]=debug", Level::Info, "kirvo::serving", Dest::Main},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level text \"" << c.level_text << "\", level "
                                          << static_cast<int>(c.level) << ", target " << c.target);
        TempDir dir;
        auto log = open_event_log(dir.path(), c.level_text);
        ASSERT_TRUE(log.ok()) << log.error().display();
        (*log)->log(c.level, c.target, "the event", {{"n", 1}});
        const std::string main = read_file(dir / "kirvo.log");
        const std::string error = read_file(dir / "kirvo-error.log");
        EXPECT_EQ(main.find("the event n=1\n") != std::string::npos, c.dest == Dest::Main) << main;
        EXPECT_EQ(error.find("the event n=1\n") != std::string::npos, c.dest == Dest::Error) << error;
        EXPECT_EQ(std::count(main.begin(), main.end(), '\n') + std::count(error.begin(), error.end(), '\n'),
                  c.dest == Dest::None ? 0 : 1);
    }
}

// The cheap level check callers make first must never hide an event the filter would pass.
TEST(LevelFilter, MinimumLevel) {
    struct Case {
        std::string_view text;
        Level min;
    };
    const std::vector<Case> cases = {
        {"info", Level::Info},
        {"warn,kirvo::router=debug", Level::Debug},
        {"trace", Level::Debug},  // TRACE is written nowhere, so it need not be looked at
        {"error", Level::Error},
        {"", Level::Off},
        {"off", Level::Off},
        {"info,kirvo=loud", Level::Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EventLog log(LevelFilter::from_level_text(c.text), nullptr, nullptr);
        EXPECT_EQ(log.min_level(), c.min);
    }
}

TEST(LevelFilter, ParseRejectsWholeTextOnOneBadDirective) {
    EXPECT_TRUE(LevelFilter::parse("info,kirvo::router=debug").has_value());
    EXPECT_FALSE(LevelFilter::parse("info,kirvo=loud").has_value());
    EXPECT_FALSE(LevelFilter::parse("kirvo router=info").has_value());
    EXPECT_FALSE(LevelFilter::parse("kirvo[span=info").has_value());
    auto empty = LevelFilter::parse("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->most_verbose(), Level::Off);
}

}  // namespace
}  // namespace kirvo::logging
