#pragma once
// One TLS policy for a listener from the settings of all its sites: the first site wins most
// disagreements (each reported as a warning), the minimum version takes the strictest value,
// protocol and cipher lists are united, and client-certificate settings must agree.

#include <vector>

#include "config/tls_security_config.hpp"
#include "core/error.hpp"

namespace kirvo::tls {

// `records` in listener order, at least one. The only failure is ConfigError "conflicting mTLS
// settings across sites sharing a listener".
core::Result<config::TlsSecurityConfig> merge_security(const std::vector<config::TlsSecurityConfig>& records);

}  // namespace kirvo::tls
