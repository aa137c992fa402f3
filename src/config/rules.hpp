#pragma once
// Readers of `return`, `rewrite` and `if` lines, and the attachment of an `if` condition to a
// rule. None of them fails: too few arguments give no rule.

#include <optional>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "config/rule_config.hpp"
#include "config/syntax.hpp"

namespace kirvo::config {

// `return [STATUS] [TEXT...]`: a leading u16 is the status, otherwise 302 and everything is text.
std::optional<ReturnConfig> parse_return_rule(const std::vector<std::string>& args);

// `rewrite REGEX REPLACEMENT [FLAG]`.
std::optional<RewriteRuleConfig> parse_rewrite_rule(const std::vector<std::string>& args);

// `if (VARIABLE [OPERATOR VALUE...])`.
std::optional<ConditionSpec> parse_if_condition(const std::vector<std::string>& args);

ReturnConfig apply_condition_to_return(ReturnConfig rule, const ConditionSpec& condition);
RewriteRuleConfig apply_condition_to_rewrite(RewriteRuleConfig rule, const ConditionSpec& condition);

// Reads an `if` block of scope "server" or "location": its return and rewrite children get the
// condition and join the block's rule lists in file order. An unreadable condition skips the
// block with a warning of `scope`; other children are warned about with "`scope` if".
void apply_if_block(const ConfigDirective& directive, std::string_view scope, const ParseContext& ctx,
                    std::vector<ReturnConfig>& returns, std::vector<RewriteRuleConfig>& rewrites);

}  // namespace kirvo::config
