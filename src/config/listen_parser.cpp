/*
 * Turns the words of one `listen` line into a ParsedListen. The words are joined and split again
 * on whitespace; those that are keywords set flags or protocols in whatever order they come, and
 * the single remaining word is the address. Its port is extracted only to be validated, then the
 * address itself is stored in normalized form. A line without an address, with a second one or
 * with a bad port gives a ConfigError.
 */
#include "config/listen_parser.hpp"

#include <algorithm>
#include <optional>

#include "config/values.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

core::KirvoError listen_error(std::string_view detail) {
    return core::KirvoError::config("invalid listen directive: " + std::string(detail));
}

// Keeps the list free of duplicates and in first-seen order, so "h2 http2" adds one entry after
// the default "http1".
void add_protocol(ListenConfig& listen, std::string_view protocol) {
    if (std::find(listen.protocols.begin(), listen.protocols.end(), protocol) == listen.protocols.end())
        listen.protocols.emplace_back(protocol);
}

bool all_ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port part of a listen address, or the reason the address has none.
core::Result<std::string> listen_port(std::string_view address) {
    std::string_view text = core::trim_unicode(address);
    if (text.empty()) return core::KirvoError::config("listen address is empty");
    if (all_ascii_digits(text)) return std::string(text);
    if (text.substr(0, 2) == "*:") return std::string(text.substr(2));
    if (text.front() == '[') {
        // "[::1]:443" has "]:" at index 4, so the port starts at index 6: "443". The colons inside
        // the brackets are not considered.
        auto close = text.find("]:");
        if (close == std::string_view::npos)
            return core::KirvoError::config("invalid listen address " + std::string(text));
        return std::string(text.substr(close + 2));
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return core::KirvoError::config("listen address missing port " + std::string(text));
    if (colon + 1 == text.size()) return core::KirvoError::config("invalid listen address " + std::string(text));
    return std::string(text.substr(colon + 1));
}

}  // namespace

core::Result<ParsedListen> parse_listen_directive(const std::vector<std::string>& args) {
    std::string line = core::join(args, " ");
    ParsedListen parsed;
    // Views into `line`, which therefore has to outlive it.
    std::optional<std::string_view> address;
    for (std::string_view token : core::split_unicode_ws(line)) {
        if (token == "http1") {
        } else if (token == "http2" || token == "h2") {
            add_protocol(parsed.listen, "http2");
        } else if (token == "http3" || token == "h3" || token == "quic") {
            add_protocol(parsed.listen, "http3");
            // HTTP/3 runs over QUIC, which requires TLS, so the listener becomes a TLS one even
            // without the word "ssl".
            parsed.listen.ssl = true;
        } else if (token == "ssl") {
            parsed.listen.ssl = true;
        } else if (token == "default" || token == "default_server") {
            parsed.default_site = true;
        } else if (!address) {
            address = token;
        } else {
            return listen_error(line);
        }
    }
    if (!address) return listen_error(line);

    auto port = listen_port(*address);
    if (!port.ok()) return listen_error(port.error().text());
    if (auto valid = validate_port(*port); !valid.ok()) return listen_error(valid.error().text());

    parsed.listen.address = normalize_listen_address(*address);
    return parsed;
}

}  // namespace kirvo::config
