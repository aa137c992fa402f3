#pragma once
// Return and rewrite rules with their optional `if` condition, as read from the configuration.
// The routing table compiles them; the request pipeline applies them in order.

#include <cstdint>
#include <optional>
#include <string>

namespace kirvo::config {

enum class ConditionOperator : std::uint8_t {
    Truthy = 0,               // a single operand: non-empty and not "0"
    Equal = 1,                // "==", "=" and every unknown operator word
    NotEqual = 2,             // "!="
    Match = 3,                // "~"
    NotMatch = 4,             // "!~"
    MatchInsensitive = 5,     // "~*"
    NotMatchInsensitive = 6,  // "!~*"
};

// One-byte code of a rule without condition in stored or serialised forms.
inline constexpr std::uint8_t NO_CONDITION_CODE = 7;

inline std::uint8_t condition_code(const std::optional<ConditionOperator>& op) {
    return op ? static_cast<std::uint8_t>(*op) : NO_CONDITION_CODE;
}

// A parsed `if (...)` condition.
struct ConditionSpec {
    std::string variable;              // without leading "$"
    std::optional<std::string> value;  // none for `Truthy`
    ConditionOperator op = ConditionOperator::Truthy;

    bool operator==(const ConditionSpec&) const = default;
};

struct ReturnConfig {
    // The text after the status: sent as the Location value template.
    std::optional<std::string> location;
    std::optional<std::string> body;  // no configuration line sets it
    std::optional<std::string> condition_variable;
    std::optional<std::string> condition_pattern;  // no configuration line sets it
    std::optional<std::string> condition_value;
    std::uint16_t status = 302;
    std::optional<ConditionOperator> condition_operator;  // none: unconditional

    bool operator==(const ReturnConfig&) const = default;
};

struct RewriteRuleConfig {
    std::string regex;
    std::string replacement;
    std::optional<std::string> flag;  // "last" or "break" as written
    std::optional<std::string> condition_variable;
    std::optional<std::string> condition_pattern;  // no configuration line sets it
    std::optional<std::string> condition_value;
    std::optional<std::uint16_t> status;  // 302 for "redirect", 301 for "permanent"
    bool redirect = false;
    std::optional<ConditionOperator> condition_operator;  // none: unconditional

    bool operator==(const RewriteRuleConfig&) const = default;
};

}  // namespace kirvo::config
