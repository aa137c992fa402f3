/*
 * Builds a CORS policy by running each child of the block through one table of rows, starting from
 * the record's defaults.
 */
#include "config/cors_config.hpp"

#include "config/directive_table.hpp"

namespace kirvo::config {

CorsConfig parse_cors_block(const ConfigDirective& directive) {
    using C = CorsConfig;
    static const DirectiveTable<C> table{
        rows::number("max_age", &C::max_age),
        rows::list_append("allowed_origins", &C::allowed_origins),
        rows::list_append("allowed_origin_suffixes", &C::allowed_origin_suffixes),
        rows::list_append("allowed_methods", &C::allowed_methods),
        rows::list_append("allowed_headers", &C::allowed_headers),
        rows::list_append("exposed_headers", &C::exposed_headers),
        rows::flag("enabled", &C::enabled),
        rows::flag("allow_credentials", &C::allow_credentials),
        rows::flag("auto_options", &C::auto_options),
    };
    static const ParseContext silent{};  // the block never warns
    CorsConfig out;
    // The outcome is dropped: an unreadable value such as "max_age 1h" leaves the member as it
    // was, and a repeated list key keeps adding to its list.
    for (const auto& child : children_of(directive)) table.apply(out, child, silent);
    return out;
}

}  // namespace kirvo::config
