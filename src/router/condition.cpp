/*
 * Compiles a rule's optional condition members into one Condition, then tests it against the
 * variables of a request. A bad expression is reported while building, so evaluation has no error
 * to return and yields plain true or false. The two halves agree through the operator code and
 * through which of the optional value and regex the build step filled in.
 */
#include "router/condition.hpp"

#include <fmt/format.h>

#include "router/vars.hpp"

namespace kirvo::router {

namespace {

using Op = config::ConditionOperator;

constexpr std::uint8_t code(Op op) { return static_cast<std::uint8_t>(op); }

}  // namespace

core::Result<std::optional<Condition>> build_condition(const std::optional<std::string>& variable,
                                                       const std::optional<std::string>& pattern, std::uint8_t op,
                                                       const std::optional<std::string>& value) {
    if (!variable) return std::optional<Condition>{};
    Condition c;
    c.variable = *variable;
    c.op = op == config::NO_CONDITION_CODE ? code(Op::Truthy) : op;
    c.value = value;
    if (pattern) {
        c.value = pattern;
        // Whatever operator came in is dropped and no regex is compiled, so the pattern "a.c"
        // holds for the text "a.c" but not for "abc".
        c.op = code(Op::Equal);
    } else if (value) {
        const bool sensitive = c.op == code(Op::Match) || c.op == code(Op::NotMatch);
        const bool insensitive = c.op == code(Op::MatchInsensitive) || c.op == code(Op::NotMatchInsensitive);
        if (sensitive || insensitive) {
            auto re = insensitive ? Regex::compile_case_insensitive(*value) : Regex::compile(*value);
            if (!re.ok()) return core::KirvoError::config(fmt::format("invalid if regex {}: {}", *value, re.error().text()));
            c.regex = std::move(re).value();
        }
    }
    return std::optional<Condition>(std::move(c));
}

bool Condition::satisfied(const VarMap& vars) const {
    const std::string_view actual = vars.value_or_empty(variable);
    switch (static_cast<Op>(op)) {
        case Op::Truthy:
            // This compares text, not numbers: "0" and an absent variable fail, while "00" and
            // "false" hold.
            return !actual.empty() && actual != "0";
        case Op::Equal:
            return value.has_value() && *value == actual;
        case Op::NotEqual:
            // A missing operand makes the negated test fail as well, instead of holding for every
            // request; the negated regex case below keeps the same rule.
            return value.has_value() && *value != actual;
        case Op::Match:
        case Op::MatchInsensitive:
            return regex.has_value() && regex->search(actual);
        case Op::NotMatch:
        case Op::NotMatchInsensitive:
            return regex.has_value() && !regex->search(actual);
    }
    return false;  // an unknown code never holds
}

}  // namespace kirvo::router
