/*
 * Evaluates `return` and `rewrite` rules without touching the request: the outcome comes back as a
 * value for the caller to act on. Both functions walk their rules in order and skip those whose
 * condition fails. A return rule ends the walk at once, while rewrite rules feed their result to
 * the next rule until a redirect or a flag stops the pass.
 */
#include "pipeline/rewrite_rules.hpp"

#include "core/text.hpp"
#include "router/regex.hpp"

namespace kirvo::pipeline {

namespace {

std::uint16_t status_or(std::uint16_t status, std::uint16_t fallback) noexcept {
    return status >= 100 && status <= 999 ? status : fallback;
}

bool applies(const std::optional<router::Condition>& condition, const router::VarMap& vars) {
    return !condition || condition->satisfied(vars);
}

}  // namespace

std::optional<ReturnAnswer> evaluate_return_rules(std::span<const router::ReturnRule> rules,
                                                  const router::VarMap& vars) {
    for (const router::ReturnRule& rule : rules) {
        if (!applies(rule.condition, vars)) continue;
        ReturnAnswer a;
        a.status = status_or(rule.status, 200);
        if (rule.body) a.body = *rule.body;
        if (rule.location) {
            std::string location = router::render_vars(*rule.location, vars);
            // An unusable location is dropped, but the rule still answers with its status and
            // body.
            if (core::is_valid_built_header_value(location)) a.location = std::move(location);
        }
        return a;
    }
    return std::nullopt;
}

RewritePass run_rewrite_rules(std::span<const router::RewriteRule> rules, std::string_view path,
                              const router::VarMap& vars) {
    RewritePass pass;
    pass.path = std::string(path);
    for (const router::RewriteRule& rule : rules) {
        if (!applies(rule.condition, vars)) continue;
        // The replacement's own "?" starts the query it gives the request; a "?" that a capture
        // or a variable brings along (the decoded path may hold one) stays part of the path.
        const std::string_view replacement = rule.replacement;
        const std::size_t q = replacement.find('?');
        router::Captures captures;
        // The search runs on the path as earlier rules left it, while `vars` stays the same for
        // the whole pass.
        if (!rule.regex.search(pass.path, captures)) continue;
        // The match offsets refer to pass.path, so the new path is built apart and moved in last.
        // For "/old/a", a pattern matching "/old" and the replacement "/new?x=1" give the path
        // "/new/a" and the query "x=1".
        std::string replaced = pass.path.substr(0, captures.match_begin());
        replaced += router::expand_replacement(replacement.substr(0, q), captures, &vars);
        replaced += std::string_view(pass.path).substr(captures.match_end());
        // Without a "?" the query is left alone, so one set by an earlier rule survives.
        if (q != std::string_view::npos)
            pass.query = router::expand_replacement(replacement.substr(q + 1), captures, &vars);
        pass.path = std::move(replaced);
        pass.rewritten = true;
        // Tested before the flags, so a redirect rule answers even when it also carries `last`.
        if (rule.redirect) {
            pass.redirect_status = status_or(rule.status, 302);
            return pass;
        }
        if (rule.flag == router::REWRITE_FLAG_LAST) {
            pass.reroute = true;
            return pass;
        }
        if (rule.flag == router::REWRITE_FLAG_BREAK) return pass;
    }
    return pass;
}

}  // namespace kirvo::pipeline
