#pragma once
// The TLS-settings directives of a server block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/directive_table.hpp"
#include "config/tls_security_config.hpp"
#include "core/error.hpp"

namespace kirvo::config {

// Rows for the members of `TlsSecurityConfig`. Applied through `apply_optional`, so the first
// directive with a usable value creates the record with its defaults and a rejected value
// creates nothing. `ssl_verify_client` is not here: it is the one that can fail a load.
const DirectiveTable<TlsSecurityConfig>& tls_security_table();

// `ssl_ciphers`: the arguments cut at white space, "," and ":"; empty pieces dropped.
std::vector<std::string> parse_cipher_list(const std::vector<std::string>& args);

// `ssl_session_cache`: the number of sessions, or nothing for an unusable form.
std::optional<std::uint64_t> parse_ssl_session_cache(std::string_view text);

// "off", "optional" or "on" in any ASCII case; anything else is a ConfigError
// "invalid ssl_verify_client value {value}".
core::Result<SslVerifyClient> parse_ssl_verify_client(std::string_view value);

}  // namespace kirvo::config
