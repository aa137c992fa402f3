#pragma once
// Reading the authority out of an HTTP/1.x request target.

#include <optional>
#include <string>
#include <string_view>

namespace kirvo::serving {

// The authority of an absolute-form target ("http://host:port/path" gives "host:port"), or of
// the authority-form target of a CONNECT request; nothing for an origin-form target or "*".
std::optional<std::string> target_authority(std::string_view method, std::string_view target);

}  // namespace kirvo::serving
