/*
 * Maps the TLS directives of a block onto a TlsSecurityConfig through one shared table: plain rows
 * bind a name to a field, and handlers cover values that need their own reading. The cipher and
 * session cache handlers go through the parsers at the end, which other code can call as well.
 * parse_ssl_verify_client is not used by the table and is the one parser here that reports a bad
 * value as an error.
 */
#include "config/tls_directives.hpp"

#include <algorithm>

#include "config/block_directives.hpp"
#include "config/values.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

using block_directives::join_args;

DirectiveOutcome apply_ciphers(TlsSecurityConfig& tls, const ConfigDirective& d, const ParseContext&) {
    // Replaces the list even when no name is left.
    tls.ssl_ciphers = parse_cipher_list(d.args);
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_ecdh_curve(TlsSecurityConfig& tls, const ConfigDirective& d, const ParseContext&) {
    // Only a lone "auto", in any case, clears the list, including one set by an earlier directive.
    // With more arguments "auto" is stored like any other name.
    if (d.args.size() == 1 && core::iequals(d.args[0], "auto")) tls.ssl_ecdh_curve.reset();
    else tls.ssl_ecdh_curve = d.args;
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_conf_command(TlsSecurityConfig& tls, const ConfigDirective& d, const ParseContext&) {
    // Repeated directives add up in the order written, and duplicates are kept.
    tls.ssl_conf_command.push_back(SslConfCommand{d.args[0], join_args(d.args, 1)});
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_session_cache(TlsSecurityConfig& tls, const ConfigDirective& d, const ParseContext&) {
    auto sessions = parse_ssl_session_cache(d.args[0]);
    // An unreadable value leaves the previous setting in place.
    if (!sessions) return DirectiveOutcome::Skipped;
    tls.ssl_session_cache = *sessions;
    return DirectiveOutcome::Applied;
}

// One session takes about 256 bytes of a cache given as a size.
std::optional<std::uint64_t> sessions_for_size(std::string_view size_text) {
    auto size = parse_size_value(size_text);
    if (!size) return std::nullopt;
    // 10485760 bytes give 40960 sessions. Anything below 256 bytes is raised to 1, so a small size
    // is not mistaken for the 0 that "off" gives.
    return std::max<std::uint64_t>(*size / 256, 1);
}

}  // namespace

const DirectiveTable<TlsSecurityConfig>& tls_security_table() {
    using T = TlsSecurityConfig;
    // Built on the first call and shared by all later ones; the settings themselves live in the
    // record passed to it.
    static const DirectiveTable<T> table{
        rows::list_replace("ssl_protocols", &T::ssl_protocols),
        rows::handler<T>("ssl_ciphers", 1, &apply_ciphers),
        rows::handler<T>("ssl_ecdh_curve", 1, &apply_ecdh_curve),
        rows::list_append("ssl_session_ticket_key", &T::ssl_session_ticket_key),
        rows::handler<T>("ssl_conf_command", 2, &apply_conf_command),
        rows::text("ssl_stapling_file", &T::ssl_stapling_file),
        rows::text("ssl_stapling_responder", &T::ssl_stapling_responder),
        rows::text("ssl_ocsp_responder", &T::ssl_ocsp_responder),
        rows::text("ssl_trusted_certificate", &T::ssl_trusted_certificate),
        rows::text("ssl_client_certificate", &T::ssl_client_certificate),
        rows::text("ssl_dhparam", &T::ssl_dhparam),
        rows::text("ssl_password_file", &T::ssl_password_file),
        rows::size("ssl_buffer_size", &T::ssl_buffer_size),
        rows::handler<T>("ssl_session_cache", 1, &apply_session_cache),
        rows::time("ssl_session_timeout", &T::ssl_session_timeout),
        rows::number("ssl_verify_depth", &T::ssl_verify_depth),
        rows::flag("ssl_prefer_server_ciphers", &T::ssl_prefer_server_ciphers),
        rows::flag("ssl_session_tickets", &T::ssl_session_tickets),
        rows::flag("ssl_stapling", &T::ssl_stapling),
        rows::flag("ssl_stapling_verify", &T::ssl_stapling_verify),
        rows::flag("ssl_early_data", &T::ssl_early_data),
        rows::flag("ssl_ocsp", &T::ssl_ocsp),
    };
    return table;
}

// Commas and colons become blanks before splitting, so `A:B,C` gives A, B and C. Other characters,
// such as a leading "!", stay part of the name.
std::vector<std::string> parse_cipher_list(const std::vector<std::string>& args) {
    std::string joined = join_args(args, 0);
    std::replace(joined.begin(), joined.end(), ',', ' ');
    std::replace(joined.begin(), joined.end(), ':', ' ');
    std::vector<std::string> names;
    // The pieces are views into `joined`, so each is copied before that string goes away.
    for (std::string_view piece : core::split_unicode_ws(joined)) names.emplace_back(piece);
    return names;
}

// Gives a number of sessions, or nothing if the text cannot be read. The forms are tried from the
// most specific to the most general, so their order matters.
std::optional<std::uint64_t> parse_ssl_session_cache(std::string_view text) {
    text = core::trim_unicode(text);
    if (core::iequals(text, "builtin")) return 512;
    if (core::iequals(text, "none") || core::iequals(text, "off")) return 0;
    constexpr std::string_view shared = "shared:";
    // Unlike the words above, this prefix is matched with its case.
    if (text.size() >= shared.size() && text.substr(0, shared.size()) == shared) {
        // shared:NAME:SIZE
        std::string_view rest = text.substr(shared.size());
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view size = rest.substr(colon + 1);
        // Drops a further part: "shared:a:10m:x" still gives "10m". Without another colon the
        // whole rest is kept.
        size = size.substr(0, size.find(':'));
        return sessions_for_size(size);
    }
    // Must come before the size: a bare 20480 means that many sessions, while taken as bytes it
    // would give only 80.
    if (auto count = core::parse_plain_u64(text)) return count;
    return sessions_for_size(text);
}

// Letter case is ignored but blanks are not trimmed. An unknown word is an error instead of
// falling back to Off, which would silently drop the client certificate check.
core::Result<SslVerifyClient> parse_ssl_verify_client(std::string_view value) {
    if (core::iequals(value, "off")) return SslVerifyClient::Off;
    if (core::iequals(value, "optional")) return SslVerifyClient::Optional;
    if (core::iequals(value, "on")) return SslVerifyClient::Required;
    return core::KirvoError::config("invalid ssl_verify_client value " + std::string(value));
}

}  // namespace kirvo::config
