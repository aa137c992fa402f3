#pragma once
// URI paths shared by every layer: joining them (backend paths, location prefixes, probe
// paths), percent-decoding a request path once, and encoding a decoded path again where it
// goes back on the wire (redirect targets, rebuilt request targets, links).

#include <optional>
#include <string>
#include <string_view>

namespace kirvo::core {

// `base` without its trailing "/" and `path` without its leading "/", joined by one "/";
// both empty give "/", an empty base gives "/" + path, an empty path gives the base.
std::string join_uri_paths(std::string_view base, std::string_view path);

// Every "%" followed by two hexadecimal digits (either case) becomes that byte. Nothing when
// some "%" is not followed by two hexadecimal digits: such a path has no single meaning.
std::optional<std::string> percent_decode_path(std::string_view path);

// `text` with every byte that `kept` refuses written as "%" and two upper-case hexadecimal
// digits.
std::string percent_encode(std::string_view text, bool (*kept)(unsigned char) noexcept);

// A decoded path written as a URI path: ASCII letters and digits, "/" and the characters a
// path may hold as they are ("-._~!$&'()*+,;=:@"); every other byte (white space, "%", "?",
// "#", "\", bytes of 0x80 and above, ...) as "%" and two upper-case hexadecimal digits.
std::string encode_uri_path(std::string_view decoded);

}  // namespace kirvo::core
