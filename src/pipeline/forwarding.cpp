/*
 * Edits the forwarding headers of a request in place and works out the client address from what is
 * left. The front phases first strip the headers (untrusted peer) or collapse the chain (trusted
 * peer), and only then resolve the address, so the resolver reads the edited map. Collapse and
 * resolution share one chain walk, which starts at the right because each proxy appends the
 * address it saw. Nothing is kept between calls.
 */
#include "pipeline/forwarding.hpp"

#include "core/text.hpp"
#include "router/header_policy.hpp"

namespace kirvo::pipeline {

bool is_trusted_peer(const std::optional<core::IpAddr>& peer, const std::vector<core::IpNetwork>& trusted) noexcept {
    return peer.has_value() && core::any_contains(trusted, *peer);
}

std::optional<std::string> resolve_forwarded_chain_ip(std::string_view chain,
                                                      const std::vector<core::IpNetwork>& trusted) {
    // Walk the pieces from the right; the first untrusted address is the client.
    std::size_t end = chain.size();
    for (;;) {
        // A leading comma brings `end` to 0, where `end - 1` would wrap around and search the
        // whole chain again without end.
        const std::size_t comma = end == 0 ? std::string_view::npos : chain.rfind(',', end - 1);
        const std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
        const std::string_view piece = core::trim_unicode(chain.substr(begin, end - begin));
        if (auto addr = core::IpAddr::parse(piece); addr && !core::any_contains(trusted, *addr))
            return addr->to_string();
        if (comma == std::string_view::npos) return std::nullopt;
        end = comma;
    }
}

namespace {

// `name` with every "_" read as "-" equals `dashed`.
bool equal_with_dashes(std::string_view name, std::string_view dashed) noexcept {
    // Equal lengths let the loop index both names with one counter.
    if (name.size() != dashed.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (name[i] != dashed[i] && !(name[i] == '_' && dashed[i] == '-')) return false;
    return true;
}

}  // namespace

bool is_underscored_forwarding_header(std::string_view name) noexcept {
    // Names without "_" must leave here: the comparisons below also accept exact spellings, so a
    // plain x-forwarded-host would otherwise be stripped too.
    if (name.find('_') == std::string_view::npos) return false;
    for (std::string_view f : FORWARDING_HEADERS)
        if (equal_with_dashes(name, f)) return true;
    return equal_with_dashes(name, "x-forwarded-host");
}

void strip_untrusted_forwarding_headers(core::HeaderMap& headers) {
    // One pass over the request's fields (names are stored in lower case), not one per name.
    headers.remove_if([](std::string_view name) {
        for (std::string_view f : FORWARDING_HEADERS)
            if (name == f) return true;
        return is_underscored_forwarding_header(name);
    });
}

void sanitize_trusted_forwarding_headers(core::HeaderMap& headers, const std::vector<core::IpNetwork>& trusted) {
    const std::vector<std::string_view> values = headers.get_all("x-forwarded-for");
    if (values.empty()) return;
    // The values are views into the map, so they are joined into a string of their own before the
    // map changes.
    std::string chain;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A value that cannot be read as text cannot be vouched for: drop the whole chain.
        if (!core::is_visible_header_value(values[i])) {
            headers.remove("x-forwarded-for");
            return;
        }
        if (i > 0) chain += ',';
        chain += values[i];
    }
    std::optional<std::string> client = resolve_forwarded_chain_ip(chain, trusted);
    if (!client || !core::is_visible_header_value(*client)) {
        headers.remove("x-forwarded-for");
        return;
    }
    headers.set("x-forwarded-for", std::move(*client));
}

std::optional<std::string> resolve_client_ip(const core::HeaderMap& headers, const std::optional<core::IpAddr>& peer,
                                             const config::MainConfig& main_config) {
    if (!peer) return std::nullopt;
    return resolve_client_ip(headers, peer, peer->to_string(), main_config);
}

std::optional<std::string> resolve_client_ip(const core::HeaderMap& headers, const std::optional<core::IpAddr>& peer,
                                             std::string_view peer_text, const config::MainConfig& main_config) {
    if (!peer) return std::nullopt;
    const auto& name = main_config.real_ip_header;
    if (!name || !core::any_contains(main_config.trusted_proxies, *peer)) return std::string(peer_text);
    if (!router::is_valid_header_name(*name)) return std::string(peer_text);
    const std::optional<std::string_view> value = headers.get_text(*name);
    if (!value) return std::string(peer_text);
    // A chain that yields no untrusted address falls through to the peer's own address, so a known
    // peer always gives a result.
    if (auto resolved = resolve_forwarded_chain_ip(*value, main_config.trusted_proxies)) return resolved;
    return std::string(peer_text);
}

bool request_expects_continue(const core::HeaderMap& headers) {
    const std::optional<std::string_view> expect = headers.get_text("expect");
    if (!expect) return false;
    std::string_view rest = *expect;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma, `substr` gets `npos` as its length and takes all that remains, so the
        // last item is tested before the loop gives up.
        if (core::iequals(core::trim_unicode(rest.substr(0, comma)), "100-continue")) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace kirvo::pipeline
