#pragma once
// Reading the small text files the routing table embeds or parses at build time (error pages,
// IP lists, allow files).

#include <string>

#include "core/error.hpp"

namespace kirvo::router {

// The whole file as text; an Io error when it cannot be read or is not UTF-8.
core::Result<std::string> read_text_file(const std::string& path);

}  // namespace kirvo::router
