/*
 * Turns the `.conf` files of a directory into one flat list of layer-4 proxy records. Each file is
 * parsed with its includes expanded, its server blocks are gathered from the top level and from
 * top-level stream blocks, and every block is run through a shared directive table that fills a
 * fresh record. The first error from listing, parsing or a block ends the load, so the caller gets
 * the whole list or none of it.
 */
#include "config/stream_config.hpp"

#include "config/config_dir.hpp"
#include "config/context.hpp"
#include "config/directive_table.hpp"
#include "config/syntax.hpp"
#include "config/values.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::config {

namespace {


// `listen ADDRESS [udp] [proxy_protocol]`: the flags are looked for among all arguments,
// the address included, and compared with their case.
DirectiveOutcome apply_listen(StreamProxyConfig& s, const ConfigDirective& d, const ParseContext&) {
    s.listen = normalize_listen_address(d.args[0]);
    for (const auto& a : d.args) {
        // The flags only switch things on: with neither present the record keeps what it had,
        // which is tcp and false in a fresh one.
        if (a == "udp") s.protocol = "udp";
        else if (a == "proxy_protocol") s.proxy_protocol = true;
    }
    return DirectiveOutcome::Applied;
}

// `proxy_pass ADDRESS`, with the place it was written for the checks made after loading.
DirectiveOutcome apply_proxy_pass(StreamProxyConfig& s, const ConfigDirective& d, const ParseContext& ctx) {
    s.proxy_pass = d.args[0];
    // The directive's own file comes first because it names an included file correctly; the
    // context's file stands in for a directive with no recorded place.
    s.proxy_pass_origin = !d.file.empty() ? d.file : ctx.file.value_or("");
    if (d.line > 0) s.proxy_pass_origin += ":" + std::to_string(d.line);
    return DirectiveOutcome::Applied;
}

const DirectiveTable<StreamProxyConfig>& stream_table() {
    using S = StreamProxyConfig;
    static const DirectiveTable<S> table{
        rows::handler<S>("listen", 1, &apply_listen),
        rows::handler<S>("proxy_pass", 1, &apply_proxy_pass),
        rows::flag("proxy_protocol", &S::proxy_protocol),
        rows::flag("tls_passthrough", &S::tls_passthrough),
        rows::time("proxy_timeout", &S::proxy_timeout),
    };
    return table;
}

core::Result<StreamProxyConfig> parse_stream_server(const ConfigDirective& block, std::string name,
                                                    const ParseContext& ctx) {
    StreamProxyConfig s;
    s.name = std::move(name);
    for (const auto& child : children_of(block)) {
        if (stream_table().apply(s, child, ctx) == DirectiveOutcome::Unknown && child.name != "include")
            ParseContext::warn_unknown_directive(ctx, "stream", child);
    }
    // Checked after the loop because the two directives may come in either order. An empty
    // proxy_pass argument is refused just like a missing directive.
    if (s.listen.empty() || s.proxy_pass.empty())
        return core::KirvoError::config("stream server requires listen and proxy_pass");
    return s;
}

}  // namespace

core::Result<std::vector<StreamProxyConfig>> load_stream_configs_from(const std::string& dir, bool warn) {
    std::vector<StreamProxyConfig> out;
    KIRVO_TRY(auto entries, list_config_dir(dir, "streams"));
    // An empty optional is a missing directory, which is a valid setup without proxies and not an
    // error.
    if (!entries) return out;
    for (const auto& entry : *entries) {
        std::string shown = display_path(entry.path);
        if (!has_conf_extension(entry.file_name)) {
            logging::debug(logging::kTargetConfig, "skipping non-conf stream config", {{"file", shown}});
            continue;
        }
        KIRVO_TRY(auto top, parse_nginx_file(entry.path));
        ParseContext ctx{shown, warn};

        // These pointers lead into `top`, so it must stay alive and unchanged until the blocks are
        // parsed.
        std::vector<const ConfigDirective*> blocks;
        for (const auto& d : top) {
            if (core::iequals(d.name, "server")) {
                blocks.push_back(&d);
            } else if (core::iequals(d.name, "stream")) {
                for (const auto& c : children_of(d))
                    if (core::iequals(c.name, "server")) blocks.push_back(&c);
            }
        }

        std::string stem = file_stem_or(entry.file_name, "stream");
        // Numbering starts at 1 and runs over the whole file: two servers inside `stream` followed
        // by one at the top level are passed as 1, 2 and 3.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            KIRVO_TRY(auto s, parse_stream_server(*blocks[i], block_name(stem, i + 1), ctx));
            logging::info(logging::kTargetConfig, "stream config loaded", {{"file", shown}, {"stream", s.name}, {"listen", s.listen}});
            out.push_back(std::move(s));
        }
    }
    return out;
}

core::Result<std::vector<StreamProxyConfig>> load_stream_configs(bool warn) {
    return load_stream_configs_from(std::string(core::L4_PROXIES_DIR), warn);
}

}  // namespace kirvo::config
