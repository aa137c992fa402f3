// Location directives of FastCGI and the FastCGI response cache.

#include "config/block_directives.hpp"
#include "config/location_tables.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

namespace bd = block_directives;

// PHP_VALUE and PHP_ADMIN_VALUE may hold several settings on one line, separated by "\n".
std::string expand_php_value_newlines(std::string value) {
    // The two characters backslash and "n" become one newline: `a=1\nb=2` gives the lines "a=1"
    // and "b=2". A backslash before another character, or at the very end, is copied unchanged.
    // The output is never longer than the input, so one reservation is enough.
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
            out += '\n';
            // Steps over the "n", which the newline has already replaced.
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The first argument is the name and the rest are joined into the value. Entries are appended, so
// a repeated name keeps its earlier entries, in line order. `d.args[0]` is read without a check
// here, so the table row has to go on demanding one argument.
DirectiveOutcome apply_param(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    const std::string& name = d.args[0];
    std::string value = bd::join_args(d.args, 1);
    if (name == "PHP_VALUE" || name == "PHP_ADMIN_VALUE") value = expand_php_value_newlines(std::move(value));
    route.fastcgi_param.emplace_back(name, std::move(value));
    return DirectiveOutcome::Applied;
}

// A pair that parse_env_value cannot read adds nothing to the route and is reported as Skipped,
// which still counts as a known directive.
DirectiveOutcome apply_env(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    auto pair = parse_env_value(d.args);
    if (!pair) return DirectiveOutcome::Skipped;
    route.fastcgi_env.push_back(std::move(*pair));
    return DirectiveOutcome::Applied;
}

// Fills the route's list and the cache record's, creating the cache record.
DirectiveOutcome apply_ignore_headers(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    route.fastcgi_ignore_headers.insert(route.fastcgi_ignore_headers.end(), d.args.begin(), d.args.end());
    // Created only when absent, because a fresh emplace would discard cache settings read from
    // earlier lines. This directive sits in the route's table rather than the cache table because
    // it has to reach both lists.
    if (!route.fastcgi_cache_config) route.fastcgi_cache_config.emplace();
    auto& cached = route.fastcgi_cache_config->fastcgi_ignore_headers;
    cached.insert(cached.end(), d.args.begin(), d.args.end());
    return DirectiveOutcome::Applied;
}

// Acts without an argument: a boolean sets the switch, anything else (a zone name) turns it on.
DirectiveOutcome apply_cache(FastcgiCacheConfig& cache, const ConfigDirective& d, const ParseContext&) {
    std::optional<bool> v;
    if (!d.args.empty()) v = parse_bool_value(d.args[0]);
    // `v` is empty both without an argument and when the word is not a boolean, and both cases end
    // as true. Only a word that reads as false turns the cache off.
    cache.fastcgi_cache = v.value_or(true);
    return DirectiveOutcome::Applied;
}

// [CODE... | any] TIME; without codes and without "any" the usual 200, 301, 302.
DirectiveOutcome apply_cache_valid(FastcgiCacheConfig& cache, const ConfigDirective& d, const ParseContext&) {
    // The lifetime is the last argument. It is read first, so that a line with an unreadable time
    // is skipped before anything is stored.
    auto ttl = parse_time_value(d.args.back());
    if (!ttl) return DirectiveOutcome::Skipped;
    FastcgiCacheValidity validity;
    validity.ttl = *ttl;
    // The bound `i + 1 < size` leaves out the lifetime. For "404 any 1m" the loop sees "404" and
    // "any", giving statuses {404} with `any` set; a word that is neither "any" nor a number is
    // dropped silently.
    for (std::size_t i = 0; i + 1 < d.args.size(); ++i) {
        if (d.args[i] == "any") validity.any = true;
        else if (auto status = core::parse_plain_u16(d.args[i])) validity.statuses.push_back(*status);
    }
    // Also reached when none of the given codes could be read, not just when the line holds a time
    // alone.
    if (validity.statuses.empty() && !validity.any) validity.statuses = {200, 301, 302};
    // Each line adds its own entry, so different statuses can have different lifetimes.
    cache.fastcgi_cache_valid.push_back(std::move(validity));
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_cache_key(FastcgiCacheConfig& cache, const ConfigDirective& d, const ParseContext&) {
    cache.fastcgi_cache_key = bd::join_args(d.args, 0);
    return DirectiveOutcome::Applied;
}

// Zero is stored as 1, so the stored minimum is at least one use. An unreadable number leaves the
// previous setting in place.
DirectiveOutcome apply_min_uses(FastcgiCacheConfig& cache, const ConfigDirective& d, const ParseContext&) {
    auto n = core::parse_plain_u32(d.args[0]);
    if (!n) return DirectiveOutcome::Skipped;
    cache.fastcgi_cache_min_uses = *n == 0 ? 1 : *n;
    return DirectiveOutcome::Applied;
}

}  // namespace

// Directives stored directly in the route. The FastCGI buffer sizes are in location_buffer_table
// and the cache switches in fastcgi_cache_table, because those belong to separate records; a new
// directive goes in the table whose record holds its field.
const DirectiveTable<RouteConfig>& location_fastcgi_table() {
    using R = RouteConfig;
    // Built on the first call and shared by all later ones. The rows hold member pointers and
    // functions rather than a particular route, so one table serves every location.
    static const DirectiveTable<R> table{
        rows::handler<R>("fastcgi_pass", 1, &bd::append_joined<R, &R::fastcgi_pass>),
        rows::text("fastcgi_index", &R::fastcgi_index),
        rows::text("fastcgi_split_path_info", &R::fastcgi_split_path_info),
        rows::handler<R>("fastcgi_param", 1, &apply_param),
        rows::handler<R>("fastcgi_env", 1, &apply_env),
        rows::handler<R>("fastcgi_pass_header", 1, &bd::append_first<R, &R::fastcgi_pass_header>),
        rows::handler<R>("fastcgi_hide_header", 1, &bd::append_first<R, &R::fastcgi_hide_header>),
        rows::handler<R>("fastcgi_ignore_headers", 1, &apply_ignore_headers),
        rows::list_replace("fastcgi_next_upstream", &R::fastcgi_next_upstream),
        rows::number("fastcgi_next_upstream_tries", &R::fastcgi_next_upstream_tries),
        rows::time("fastcgi_connect_timeout", &R::fastcgi_connect_timeout),
        rows::time("fastcgi_send_timeout", &R::fastcgi_send_timeout),
        rows::time("fastcgi_read_timeout", &R::fastcgi_read_timeout),
        rows::time("fastcgi_next_upstream_timeout", &R::fastcgi_next_upstream_timeout),
        rows::flag("fastcgi_request_buffering", &R::fastcgi_request_buffering),
        rows::flag("fastcgi_buffering", &R::fastcgi_buffering),
        rows::flag("fastcgi_intercept_errors", &R::fastcgi_intercept_errors),
        rows::flag("fastcgi_keep_conn", &R::fastcgi_keep_conn),
        rows::flag("fastcgi_catch_stderr", &R::fastcgi_catch_stderr),
    };
    return table;
}

// Directives of the cache record, which the route holds as an optional. apply_location_directive
// consults this table last.
const DirectiveTable<FastcgiCacheConfig>& fastcgi_cache_table() {
    using C = FastcgiCacheConfig;
    // The 0 lets a bare `fastcgi_cache` reach its handler, which tests for an empty list itself.
    // The other handlers here read an argument straight away and rely on the 1 in their rows.
    static const DirectiveTable<C> table{
        rows::handler<C>("fastcgi_cache", 0, &apply_cache),
        rows::handler<C>("fastcgi_cache_valid", 1, &apply_cache_valid),
        rows::list_append("fastcgi_cache_bypass", &C::fastcgi_cache_bypass),
        rows::list_append("fastcgi_no_cache", &C::fastcgi_no_cache),
        rows::list_append("fastcgi_cache_use_stale", &C::fastcgi_cache_use_stale),
        rows::list_append("fastcgi_cache_methods", &C::fastcgi_cache_methods),
        rows::handler<C>("fastcgi_cache_key", 1, &apply_cache_key),
        rows::handler<C>("fastcgi_cache_min_uses", 1, &apply_min_uses),
        rows::flag("fastcgi_cache_lock", &C::fastcgi_cache_lock),
        rows::flag("fastcgi_cache_background_update", &C::fastcgi_cache_background_update),
        rows::flag("fastcgi_cache_revalidate", &C::fastcgi_cache_revalidate),
    };
    return table;
}

}  // namespace kirvo::config
