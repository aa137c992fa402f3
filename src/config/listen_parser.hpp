#pragma once
// Reading one `listen` line of a server block.

#include <string>
#include <vector>

#include "config/listen_config.hpp"
#include "core/error.hpp"

namespace kirvo::config {

struct ParsedListen {
    ListenConfig listen;
    bool default_site = false;  // "default" or "default_server" was given
};

// `listen ADDRESS [ssl] [http2|h2] [http3|h3|quic] [default|default_server]`. Errors are
// ConfigError "invalid listen directive: {}" with the line or the reason the address failed.
core::Result<ParsedListen> parse_listen_directive(const std::vector<std::string>& args);

}  // namespace kirvo::config
