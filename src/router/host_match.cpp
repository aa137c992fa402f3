/*
 * Brings host texts and listener addresses to a comparable form and tests them against server-name
 * patterns and listen entries. Host matching trims nothing itself, so a raw host goes through
 * normalize_host first; letter case may stay, since the comparisons ignore it. For listeners there
 * are two paths: site_supports_listener normalises both sides on each call, while
 * normalized_listener prepares the text once for the exact comparison in keys_support_listener.
 */
#include "router/host_match.hpp"

#include "core/listen_addr.hpp"
#include "core/text.hpp"

namespace kirvo::router {

namespace {

// True for empty text too, which is how "example.com:" loses its lone colon.
bool all_digits(std::string_view s) noexcept {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool starts_with(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }

}  // namespace

std::string_view normalize_host(std::string_view host) noexcept {
    std::string_view h = core::trim_unicode(host);
    if (!h.empty() && h.front() == '[') {
        const std::size_t close = h.rfind(']');
        // "[::1]:8080" gives "[::1]". A bare "[::1]" falls through and stays whole, because its
        // last colon is followed by "1]", not by digits alone.
        if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':')
            return h.substr(0, close + 1);
    }
    const std::size_t colon = h.rfind(':');
    // The port goes before the dots: "example.com.:8080" becomes "example.com." here and
    // "example.com" below.
    if (colon != std::string_view::npos && all_digits(h.substr(colon + 1))) h = h.substr(0, colon);
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return h;
}

bool is_wildcard_server_name(std::string_view n) noexcept {
    return n == "*" || n == "." || starts_with(n, "*.") || starts_with(n, "**.") || starts_with(n, ".");
}

bool host_matches(std::string_view pattern, std::string_view host) noexcept {
    if (pattern.empty()) return false;
    if (pattern == "*") return true;
    if (pattern.size() >= 3 && starts_with(pattern, "**.")) {
        // Keeping the dot in the suffix stops "badexample.com" from matching "**.example.com".
        const std::string_view suffix = pattern.substr(2);  // ".rest"
        return host.size() > suffix.size() && core::iends_with(host, suffix);
    }
    if (starts_with(pattern, "*.")) {
        const std::string_view suffix = pattern.substr(1);  // ".rest"
        if (host.size() <= suffix.size() || !core::iends_with(host, suffix)) return false;
        // The part before the suffix must be one label: "a.example.com" passes for
        // "*.example.com", "a.b.example.com" does not.
        return host.substr(0, host.size() - suffix.size()).find('.') == std::string_view::npos;
    }
    if (pattern.front() == '.') {
        if (core::iequals(host, pattern.substr(1))) return true;
        return host.size() > pattern.size() && core::iends_with(host, pattern);
    }
    return core::iequals(pattern, host);
}

std::string_view normalized_listener(std::string_view listener, std::string& storage) {
    // Texts with ":" or "[" are already in normalised form; only bare ports are rewritten.
    if (listener.find_first_of(":[") != std::string_view::npos) return listener;
    // The returned view points into `storage`, which must stay alive and unchanged while the view
    // is used.
    storage = core::normalize_listen_addr(listener);
    return storage;
}

bool keys_support_listener(const std::vector<ListenerKey>& keys, bool tls, std::string_view listener) noexcept {
    for (const ListenerKey& k : keys)
        if (k.tls == tls && k.address == listener) return true;
    return false;
}

bool site_supports_listener(const std::vector<config::ListenConfig>& listen, bool tls, std::string_view listener) {
    bool any = false;
    // Without an entry of the right TLS kind the answer is known before any address is normalised.
    for (const auto& l : listen) any = any || l.ssl == tls;
    if (!any) return false;
    const std::string want = core::normalize_listen_addr(listener);
    for (const auto& l : listen)
        if (l.ssl == tls && core::normalize_listen_addr(l.address) == want) return true;
    return false;
}

}  // namespace kirvo::router
