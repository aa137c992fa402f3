#pragma once
// Handlers shared by the server and location directive tables: the directives that read the
// same way in both blocks and write members of the same name.

#include <string>
#include <vector>

#include "config/context.hpp"
#include "config/cors_config.hpp"
#include "config/directive_table.hpp"
#include "config/header_config.hpp"
#include "config/syntax.hpp"
#include "config/values.hpp"

namespace kirvo::config::block_directives {

// The arguments from `first` on, joined by single blanks (empty when there are none).
inline std::string join_args(const std::vector<std::string>& args, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (i > first) out += ' ';
        out += args[i];
    }
    return out;
}

// `add_header NAME VALUE... [always]` (at least two arguments; a final exact "always" flags it).
template <class R>
DirectiveOutcome add_header(R& r, const ConfigDirective& d, const ParseContext&) {
    std::vector<std::string> rest(d.args.begin() + 1, d.args.end());
    HeaderConfig header;
    header.name = d.args[0];
    if (!rest.empty() && rest.back() == "always") {
        header.always = true;
        rest.pop_back();
    }
    header.value = join_args(rest, 0);
    r.add_header.push_back(std::move(header));
    return DirectiveOutcome::Applied;
}

// `expires` always stores its parser's result: an unreadable or missing value clears it.
template <class R>
DirectiveOutcome expires(R& r, const ConfigDirective& d, const ParseContext&) {
    r.expires = parse_expires(first_arg(d.args));
    return DirectiveOutcome::Applied;
}

// `cache_control` likewise always stores (true only for "no-store").
template <class R>
DirectiveOutcome cache_control(R& r, const ConfigDirective& d, const ParseContext&) {
    r.cache_control = parse_cache_control(first_arg(d.args));
    return DirectiveOutcome::Applied;
}

template <class R>
DirectiveOutcome cors(R& r, const ConfigDirective& d, const ParseContext&) {
    r.cors = parse_cors_block(d);
    return DirectiveOutcome::Applied;
}

template <class R>
DirectiveOutcome limit_req(R& r, const ConfigDirective& d, const ParseContext&) {
    auto v = parse_limit_req(d.args);
    if (!v) return DirectiveOutcome::Skipped;
    r.limit_req.push_back(std::move(*v));
    return DirectiveOutcome::Applied;
}

template <class R>
DirectiveOutcome limit_conn(R& r, const ConfigDirective& d, const ParseContext&) {
    auto v = parse_limit_conn(d.args);
    if (!v) return DirectiveOutcome::Skipped;
    r.limit_conn.push_back(std::move(*v));
    return DirectiveOutcome::Applied;
}

template <class R>
DirectiveOutcome client_body_in_file_only(R& r, const ConfigDirective& d, const ParseContext&) {
    auto v = parse_client_body_in_file_only(d.args[0]);
    if (!v) return DirectiveOutcome::Skipped;
    r.client_body_in_file_only = *v;
    return DirectiveOutcome::Applied;
}

// `proxy_set_header NAME [VALUE...]`: the value may be empty.
template <class R>
DirectiveOutcome proxy_set_header(R& r, const ConfigDirective& d, const ParseContext&) {
    r.proxy_set_header.push_back(ProxyHeaderConfig{d.args[0], join_args(d.args, 1)});
    return DirectiveOutcome::Applied;
}

// The first argument appended to a list (one entry per line).
template <class R, std::vector<std::string> R::*Member>
DirectiveOutcome append_first(R& r, const ConfigDirective& d, const ParseContext&) {
    (r.*Member).push_back(d.args[0]);
    return DirectiveOutcome::Applied;
}

// All arguments joined into one entry of an optional list created on the first line.
template <class R, std::optional<std::vector<std::string>> R::*Member>
DirectiveOutcome append_joined(R& r, const ConfigDirective& d, const ParseContext&) {
    auto& list = r.*Member;
    if (!list) list.emplace();
    list->push_back(join_args(d.args, 0));
    return DirectiveOutcome::Applied;
}

}  // namespace kirvo::config::block_directives
