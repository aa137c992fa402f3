#pragma once
// The standard reason phrases of HTTP status codes.

#include <cstdint>
#include <string_view>

namespace kirvo::core {

// The reason phrase of the HTTP standards for `status` ("Not Found", "Payload Too Large",
// "I'm a teapot", ...); empty for a status without one.
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace kirvo::core
