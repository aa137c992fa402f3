#pragma once
// The warning context every configuration walker carries.

#include <optional>
#include <string>
#include <string_view>

#include "config/syntax.hpp"
#include "core/error.hpp"

namespace kirvo::config {

struct ParseContext {
    // The file being read as shown in warnings (see display_path); absent when unknown.
    std::optional<std::string> file;
    // Report unknown directives and parameters (only when the configuration is tested).
    bool warn = false;

    // WARN "unsupported directive ignored" (target kirvo::config) with the fields scope,
    // file (when known) and directive; nothing unless ctx.warn.
    static void warn_unknown_directive(const ParseContext& ctx, std::string_view scope,
                                       std::string_view directive);
    // The same for a directive of a parsed file: the file is the one it was written in (an
    // included file names itself), followed by the field line when known.
    static void warn_unknown_directive(const ParseContext& ctx, std::string_view scope,
                                       const ConfigDirective& directive);
    // WARN "unsupported directive parameter ignored" with scope, file, directive and param.
    static void warn_unknown_param(const ParseContext& ctx, std::string_view scope,
                                   std::string_view directive, std::string_view param);
    static void warn_unknown_param(const ParseContext& ctx, std::string_view scope,
                                   const ConfigDirective& directive, std::string_view param);
};

// A WARN event of target kirvo::config about something written at `directive`, emitted
// whatever ctx.warn says, with the fields site, file (the directive's own, else the context's)
// and line, each when known.
void warn_at_directive(const ParseContext& ctx, std::string_view message, std::string_view site,
                       const ConfigDirective& directive);

// Where `directive` was written, for an error message: "file:line", "file", or "" when unknown
// (the directive's own file, else the context's).
std::string directive_place(const ParseContext& ctx, const ConfigDirective& directive);

// An access directive ("allow", "deny") among the children of `block` (a location or an if
// block, nested ones included) would have no effect there: access rules are set per server
// block. The error names the file, line and directive of the first one; nothing when none.
std::optional<core::KirvoError> misplaced_access_rule(const ConfigDirective& block, const ParseContext& ctx,
                                                      std::string_view scope);

// A file path as text: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(std::string_view path);

}  // namespace kirvo::config
