// The table-driven directive dispatch: each generic setter, arity, handlers and the
// optional sub-record, on a record made for the test.

#include <gtest/gtest.h>

#include "config/directive_table.hpp"
#include "logging/capture.hpp"

namespace kirvo::config {
namespace {

// Applies single directives to a plain record through the table and compares the whole record with
// an expected one. Rec offers plain and optional members of the shapes the setters take, several
// with non-zero defaults so that an unwanted write shows. table() binds names to those members and
// to two handlers, line() builds a directive, and the tests pass both to apply, try_apply or
// apply_optional. The last two tests leave the table: one captures logged warnings, the other
// checks how paths are made printable.
struct Rec {
    bool flag = false;
    std::optional<bool> opt_flag;
    std::uint16_t u16 = 7;
    std::optional<std::uint32_t> opt_u32;
    std::uint64_t u64 = 1;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> time;
    std::string text = "old";
    std::optional<std::string> opt_text;
    std::vector<std::string> list{"x"};
    std::optional<std::vector<std::string>> opt_list;
    std::vector<std::string> replaced{"keep"};
    int handled = 0;
    // Compares all members, so a row that writes to a second member fails its case even when the
    // intended value is right.
    bool operator==(const Rec&) const = default;
};

// Records how many arguments arrived, so handled stays 0 when the row's minimum stops the call.
DirectiveOutcome count_args(Rec& r, const ConfigDirective& d, const ParseContext&) {
    r.handled = static_cast<int>(d.args.size());
    return DirectiveOutcome::Applied;
}

// Reads args[0] without a size check and relies on its row's minimum of 1 to keep empty lists
// away. On error the record is unchanged, because handled is set only after the check.
core::Result<DirectiveOutcome> must_be_ok(Rec& r, const ConfigDirective& d, const ParseContext&) {
    if (d.args[0] != "ok") return core::KirvoError::config("bad value " + d.args[0]);
    r.handled = -1;
    return DirectiveOutcome::Applied;
}

const DirectiveTable<Rec>& table() {
    // Built on the first call and shared by the tests; it holds no record state, since each call
    // is given its record. The trailing number in a row is the least number of arguments:
    // "replaced" accepts none because of its 0, and "handled" needs 2 but also takes 3.
    static const DirectiveTable<Rec> t{
        rows::flag("flag", &Rec::flag),
        rows::flag("opt_flag", &Rec::opt_flag),
        rows::number("u16", &Rec::u16),
        rows::number("opt_u32", &Rec::opt_u32),
        rows::number("u64", &Rec::u64),
        rows::size("size", &Rec::size),
        rows::time("time", &Rec::time),
        rows::text("text", &Rec::text),
        rows::text("opt_text", &Rec::opt_text),
        rows::list_append("list", &Rec::list),
        rows::list_replace("opt_list", &Rec::opt_list),
        rows::list_replace("replaced", &Rec::replaced, 0),
        rows::handler<Rec>("handled", 2, &count_args),
        rows::fallible<Rec>("checked", 1, &must_be_ok),
    };
    return t;
}

// The empty third member marks a simple directive with no block of children.
ConfigDirective line(std::string name, std::vector<std::string> args) { return {std::move(name), std::move(args), std::nullopt}; }

TEST(DirectiveTable, Setters) {
    struct Case {
        ConfigDirective d;
        // Skipped means the name has a row but the arguments were not usable, Unknown that no row
        // has the name; both must leave the record as it was.
        DirectiveOutcome outcome;
        std::function<void(Rec&)> expect;  // what the record should become from the defaults
    };
    using O = DirectiveOutcome;
    // Number rows take a leading plus and stop at the member's range: 65535 fits u16, 65536 leaves
    // the default 7. They take no unit, so "1k" is skipped for u64, while the size row turns it
    // into 1 * 1024. Names are matched with case, which makes "Flag" unknown.
    const Case cases[] = {
        {line("flag", {"on"}), O::Applied, [](Rec& r) { r.flag = true; }},
        {line("flag", {"maybe"}), O::Skipped, [](Rec&) {}},
        {line("flag", {}), O::Skipped, [](Rec&) {}},
        {line("opt_flag", {"off"}), O::Applied, [](Rec& r) { r.opt_flag = false; }},
        {line("u16", {"+65535"}), O::Applied, [](Rec& r) { r.u16 = 65535; }},
        {line("u16", {"65536"}), O::Skipped, [](Rec&) {}},
        {line("opt_u32", {"4294967295"}), O::Applied, [](Rec& r) { r.opt_u32 = 4294967295u; }},
        {line("opt_u32", {"4294967296"}), O::Skipped, [](Rec&) {}},
        {line("u64", {"18446744073709551615"}), O::Applied, [](Rec& r) { r.u64 = 18446744073709551615ULL; }},
        {line("u64", {"1k"}), O::Skipped, [](Rec&) {}},
        {line("size", {"1k", "ignored"}), O::Applied, [](Rec& r) { r.size = 1024; }},
        {line("time", {"2m"}), O::Applied, [](Rec& r) { r.time = 120; }},
        {line("time", {"soon"}), O::Skipped, [](Rec&) {}},
        {line("text", {"new", "more"}), O::Applied, [](Rec& r) { r.text = "new"; }},
        {line("opt_text", {""}), O::Applied, [](Rec& r) { r.opt_text = ""; }},
        {line("list", {"a", "b"}), O::Applied, [](Rec& r) { r.list = {"x", "a", "b"}; }},
        {line("list", {}), O::Skipped, [](Rec&) {}},
        {line("opt_list", {"a"}), O::Applied, [](Rec& r) { r.opt_list = std::vector<std::string>{"a"}; }},
        {line("opt_list", {}), O::Skipped, [](Rec&) {}},
        {line("replaced", {}), O::Applied, [](Rec& r) { r.replaced.clear(); }},
        {line("replaced", {"p", "q"}), O::Applied, [](Rec& r) { r.replaced = {"p", "q"}; }},
        {line("handled", {"1"}), O::Skipped, [](Rec&) {}},
        {line("handled", {"1", "2", "3"}), O::Applied, [](Rec& r) { r.handled = 3; }},
        {line("checked", {"ok"}), O::Applied, [](Rec& r) { r.handled = -1; }},
        {line("Flag", {"on"}), O::Unknown, [](Rec&) {}},
        {line("nothing", {}), O::Unknown, [](Rec&) {}},
    };
    for (const auto& c : cases) {
        // The empty check keeps args[0] from being read for cases without arguments.
        SCOPED_TRACE(c.d.name + " " + (c.d.args.empty() ? "" : c.d.args[0]));
        // Both records start from the same defaults and are new for each case, so no case sees the
        // writes of an earlier one.
        Rec r, expected;
        c.expect(expected);
        EXPECT_EQ(table().apply(r, c.d, ParseContext{}), c.outcome);
        EXPECT_EQ(r, expected);
    }
}

// Only a handler's own error makes the result fail; an unknown name is still a successful result
// with the Unknown outcome.
TEST(DirectiveTable, FallibleRowsReportThroughTryApply) {
    Rec r;
    // One argument meets the row's minimum, so must_be_ok itself runs, and its text comes back
    // without any prefix.
    auto bad = table().try_apply(r, line("checked", {"no"}), ParseContext{});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "bad value no");
    auto unknown = table().try_apply(r, line("zzz", {}), ParseContext{});
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, DirectiveOutcome::Unknown);
    auto plain = table().try_apply(r, line("u16", {"9"}), ParseContext{});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(r.u16, 9);
}

