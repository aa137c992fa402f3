#include "htkirvo/evaluate.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "htkirvo/patterns.hpp"
#include "logging/log.hpp"

namespace kirvo::htkirvo {

namespace {

constexpr std::string_view FILE_NAME = ".htkirvo";

// The modules a section may test for; the others count as absent.
constexpr std::array<std::string_view, 13> PRESENT_MODULES = {
    "mod_dir",      "mod_env",    "mod_alias",      "mod_setenvif", "mod_mime",    "mod_authz_core",
    "mod_negotiation", "mod_filter", "mod_rewrite", "mod_expires",  "mod_headers", "mod_deflate",
    "mod_access_compat"};

bool module_present(std::string_view module) noexcept {
    if (module.ends_with(".c")) module.remove_suffix(2);
    for (std::string_view m : PRESENT_MODULES)
        if (m == module) return true;
    return false;
}

bool is_directory(const std::string& path) {
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string child_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.ends_with('/')) out.push_back('/');
    out.append(name);
    return out;
}

bool is_absolute_url(std::string_view target) noexcept {
    return target.starts_with("http://") || target.starts_with("https://");
}

// The part of the working path after its last "/" (empty when it ends in "/").
std::string_view file_name_of(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

HtkirvoOutcome outcome(auto v) { return HtkirvoOutcome{std::move(v)}; }

HtkirvoOutcome gone() { return outcome(HtkirvoOutcome::Redirect{std::string(), 410}); }

void insert_env(EnvTable& env, const RuleFlags& flags) {
    for (const auto& [name, value] : flags.env) env.insert_or_assign(name, value);
}

// One run over a directive list with its own state.
class ListEvaluation {
public:
    explicit ListEvaluation(const HtkirvoContext& ctx) : ctx_(ctx), path_(ctx.path), query_(ctx.query) {}

    HtkirvoOutcome run(const std::vector<Directive>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Directive& d = list[i];
            if (const auto* e = d.get_if<RewriteEngine>()) {
                engine_ = e->on;
            } else if (const auto* b = d.get_if<RewriteBase>()) {
                base_ = b->base;
            } else if (const auto* c = d.get_if<RewriteCond>()) {
                if (engine_) pending_.push_back(c);
            } else if (d.get_if<DenyAll>() || d.get_if<RequireAllDenied>()) {
                denied_ = true;
            } else if (d.get_if<AllowAll>() || d.get_if<RequireAllGranted>()) {
                denied_ = false;
            } else if (const auto* r = d.get_if<RewriteRule>()) {
                Step step = rule(*r);
                if (step.outcome) return std::move(*step.outcome);
                if (step.end) break;
                if (step.skip_chain) i = end_of_chain(list, i);
            } else if (const auto* m = d.get_if<IfModule>()) {
                if (module_present(m->module) != m->negate) {
                    HtkirvoOutcome inner = evaluate_directives(m->children, ctx_);
                    if (!inner.unchanged()) return inner;
                }
            } else if (const auto* f = d.get_if<FilesMatch>()) {
                const auto compiled = compile_pattern(f->pattern, false);
                if (compiled->regex && compiled->regex->search(file_name_of(path_))) {
                    HtkirvoOutcome inner = evaluate_directives(f->children, ctx_);
                    if (!inner.unchanged()) return inner;
                }
            }
        }
        return finish();
    }

private:
    struct Step {
        std::optional<HtkirvoOutcome> outcome;  // ends the list with this outcome
        bool end = false;                       // ends the list normally
        bool skip_chain = false;                // skips the chained rules that follow
    };

    Step rule(const RewriteRule& r) {
        const RuleFlags& flags = r.flags;
        if (!engine_) return cleared();
        if (skip_ > 0) {
            --skip_;
            return cleared();
        }
        std::string_view subject = path_;
        if (subject.starts_with('/')) subject.remove_prefix(1);

        const auto compiled = compile_pattern(r.pattern, flags.nocase);
        if (!compiled->regex) {
            logging::warn(logging::kTargetHtkirvo,
                          fmt::format("htkirvo: invalid RewriteRule pattern '{}': {}", r.pattern, compiled->error));
            return cleared();
        }
        router::Captures captures;
        if (!compiled->regex->search(subject, captures)) return cleared();

        const bool holds = evaluate_conditions(pending_, path_, query_, ctx_, env_);
        pending_.clear();
        if (!holds) return Step{std::nullopt, false, flags.chain};

        if (r.substitution == "-") {
            if (flags.forbidden) return Step{outcome(HtkirvoOutcome::Forbidden{})};
            if (flags.gone) return Step{gone()};
            insert_env(env_, flags);
            skip_ = flags.skip;
            return Step{std::nullopt, flags.last || flags.end};
        }

        // The substitution's own "?" starts the new query: a "?" that a capture brings along
        // (the request path is decoded and may hold one) stays part of the path. Each part is
        // expanded within the bound: more than that can only be refused.
        const std::string_view substitution = r.substitution;
        const std::size_t q = substitution.find('?');
        std::string target =
            expand_substitution(substitution.substr(0, q), captures, ctx_, env_, MAX_REWRITTEN_LENGTH + 1);
        std::optional<std::string> query = query_;
        bool fresh_query = false;
        if (q != std::string_view::npos) {
            std::string fresh =
                expand_substitution(substitution.substr(q + 1), captures, ctx_, env_, MAX_REWRITTEN_LENGTH + 1);
            if (flags.qsappend && query_ && !query_->empty()) fresh = fmt::format("{}&{}", fresh, *query_);
            query = std::move(fresh);
            fresh_query = true;
        }
        if (target.empty() || (!target.starts_with('/') && !is_absolute_url(target)))
            target = (base_.ends_with('/') ? base_ : std::string("/")) + target;
        // Only what the substitution made is bounded: a long query the request came with and
        // the rule leaves alone is the request's own.
        if (target.size() > MAX_REWRITTEN_LENGTH || (fresh_query && query->size() > MAX_REWRITTEN_LENGTH))
            return Step{outcome(HtkirvoOutcome::TooLong{})};
        insert_env(env_, flags);

        if (flags.redirect || is_absolute_url(target)) {
            std::string location = std::move(target);
            if (query && !query->empty()) {
                location.push_back('?');
                location.append(*query);
            }
            return Step{outcome(HtkirvoOutcome::Redirect{std::move(location), flags.redirect.value_or(302)})};
        }
        if (flags.forbidden) return Step{outcome(HtkirvoOutcome::Forbidden{})};
        if (flags.gone) return Step{gone()};
        path_ = std::move(target);
        query_ = std::move(query);
        if (flags.last || flags.end) return Step{std::nullopt, true};
        skip_ = flags.skip;
        return Step{};
    }

    // A rule that does not apply: its pending conditions go with it.
    Step cleared() {
        pending_.clear();
        return Step{};
    }

    // The index of the last rule skipped as a chain after the rule at `i`: RewriteRule
    // directives while each carries [C], and the first one without it.
    static std::size_t end_of_chain(const std::vector<Directive>& list, std::size_t i) {
        while (i + 1 < list.size()) {
            const auto* next = list[i + 1].get_if<RewriteRule>();
            if (next == nullptr) break;
            ++i;
            if (!next->flags.chain) break;
        }
        return i;
    }

    HtkirvoOutcome finish() const {
        if (denied_) return outcome(HtkirvoOutcome::Forbidden{});
        if (path_ != ctx_.path || query_ != ctx_.query) return outcome(HtkirvoOutcome::Rewrite{path_, query_});
        return outcome(HtkirvoOutcome::Unchanged{});
    }

    const HtkirvoContext& ctx_;
    bool engine_ = false;
    std::string base_ = "/";
    std::vector<const RewriteCond*> pending_;
    bool denied_ = false;
    EnvTable env_;
    std::string path_;
    std::optional<std::string> query_;
    std::size_t skip_ = 0;
};

}  // namespace

