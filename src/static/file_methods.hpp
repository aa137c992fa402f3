#pragma once
// What the static road does with each request method. It serves GET and HEAD; OPTIONS names
// them; every other method it knows cannot act on a file here (405) and a method it does not
// know is not implemented (501). Requests that leave the road for a PHP script keep their
// method. Pure functions.

#include <cstdint>
#include <string_view>

namespace kirvo::router {

// The `allow` value of the static road's answers.
inline constexpr std::string_view STATIC_ALLOW = "GET, HEAD, OPTIONS";

enum class StaticMethod : std::uint8_t { Serve, Options, NotAllowed, NotImplemented };

// Methods compare case-sensitively ("get" is not GET).
StaticMethod static_method(std::string_view method) noexcept;

// Whether `method` is one of the HTTP Method Registry (RFC 9110 section 16.1).
bool is_registered_method(std::string_view method) noexcept;

}  // namespace kirvo::router
