/*
 * Builds RouteConfig records from `location` blocks. Each child directive is offered to a series
 * of tables until one recognizes its name, and that table writes into the route or one of its
 * sub-records. Values inherited from outside are filled in after the whole block has been read, so
 * a block's own lines take precedence wherever they stand. Nested locations are left out of their
 * parent's route and gathered by a separate recursive walk into a flat list, with each parent's
 * root passed down to its children.
 */
#include "config/location_parser.hpp"

#include "config/block_directives.hpp"
#include "config/context.hpp"
#include "config/location_tables.hpp"
#include "config/rules.hpp"

namespace kirvo::config {

namespace {

namespace bd = block_directives;

// An alias is kept as a root plus `strip_prefix`, with no field of its own. Because it fills
// `root`, the inherited root is not applied to such a block later.
DirectiveOutcome apply_alias(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    route.root = d.args[0];
    route.strip_prefix = true;
    return DirectiveOutcome::Applied;
}

// Hands the block the same two lists that plain `return` and `rewrite` lines append to. The
// outcome is Applied whatever the block contains.
DirectiveOutcome apply_if(RouteConfig& route, const ConfigDirective& d, const ParseContext& ctx) {
    apply_if_block(d, "location", ctx, route.returns, route.rewrite);
    return DirectiveOutcome::Applied;
}

// A rule that cannot be parsed is left out and reported as Skipped. That differs from Unknown, so
// the caller stops searching the tables and gives no unknown-directive warning.
DirectiveOutcome apply_return(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    auto rule = parse_return_rule(d.args);
    if (!rule) return DirectiveOutcome::Skipped;
    route.returns.push_back(std::move(*rule));
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_rewrite(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    auto rule = parse_rewrite_rule(d.args);
    if (!rule) return DirectiveOutcome::Skipped;
    route.rewrite.push_back(std::move(*rule));
    return DirectiveOutcome::Applied;
}

}  // namespace

// General location directives: files, headers, limits, request bodies and rules. This table is
// tried first, so a name listed here as well as in a later table would be handled here.
const DirectiveTable<RouteConfig>& location_table() {
    using R = RouteConfig;
    static const DirectiveTable<R> table{
        rows::text("root", &R::root),
        rows::handler<R>("alias", 1, &apply_alias),
        rows::flag("strip_prefix", &R::strip_prefix),
        rows::list_replace("index", &R::index),
        rows::list_replace("try_files", &R::try_files),
        rows::text("fallback_file", &R::fallback_file),
        rows::flag("autoindex", &R::autoindex),
        rows::flag("auto_dir_redirect", &R::auto_dir_redirect),
        rows::size("sendfile_max_chunk", &R::sendfile_max_chunk),
        rows::handler<R>("add_header", 2, &bd::add_header<R>),
        rows::handler<R>("cors", 0, &bd::cors<R>),
        rows::handler<R>("expires", 0, &bd::expires<R>),
        rows::handler<R>("cache_control", 0, &bd::cache_control<R>),
        rows::handler<R>("limit_req", 1, &bd::limit_req<R>),
        rows::handler<R>("limit_conn", 1, &bd::limit_conn<R>),
        rows::size("client_body_buffer_size", &R::client_body_buffer_size),
        rows::size("client_body_temp_file_write_size", &R::client_body_temp_file_write_size),
        rows::text("client_body_temp_path", &R::client_body_temp_path),
        rows::handler<R>("client_body_in_file_only", 1, &bd::client_body_in_file_only<R>),
        rows::handler<R>("if", 0, &apply_if),
        rows::handler<R>("return", 1, &apply_return),
        rows::handler<R>("rewrite", 2, &apply_rewrite),
    };
    return table;
}

// Unknown means that a table does not list the name, and only that outcome moves the search on.
// Applied and Skipped both end it, so a recognized line with a bad value is not offered to another
// table. Unknown is returned only after all six tables have passed.
DirectiveOutcome apply_location_directive(RouteConfig& route, const ConfigDirective& d, const ParseContext& ctx) {
    // These three share a loop because they all write to RouteConfig itself; the tables below work
    // on other record types.
    for (const auto* table : {&location_table(), &location_proxy_table(), &location_fastcgi_table()}) {
        DirectiveOutcome out = table->apply(route, d, ctx);
        if (out != DirectiveOutcome::Unknown) return out;
    }
    // The optional record itself is passed instead of its contents, since it may still be empty
    // when the first such directive arrives.
    DirectiveOutcome out = location_buffer_table().apply_optional(route.buffers, d, ctx);
    if (out != DirectiveOutcome::Unknown) return out;
    out = proxy_cache_table().apply_optional(route.proxy_cache_config, d, ctx);
    if (out != DirectiveOutcome::Unknown) return out;
    return fastcgi_cache_table().apply_optional(route.fastcgi_cache_config, d, ctx);
}

core::Result<RouteConfig> parse_location_config(const ConfigDirective& directive,
                                                const std::optional<std::string>& inherited_root,
                                                std::optional<std::uint64_t> inherited_sendfile_max_chunk,
                                                const ParseContext& ctx) {
    const auto& args = directive.args;
    if (args.empty()) return core::KirvoError::config("location block missing path");
    // Checked before the route is built, so a misplaced access rule fails the whole block.
    if (auto misplaced = misplaced_access_rule(directive, ctx, "a location")) return std::move(*misplaced);
    RouteConfig route;
    // One argument is the path alone, as in `location /img`. With two, as in `location ~ \.php$`,
    // the modifier is "~" and the path is `\.php$`. Further arguments are ignored.
    if (args.size() == 1) {
        route.path = args[0];
    } else {
        route.modifier = args[0];
        route.path = args[1];
    }

    for (const ConfigDirective& child : children_of(directive)) {
        // Nested locations are read afterwards by parse_nested_location_configs.
        if (child.name == "location" || child.name == "include") continue;
        if (apply_location_directive(route, child, ctx) == DirectiveOutcome::Unknown)
            ParseContext::warn_unknown_directive(ctx, "location", child);
    }

    // Must stay after the loop: filled in earlier, the inherited value could not be told apart
    // from one set by the block.
    if (!route.root && inherited_root) route.root = inherited_root;
    if (!route.sendfile_max_chunk) route.sendfile_max_chunk = inherited_sendfile_max_chunk;
    return route;
}

// The location passed as `directive` is not in the result, only what is nested in it. The first
// error ends the walk and discards the routes collected so far.
core::Result<std::vector<RouteConfig>> parse_nested_location_configs(
    const ConfigDirective& directive, const std::optional<std::string>& inherited_root,
    std::optional<std::uint64_t> inherited_sendfile_max_chunk, const ParseContext& ctx) {
    std::vector<RouteConfig> routes;
    for (const ConfigDirective& child : children_of(directive)) {
        if (child.name != "location") continue;
        KIRVO_TRY(RouteConfig route, parse_location_config(child, inherited_root, inherited_sendfile_max_chunk, ctx));
        // Copied before `route` is moved into the list, because its root must not be read after
        // the move.
        std::optional<std::string> child_root = route.root ? route.root : inherited_root;
        routes.push_back(std::move(route));
        KIRVO_TRY(std::vector<RouteConfig> nested,
                  parse_nested_location_configs(child, child_root, inherited_sendfile_max_chunk, ctx));
        // Appended after the child and before its next sibling. With A holding B, followed by C,
        // the list is A, B, C.
        for (RouteConfig& r : nested) routes.push_back(std::move(r));
    }
    return routes;
}

}  // namespace kirvo::config