std::vector<OpenedFile> open_override_files(std::string_view document_root, std::string_view request_path) {
    std::vector<OpenedFile> files;
    while (request_path.starts_with('/')) request_path.remove_prefix(1);
    std::string dir(document_root);
    if (auto f = open_override_file(child_path(dir, FILE_NAME))) files.push_back(std::move(*f));
    std::size_t start = 0;
    while (start < request_path.size()) {
        const std::size_t slash = request_path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? request_path.size() : slash;
        const std::string_view segment = request_path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == "." || segment == "..") continue;
        dir = child_path(dir, segment);
        // No directory here means none deeper either: the walk ends.
        if (!is_directory(dir)) break;
        if (auto f = open_override_file(child_path(dir, FILE_NAME))) files.push_back(std::move(*f));
    }
    return files;
}

HtkirvoOutcome evaluate_files(const std::vector<OpenedFile>& files, const HtkirvoContext& context) {
    std::vector<Directive> all;
    bool any = false;
    for (const OpenedFile& file : files) {
        std::optional<std::string> text = read_opened(file);
        if (!text) continue;
        any = true;
        HtkirvoFile parsed = parse_htkirvo_text(*text, file.path());
        for (Directive& d : parsed.directives) all.push_back(std::move(d));
    }
    if (!any) return outcome(HtkirvoOutcome::Unchanged{});
    return evaluate_directives(all, context);
}

HtkirvoOutcome evaluate(std::string_view document_root, std::string_view request_path, const HtkirvoContext& context) {
    return evaluate_files(open_override_files(document_root, request_path), context);
}

HtkirvoOutcome evaluate_directives(const std::vector<Directive>& directives, const HtkirvoContext& context) {
    return ListEvaluation(context).run(directives);
}

}  // namespace kirvo::htkirvo
