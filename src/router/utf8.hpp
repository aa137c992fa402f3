#pragma once
// UTF-8 reading for request variables and templates: one character at a time, lossy
// conversion, and the Unicode letter-or-digit class that ends a variable name.

#include <cstddef>
#include <string>
#include <string_view>

namespace kirvo::router {

// Decodes the well-formed UTF-8 character at the start of `s` into `cp`; returns its length,
// or 0 when `s` is empty or does not start with a well-formed character.
std::size_t decode_utf8_char(std::string_view s, char32_t& cp) noexcept;

// Every maximal ill-formed subsequence becomes one U+FFFD; well-formed text is unchanged.
std::string utf8_lossy(std::string_view bytes);

// Alphabetic (the Unicode property) or numeric (general categories Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t cp) noexcept;

}  // namespace kirvo::router