TEST(DirectiveTable, OptionalSubRecordIsCreatedByAValue) {
    std::optional<Rec> slot;
    // The name is known but "huge" is no size, so no record may be left behind in the slot.
    EXPECT_EQ(table().apply_optional(slot, line("size", {"huge"}), ParseContext{}), DirectiveOutcome::Skipped);
    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(table().apply_optional(slot, line("other", {"1"}), ParseContext{}), DirectiveOutcome::Unknown);
    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(table().apply_optional(slot, line("size", {"2k"}), ParseContext{}), DirectiveOutcome::Applied);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->size, 2048u);
    // The second directive must reuse the record: building a new one would reset size from 2048 to
    // its default 0.
    EXPECT_EQ(table().apply_optional(slot, line("u16", {"3"}), ParseContext{}), DirectiveOutcome::Applied);
    EXPECT_EQ(slot->size, 2048u);
    EXPECT_EQ(slot->u16, 3);
}

TEST(ParseContext, WarningsNeedTheFlag) {
    struct Case {
        ParseContext ctx;
        bool param;
        // An empty list also means that no event is expected, which works because a real warning
        // carries at least scope and directive.
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const Case cases[] = {
        {ParseContext{"a.conf", false}, false, {}},
        {ParseContext{std::nullopt, false}, true, {}},
        {ParseContext{"a.conf", true}, false, {{"scope", "location"}, {"file", "a.conf"}, {"directive", "foo"}}},
        {ParseContext{std::nullopt, true}, false, {{"scope", "location"}, {"directive", "foo"}}},
        {ParseContext{"a.conf", true}, true,
         {{"scope", "location"}, {"file", "a.conf"}, {"directive", "foo"}, {"param", "bar"}}},
        {ParseContext{std::nullopt, true}, true, {{"scope", "location"}, {"directive", "foo"}, {"param", "bar"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.size());
        // A capture per case keeps earlier warnings out of the count of one below.
        logging::EventCapture cap;
        if (c.param) ParseContext::warn_unknown_param(c.ctx, "location", "foo", "bar");
        else ParseContext::warn_unknown_directive(c.ctx, "location", "foo");
        auto events = cap.events();
        if (c.fields.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, logging::Level::Warn);
        EXPECT_EQ(events[0].target, "kirvo::config");
        EXPECT_EQ(events[0].message,
                  c.param ? "unsupported directive parameter ignored" : "unsupported directive ignored");
        // Order counts as well: file, when the context has one, sits between scope and directive.
        EXPECT_EQ(events[0].fields, c.fields);
    }
}

TEST(DisplayPath, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(display_path("/etc/kirvo/a.conf"), "/etc/kirvo/a.conf");
    // The byte ff cannot occur in UTF-8, so it becomes U+FFFD, which is ef bf bd in UTF-8; the
    // text around it is kept.
    EXPECT_EQ(display_path("/x/\xff.conf"), "/x/\xef\xbf\xbd.conf");
    EXPECT_EQ(display_path("a\xe2\x82z"), "a\xef\xbf\xbdz");  // a truncated sequence is one replacement
    EXPECT_EQ(display_path("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace kirvo::config
