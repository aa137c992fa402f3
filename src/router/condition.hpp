#pragma once
// The compiled form of an `if (...)` condition that guards return and rewrite rules, and its
// evaluation against the request variables. Expressions are compiled once, when the routing
// table is built.

#include <cstdint>
#include <optional>
#include <string>

#include "config/rule_config.hpp"
#include "core/error.hpp"
#include "router/regex.hpp"

namespace kirvo::router {

class VarMap;

struct Condition {
    std::string variable;              // without "$"
    std::optional<std::string> value;  // comparison value, or the pattern as written
    std::optional<Regex> regex;        // the matching operators with a value only
    std::uint8_t op = 0;               // config::ConditionOperator code

    // Whether the condition holds; an absent variable reads as the empty text.
    bool satisfied(const VarMap& vars) const;
};

// Compiles the condition members of a rule record. Nothing without a variable (the rule
// applies unconditionally); `op` 7 is the code of a rule without condition and reads as
// truthy. A pattern member replaces the value and turns the operator into equality. An
// expression that does not compile gives ConfigError "invalid if regex {value}: {error}".
core::Result<std::optional<Condition>> build_condition(const std::optional<std::string>& variable,
                                                       const std::optional<std::string>& pattern, std::uint8_t op,
                                                       const std::optional<std::string>& value);

}  // namespace kirvo::router
