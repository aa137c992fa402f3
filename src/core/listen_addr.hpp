#pragma once
// Listen address texts as written in site files, shared by listener planning, the port
// checks, the routing table's listener keys and the pipeline, so that they all compare equal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kirvo::core {

// A text holding ":" or "[" anywhere is returned unchanged (not even trimmed); anything else
// is taken as a bare port and prefixed with "0.0.0.0:" ("443" -> "0.0.0.0:443", "" -> "0.0.0.0:").
std::string normalize_listen_addr(std::string_view text);

// The port of a listen text, after trimming Unicode white space: a text of digits only is the
// port itself; "*:N"; "[addr]:N"; otherwise what follows the last ":". The port is a decimal
// number of at most 65535 with an optional leading "+". Nothing when there is no such part
// or it does not parse.
std::optional<std::uint16_t> parse_listen_port(std::string_view text) noexcept;

// The port of a socket address text ("1.2.3.4:80", "[::1]:443"); nothing for any other text.
std::optional<std::uint16_t> socket_addr_port(std::string_view text) noexcept;

}  // namespace kirvo::core
