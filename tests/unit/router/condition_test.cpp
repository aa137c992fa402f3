/*
 * Checks how a condition is built from optional parts and how it then judges a set of variables.
 * build_condition returns a result around an optional: an error for a regex that does not compile,
 * an empty optional when no variable is given, and otherwise a condition whose satisfied() reads a
 * VarMap. The construction tests inspect the stored operator, value and regex, while the
 * evaluation table runs both steps, so a row also covers missing values and absent variables.
 */
#include <gtest/gtest.h>

#include "router/condition.hpp"
#include "router/vars.hpp"

namespace kirvo::router {
namespace {

using Op = config::ConditionOperator;
constexpr std::uint8_t code(Op op) { return static_cast<std::uint8_t>(op); }

// Returns a copy of a condition the test expects to exist; the two dereferences unwrap the result
// and then the optional. The pattern comes last here, unlike in build_condition, so that calls
// without one can leave it out.
Condition must(std::string var, std::uint8_t op, std::optional<std::string> value,
               std::optional<std::string> pattern = std::nullopt) {
    auto r = build_condition(std::move(var), pattern, op, value);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r->has_value());
    return **r;
}

TEST(ConditionTest, NoVariableMeansNoCondition) {
    // The value "(" is not a valid regex, so success here shows that a missing variable wins over
    // a bad pattern.
    auto r = build_condition(std::nullopt, std::nullopt, code(Op::Match), std::string("("));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

TEST(ConditionTest, ConstructionTable) {
    // Code 7 (no condition) reads as truthy; a pattern member replaces the value and forces
    // equality without compiling anything.
    Condition seven = must("x", config::NO_CONDITION_CODE, std::nullopt);
    EXPECT_EQ(seven.op, code(Op::Truthy));
    Condition pat = must("x", code(Op::Match), std::string("("), std::string("lit"));
    EXPECT_EQ(pat.op, code(Op::Equal));
    EXPECT_EQ(pat.value, "lit");
    EXPECT_FALSE(pat.regex.has_value());
    Condition ci = must("x", code(Op::NotMatchInsensitive), std::string("BOT"));
    ASSERT_TRUE(ci.regex.has_value());
    EXPECT_EQ(ci.value, "BOT");  // the value as written, not the wrapped pattern
    // Equality takes its value literally, so "((" is accepted although it would not compile as a
    // regex.
    Condition eq = must("x", code(Op::Equal), std::string("(("));
    EXPECT_FALSE(eq.regex.has_value());
    // A match operator without a value still builds, but with no regex to run; the evaluation
    // table expects such a condition to be false.
    Condition novalue = must("x", code(Op::Match), std::nullopt);
    EXPECT_FALSE(novalue.regex.has_value());
}

TEST(ConditionTest, InvalidRegexErrorShowsValueAsWritten) {
    for (auto op : {Op::Match, Op::NotMatch, Op::MatchInsensitive, Op::NotMatchInsensitive}) {
        SCOPED_TRACE(static_cast<int>(op));
        auto r = build_condition(std::string("uri"), std::nullopt, code(op), std::string("("));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(core::KirvoError::Kind::ConfigError));
        // The value as written, then the engine's own description of the compiled text.
        EXPECT_EQ(r.error().text().rfind("invalid if regex (: missing ): ", 0), 0u) << r.error().text();
    }
}

TEST(ConditionTest, EvaluationTable) {
    struct Case {
        const char* name;
        // A raw number instead of the enum, so that the table can also hold 9, the unknown code.
        std::uint8_t op;
        // Nothing means no value was given, which differs from an empty string: an empty pattern
        // matches, a missing one does not.
        std::optional<std::string> value;
        std::optional<std::string> actual;  // nothing: the variable is absent
        bool want;
    };
    // A comparison or regex operator without a value is false even in its negated form, as with
    // "not match without value". An absent variable acts as empty text for the empty pattern and
    // counts as different from "on" for NotEqual.
    const std::vector<Case> cases = {
        {"truthy 1", code(Op::Truthy), std::nullopt, "1", true},
        {"truthy yes", code(Op::Truthy), std::nullopt, "yes", true},
        {"truthy 00", code(Op::Truthy), std::nullopt, "00", true},
        {"truthy blank", code(Op::Truthy), std::nullopt, " ", true},
        {"truthy empty", code(Op::Truthy), std::nullopt, "", false},
        {"truthy 0", code(Op::Truthy), std::nullopt, "0", false},
        {"truthy absent", code(Op::Truthy), std::nullopt, std::nullopt, false},
        {"equal", code(Op::Equal), "POST", "POST", true},
        {"equal case", code(Op::Equal), "POST", "post", false},
        {"equal no value", code(Op::Equal), std::nullopt, "", false},
        {"not equal absent", code(Op::NotEqual), "on", std::nullopt, true},
        {"not equal same", code(Op::NotEqual), "on", "on", false},
        {"not equal no value", code(Op::NotEqual), std::nullopt, "x", false},
        {"match", code(Op::Match), "bot", "Googlebot/2.1", true},
        {"match anchored", code(Op::Match), "^bot$", "Googlebot/2.1", false},
        {"match case", code(Op::Match), "BOT", "googlebot", false},
        {"match insensitive", code(Op::MatchInsensitive), "BOT", "googlebot", true},
        {"not match", code(Op::NotMatch), "bot", "curl", true},
        {"not match hit", code(Op::NotMatch), "bot", "robot", false},
        {"not match insensitive", code(Op::NotMatchInsensitive), "BOT", "robot", false},
        {"empty pattern", code(Op::Match), "", "", true},
        {"empty pattern absent", code(Op::Match), "", std::nullopt, true},
        {"match without value", code(Op::Match), std::nullopt, "x", false},
        {"not match without value", code(Op::NotMatch), std::nullopt, "x", false},
        {"unknown code", 9, "x", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build_condition(std::string("v"), std::nullopt, c.op, c.value);
        ASSERT_TRUE(built.ok());
        ASSERT_TRUE(built->has_value());
        // The unrelated entry makes an absent "v" a missing key in a filled map, not a lookup in
        // an empty one.
        VarMap vars{{"other", "1"}};
        if (c.actual) vars.set("v", *c.actual);
        EXPECT_EQ((*built)->satisfied(vars), c.want);
    }
}

}  // namespace
}  // namespace kirvo::router
