#pragma once
// The warning context every configuration walker carries.

#include <optional>
#include <string>
#include <string_view>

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
    // WARN "unsupported directive parameter ignored" with scope, file, directive and param.
    static void warn_unknown_param(const ParseContext& ctx, std::string_view scope,
                                   std::string_view directive, std::string_view param);
};

// A file path as text: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(std::string_view path);

}  // namespace kirvo::config
