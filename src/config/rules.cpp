/*
 * Turns the arguments of `return`, `rewrite` and `if` directives into rule records. The parsers
 * return nothing when required arguments are absent. For an `if` block the condition is parsed
 * once and copied into each rule inside it, so the block itself leaves no record and its rules
 * join the caller's lists.
 */
#include "config/rules.hpp"

#include "core/text.hpp"

namespace kirvo::config {

namespace {

// Gives an empty string when `first` is at or past the end.
std::string join_from(const std::vector<std::string>& args, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (i > first) out += ' ';
        out += args[i];
    }
    return out;
}

ConditionOperator operator_from_word(std::string_view word) {
    if (word == "!=") return ConditionOperator::NotEqual;
    if (word == "~") return ConditionOperator::Match;
    if (word == "!~") return ConditionOperator::NotMatch;
    if (word == "~*") return ConditionOperator::MatchInsensitive;
    if (word == "!~*") return ConditionOperator::NotMatchInsensitive;
    // "=", "==" and any word the table does not know compare for equality.
    return ConditionOperator::Equal;
}

}  // namespace

std::optional<ReturnConfig> parse_return_rule(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    ReturnConfig rule;
    // `return 301 /new` gives status 301 and location /new, and `return 404` gives a status with
    // no location. In `return /new` the first argument is no number, so all arguments form the
    // location and the status is 302.
    if (auto status = core::parse_plain_u16(args[0])) {
        rule.status = *status;
        if (args.size() > 1) rule.location = join_from(args, 1);
    } else {
        rule.status = 302;
        rule.location = join_from(args, 0);
    }
    return rule;
}

std::optional<RewriteRuleConfig> parse_rewrite_rule(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    RewriteRuleConfig rule;
    rule.regex = args[0];
    rule.replacement = args[1];
    // The redirect words set `status` and leave `flag` empty. Any other third word is ignored and
    // the rule is kept without a flag.
    if (args.size() > 2) {
        const std::string& flag = args[2];
        if (flag == "last" || flag == "break") {
            rule.flag = flag;
        } else if (flag == "redirect") {
            rule.redirect = true;
            rule.status = 302;
        } else if (flag == "permanent") {
            rule.redirect = true;
            rule.status = 301;
        }
    }
    return rule;
}

std::optional<ConditionSpec> parse_if_condition(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    // The parentheses may sit on different arguments, so they are stripped only after joining. For
    // `($request_method = POST)` the result is variable request_method, operator Equal and value
    // POST.
    std::string joined = join_from(args, 0);
    std::string_view text = core::trim_unicode(joined);
    // The size test comes first because `front()` and `back()` must not be called on empty text.
    if (text.size() > 1 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);

    auto tokens = core::split_unicode_ws(text);
    if (tokens.empty()) return std::nullopt;

    std::string_view variable = core::trim_unicode(tokens[0]);
    while (!variable.empty() && variable.front() == '$') variable.remove_prefix(1);
    if (variable.empty()) return std::nullopt;

    ConditionSpec condition;
    condition.variable = std::string(variable);
    if (tokens.size() == 1) {
        condition.op = ConditionOperator::Truthy;
        return condition;
    }
    // An operator without a value is no condition. To compare with nothing, write quotes: `$a =
    // ""` has three tokens and yields an empty value.
    if (tokens.size() == 2) return std::nullopt;

    condition.op = operator_from_word(tokens[1]);
    std::string value;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        if (i > 2) value += ' ';
        value += tokens[i];
    }
    std::string_view v = core::trim_unicode(value);
    // Only a matching pair of quotes is removed. The minimum of two characters stops a lone quote
    // from counting as both ends, which would make the length `size() - 2` wrap around.
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    condition.value = std::string(v);
    return condition;
}

// Works on its own copy of the rule. Setting `condition_operator` is what makes the rule
// conditional; for the match operators the pattern also travels in `condition_value`.
ReturnConfig apply_condition_to_return(ReturnConfig rule, const ConditionSpec& condition) {
    rule.condition_variable = condition.variable;
    rule.condition_value = condition.value;
    rule.condition_operator = condition.op;
    return rule;
}

RewriteRuleConfig apply_condition_to_rewrite(RewriteRuleConfig rule, const ConditionSpec& condition) {
    rule.condition_variable = condition.variable;
    rule.condition_value = condition.value;
    rule.condition_operator = condition.op;
    return rule;
}

void apply_if_block(const ConfigDirective& directive, std::string_view scope, const ParseContext& ctx,
                    std::vector<ReturnConfig>& returns, std::vector<RewriteRuleConfig>& rewrites) {
    auto condition = parse_if_condition(directive.args);
    // The whole block is dropped when its condition cannot be read, because adding its rules
    // without one would make them unconditional.
    if (!condition) {
        ParseContext::warn_unknown_directive(ctx, scope, directive);
        return;
    }
    const std::string inner_scope = std::string(scope) + " if";
    // File order is kept within each list, but not between returns and rewrites, which go to
    // separate lists.
    for (const ConfigDirective& child : children_of(directive)) {
        if (child.name == "return") {
            if (auto rule = parse_return_rule(child.args))
                returns.push_back(apply_condition_to_return(std::move(*rule), *condition));
        } else if (child.name == "rewrite") {
            if (auto rule = parse_rewrite_rule(child.args))
                rewrites.push_back(apply_condition_to_rewrite(std::move(*rule), *condition));
        } else {
            // A nested `if` lands here as well, so conditions do not combine; for scope "location"
            // it is reported under "location if".
            ParseContext::warn_unknown_directive(ctx, inner_scope, child);
        }
    }
}

}  // namespace kirvo::config
