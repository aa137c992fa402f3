#include "config/server_parser.hpp"

#include <fmt/format.h>

#include "config/directive_table.hpp"
#include "config/listen_parser.hpp"
#include "config/location_parser.hpp"
#include "config/rules.hpp"
#include "config/server_tables.hpp"
#include "config/tls_directives.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

// What the structural directives of a server block work on: the site, the server-level rule
// lists (they end up in a final location "/") and the first error, which ends the parse.
struct ServerBlock {
    SiteConfig& site;
    std::vector<ReturnConfig> returns;
    std::vector<RewriteRuleConfig> rewrites;
    std::optional<core::KirvoError> error;
    const ConfigDirective* first_rule = nullptr;  // the first server-level return, rewrite or if
};

// Server-level rules live in a final location "/" that every other matching location shadows.
void note_rule(ServerBlock& block, const ConfigDirective& d) {
    if (!block.first_rule) block.first_rule = &d;
}

DirectiveOutcome fail(ServerBlock& block, core::KirvoError error) {
    block.error = std::move(error);
    return DirectiveOutcome::Skipped;
}

DirectiveOutcome apply_listen(ServerBlock& block, const ConfigDirective& d, const ParseContext&) {
    auto parsed = parse_listen_directive(d.args);
    if (!parsed.ok()) return fail(block, std::move(parsed).error());
    if (parsed->default_site) block.site.default_site = true;
    block.site.listen.push_back(std::move(parsed->listen));
    return DirectiveOutcome::Applied;
}

// A location sees the root and chunk size of the lines above it; its nested locations follow
// it directly.
DirectiveOutcome apply_location(ServerBlock& block, const ConfigDirective& d, const ParseContext& ctx) {
    SiteConfig& site = block.site;
    auto route = parse_location_config(d, site.root, site.sendfile_max_chunk, ctx);
    if (!route.ok()) return fail(block, std::move(route).error());
    std::optional<std::string> route_root = route->root;
    site.location.push_back(std::move(route).value());
    auto nested = parse_nested_location_configs(d, route_root, site.sendfile_max_chunk, ctx);
    if (!nested.ok()) return fail(block, std::move(nested).error());
    for (RouteConfig& r : *nested) site.location.push_back(std::move(r));
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_if(ServerBlock& block, const ConfigDirective& d, const ParseContext& ctx) {
    if (auto misplaced = misplaced_access_rule(d, ctx, "an if block")) return fail(block, std::move(*misplaced));
    const std::size_t before = block.returns.size() + block.rewrites.size();
    apply_if_block(d, "server", ctx, block.returns, block.rewrites);
    if (block.returns.size() + block.rewrites.size() > before) note_rule(block, d);
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_return(ServerBlock& block, const ConfigDirective& d, const ParseContext&) {
    auto rule = parse_return_rule(d.args);
    if (!rule) return DirectiveOutcome::Skipped;
    block.returns.push_back(std::move(*rule));
    note_rule(block, d);
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_rewrite(ServerBlock& block, const ConfigDirective& d, const ParseContext&) {
    auto rule = parse_rewrite_rule(d.args);
    if (!rule) return DirectiveOutcome::Skipped;
    block.rewrites.push_back(std::move(*rule));
    note_rule(block, d);
    return DirectiveOutcome::Applied;
}

// A mode nobody wrote on purpose must not silently turn client certificates off.
DirectiveOutcome apply_ssl_verify_client(ServerBlock& block, const ConfigDirective& d, const ParseContext&) {
    auto mode = parse_ssl_verify_client(d.args[0]);
    if (!mode.ok()) return fail(block, std::move(mode).error());
    auto& tls = block.site.ssl_security;
    if (!tls) tls = TlsSecurityConfig::default_config();
    tls->ssl_verify_client = *mode;
    return DirectiveOutcome::Applied;
}

const DirectiveTable<ServerBlock>& structural_table() {
    using B = ServerBlock;
    static const DirectiveTable<B> table{
        rows::handler<B>("listen", 1, &apply_listen),
        rows::handler<B>("location", 0, &apply_location),  // a bare line fails inside
        rows::handler<B>("if", 0, &apply_if),
        rows::handler<B>("return", 1, &apply_return),
        rows::handler<B>("rewrite", 2, &apply_rewrite),
        rows::handler<B>("ssl_verify_client", 1, &apply_ssl_verify_client),
    };
    return table;
}

// Unknown names fall through every table and are warned about like those of the main file: a
// misspelt `auth_basic` would otherwise leave a site public while its operator believes it
// protected.
void apply_server_directive(ServerBlock& block, const ConfigDirective& d, const ParseContext& ctx) {
    if (structural_table().apply(block, d, ctx) != DirectiveOutcome::Unknown) return;
    SiteConfig& site = block.site;
    if (server_table().apply(site, d, ctx) != DirectiveOutcome::Unknown) return;
    if (tls_security_table().apply_optional(site.ssl_security, d, ctx) != DirectiveOutcome::Unknown) return;
    if (server_timeouts_table().apply_optional(site.timeouts, d, ctx) != DirectiveOutcome::Unknown) return;
    if (server_gzip_table().apply_optional(site.gzip, d, ctx) != DirectiveOutcome::Unknown) return;
    ParseContext::warn_unknown_directive(ctx, "server", d);
}

}  // namespace

core::Result<SiteConfig> parse_server_config(const ConfigDirective& server, std::string name, const ParseContext& ctx) {
    SiteConfig site;
    site.name = std::move(name);
    ServerBlock block{site, {}, {}, std::nullopt};

    for (const ConfigDirective& d : children_of(server)) {
        apply_server_directive(block, d, ctx);
        if (block.error) return std::move(*block.error);
    }

    if (site.listen.size() > 1) return core::KirvoError::config("server blocks can only define one listen directive");

    if (!block.returns.empty() || !block.rewrites.empty()) {
        // Kept as it is, but an operator who writes `return 301 https://...` beside
        // `location / {...}` must learn that the rule never fires for what that location takes.
        // Sites with override files drop these rules altogether and say so when they are built.
        if (!site.htkirvo && !site.location.empty() && block.first_rule)
            warn_at_directive(ctx,
                              fmt::format("server-level return/rewrite rules of site {} apply only to requests that "
                                          "no location matches",
                                          site.name),
                              site.name, *block.first_rule);
        RouteConfig server_rules;
        server_rules.path = "/";
        server_rules.match_kind = MatchKind::Prefix;
        server_rules.returns = std::move(block.returns);
        server_rules.rewrite = std::move(block.rewrites);
        server_rules.server_rules = true;
        site.location.push_back(std::move(server_rules));
    }

    if (site.server_name.empty()) site.server_name.push_back(site.name.empty() ? "localhost" : site.name);

    if (site.server_name.size() > 1) {
        for (const std::string& n : site.server_name)
            if (core::trim_unicode(n) == "_")
                return core::KirvoError::config("server_name '_' cannot be combined with other names");
    }

    if (site.htkirvo && !site.root)
        return core::KirvoError::config("site '" + site.name +
                                        "': htkirvo mode requires a root directive in the server block");
    return site;
}

}  // namespace kirvo::config
