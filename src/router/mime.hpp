#pragma once
// The process-wide table from file extension to Content-Type header value. It starts as the
// built-in pairs; the worker installs the configured `types` once at start-up, before any
// request, and only reads it afterwards, so lookups take no lock.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kirvo::router {

// The answer for every extension the table does not know.
inline constexpr std::string_view DEFAULT_MIME = "application/octet-stream";

struct MimeTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Lower-case extension without leading dots -> finished header value.
using MimeTable = std::unordered_map<std::string, std::string, MimeTextHash, std::equal_to<>>;

// A type as a header value: trimmed, "; charset=utf-8" added to "text/" types that name no
// charset. Nothing when the text holds bytes a header value may not (controls other than TAB).
std::optional<std::string> normalized_mime_header_value(std::string_view type);

// The built-in pairs as a table.
MimeTable default_mime_map();

// Replaces the process-wide table with the configured pairs (extension -> type). Extensions
// lose their leading dots and are lower-cased; an extension that ends up empty is dropped; a
// type that does not normalise is dropped with WARN "skipping invalid mime type value". An
// empty result installs the built-in table. Meant for start-up: readers never lock, and
// replaced tables stay alive so that values handed out earlier remain valid.
void update_mime_map(std::map<std::string, std::string> types);

// The installed table (the built-in one until `update_mime_map` ran).
const MimeTable& mime_map() noexcept;

// The header value for an extension (leading dots ignored, any case). Never empty: unknown
// extensions give DEFAULT_MIME. The view stays valid for the life of the process.
std::string_view mime_header_for_extension(std::string_view extension) noexcept;

// The extension of a path's final component: the text after its last ".", unless that dot is
// the component's first character. Nothing for "..", names without a dot, ".hidden" and text
// that is not UTF-8; "file." has the empty extension.
std::optional<std::string_view> path_extension(std::string_view path) noexcept;

// The header value for the extension of `path` (DEFAULT_MIME without one).
std::string_view mime_for_path(std::string_view path) noexcept;

}  // namespace kirvo::router
