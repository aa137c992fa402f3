/*
 * Maps file extensions to ready-made Content-Type values. Configured or built-in pairs are
 * normalised into a table, which a registry keeps and publishes through an atomic pointer. A path
 * lookup takes the extension of the last component, lower-cases it and searches the current table,
 * falling back to DEFAULT_MIME. If a lookup comes before any installation, it installs the
 * built-in table itself.
 */
#include "router/mime.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "config/main_config.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::router {

namespace {


// Bytes 0x00..0x08, 0x0A..0x1F and 0x7F cannot appear in a header value.
bool is_header_value_byte(unsigned char c) noexcept { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view strip_leading_dots(std::string_view s) noexcept {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return s;
}

// Installed tables are never freed: the current one is published through an atomic pointer
// and lookups hand out views into it.
struct MimeRegistry {
    // Serialises writers, so that adding a table and publishing it happen as one step.
    std::mutex mu;
    // Held by pointer so that a table keeps its address when the vector grows.
    std::vector<std::unique_ptr<const MimeTable>> tables;
    std::atomic<const MimeTable*> current{nullptr};

    const MimeTable* install(MimeTable table) {
        std::lock_guard lock(mu);
        tables.push_back(std::make_unique<const MimeTable>(std::move(table)));
        const MimeTable* p = tables.back().get();
        // The release store pairs with the acquire load in current_table: a reader that sees the
        // pointer also sees the finished table.
        current.store(p, std::memory_order_release);
        return p;
    }
};

MimeRegistry& registry() {
    static MimeRegistry* r = new MimeRegistry();  // never destroyed: views outlive static teardown
    return *r;
}

const MimeTable& current_table() noexcept {
    MimeRegistry& r = registry();
    if (const MimeTable* t = r.current.load(std::memory_order_acquire)) return *t;
    // First use before start-up installed anything: the built-in table.
    std::lock_guard lock(r.mu);
    // Another thread may have installed a table while this one waited for the lock; without this
    // second check the built-in table would replace it.
    if (const MimeTable* t = r.current.load(std::memory_order_acquire)) return *t;
    // Repeats the steps of install() because that method takes `mu`, which is already held here
    // and is not recursive.
    r.tables.push_back(std::make_unique<const MimeTable>(default_mime_map()));
    const MimeTable* p = r.tables.back().get();
    r.current.store(p, std::memory_order_release);
    return *p;
}

}  // namespace

std::optional<std::string> normalized_mime_header_value(std::string_view type) {
    std::string_view trimmed = core::trim_unicode(type);
    std::string out(trimmed);
    // "text/html" becomes "text/html; charset=utf-8", while "text/css; Charset=latin1" stays as it
    // is.
    if (core::istarts_with(trimmed, "text/") && !core::icontains(trimmed, "charset=")) out += "; charset=utf-8";
    // Checked after trimming; a line break inside the type refuses the whole value, since it would
    // end the header line early.
    for (char c : out)
        if (!is_header_value_byte(static_cast<unsigned char>(c))) return std::nullopt;
    return out;
}

MimeTable default_mime_map() {
    MimeTable table;
    for (const auto& [ext, type] : config::default_mime_types()) {
        auto value = normalized_mime_header_value(type);
        if (!value) continue;
        table.insert_or_assign(core::to_ascii_lower(ext), std::move(*value));
    }
    return table;
}

void update_mime_map(std::map<std::string, std::string> types) {
    MimeTable table;
    table.reserve(types.size());
    for (auto& [ext, type] : types) {
        std::string_view bare = strip_leading_dots(ext);
        if (bare.empty()) continue;
        auto value = normalized_mime_header_value(type);
        if (!value) {
            logging::warn(logging::kTargetRouter, "skipping invalid mime type value", {{"extension", ext}});
            continue;
        }
        // Keys that differ only in case or leading dots collapse into one, and the last in map
        // order wins: ".html" sorts before "html", so the value of "html" stays.
        table.insert_or_assign(core::to_ascii_lower(bare), std::move(*value));
    }
    if (table.empty()) table = default_mime_map();
    registry().install(std::move(table));
}

const MimeTable& mime_map() noexcept { return current_table(); }

std::string_view mime_header_for_extension(std::string_view extension) noexcept {
    std::string_view bare = strip_leading_dots(extension);
    if (bare.empty()) return DEFAULT_MIME;
    const MimeTable& table = current_table();
    // Extensions are short: lower-case into a stack buffer instead of allocating.
    char buf[32];
    // Up to 32 bytes are looked up through the stack buffer; a longer extension takes the
    // allocating path but gets the same answer.
    if (bare.size() > sizeof buf) {
        auto it = table.find(core::to_ascii_lower(bare));
        return it == table.end() ? DEFAULT_MIME : std::string_view(it->second);
    }
    for (std::size_t i = 0; i < bare.size(); ++i) buf[i] = core::ascii_lower(bare[i]);
    auto it = table.find(std::string_view(buf, bare.size()));
    return it == table.end() ? DEFAULT_MIME : std::string_view(it->second);
}

// Trailing slashes are ignored, so "/a/b.tar.gz/" gives "gz". A lone "/" is kept and yields an
// empty name, hence nothing.
std::optional<std::string_view> path_extension(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot of ".." is not its first character, so the test below would report an empty
    // extension.
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (!core::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

// The empty extension of "file." also ends in DEFAULT_MIME, through the empty check of the
// extension lookup.
std::string_view mime_for_path(std::string_view path) noexcept {
    auto ext = path_extension(path);
    return ext ? mime_header_for_extension(*ext) : DEFAULT_MIME;
}

}  // namespace kirvo::router
