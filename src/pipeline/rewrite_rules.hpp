#pragma once
// The decisions of a location's `return` and `rewrite` rules over the current request: which
// return rule answers and with what, and where one pass of the rewrite rules leaves the path.
// Pure functions over the rules and the request variables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "router/route.hpp"
#include "router/vars.hpp"

namespace kirvo::pipeline {

struct ReturnAnswer {
    std::uint16_t status = 200;
    std::string body;
    std::optional<std::string> location;  // a Location value; none when absent or unusable
};

// The first rule without a condition or whose condition holds: its status when it lies in
// 100..=999, else 200; its body; its location rendered with the variables, kept only when it
// is a valid header value. Nothing when no rule applies.
std::optional<ReturnAnswer> evaluate_return_rules(std::span<const router::ReturnRule> rules,
                                                  const router::VarMap& vars);

struct RewritePass {
    std::string path;        // the path after the pass
    // The query the last applied rule's replacement gave after its own "?", when it had one.
    std::optional<std::string> query;
    bool rewritten = false;  // some rule's pattern matched and replaced
    bool reroute = false;    // a `last` rule ended the pass
    // Set when a redirect rule answered: its status (100..=999, else 302); `path` is the target.
    std::optional<std::uint16_t> redirect_status;
};

// Runs the rules in order over `path`: a rule whose condition fails or whose pattern does not
// match is skipped; otherwise its first match is replaced by the expanded replacement up to
// its own first "?" (what follows that "?", expanded, is the rule's query) (see
// `router::expand_replacement`: "$$", "$N", "${N}", "${name}" and "$name", a request variable
// before a capture group of that name). A redirect rule ends the pass with an answer, `last`
// ends it asking for a re-route, `break` ends it; other rules hand the new path on.
RewritePass run_rewrite_rules(std::span<const router::RewriteRule> rules, std::string_view path,
                              const router::VarMap& vars);

}  // namespace kirvo::pipeline
