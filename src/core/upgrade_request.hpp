#pragma once
// Whether a request asks to switch protocols (a WebSocket handshake and the like).

#include "core/headers.hpp"

namespace kirvo::core {

// An Upgrade header with a non-empty text value and a Connection header whose value, in any
// letter case, contains "upgrade".
bool is_upgrade_request(const HeaderMap& headers) noexcept;

}  // namespace kirvo::core
