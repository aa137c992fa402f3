#pragma once
// ACME HTTP-01 challenge answers: GET /.well-known/acme-challenge/{token} is answered from
// {root}/{host}/{token} for any host on any listener, before any site is looked up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kirvo::pipeline {

inline constexpr std::string_view ACME_PREFIX = "/.well-known/acme-challenge/";
// Larger challenge files are not served (404).
inline constexpr std::size_t ACME_MAX_BYTES = 64 * 1024;

bool is_acme_path(std::string_view routing_path) noexcept;

// The path with every leading repetition of the prefix removed.
std::string_view acme_token(std::string_view routing_path) noexcept;

// Not empty, not "." or "..", only ASCII letters, digits, ".", "_" and "-".
bool is_valid_acme_token(std::string_view token) noexcept;

// Not empty, not "." or "..", only ASCII letters, digits, ".", ":", "[", "]" and "-", and not
// one of `reserved` (ASCII case ignored): the server's own directories under the root.
bool is_valid_acme_host(std::string_view host, const std::vector<std::string>& reserved) noexcept;

// The bytes of {root}/{host}/{token}: nothing when the file cannot be opened for reading, is
// not a regular file or is larger than ACME_MAX_BYTES; neither the host directory nor the file
// may be a symbolic link.
// A read error of the opened file is an I/O error.
core::Result<std::optional<std::string>> read_acme_challenge(const std::string& root, std::string_view host,
                                                             std::string_view token);

}  // namespace kirvo::pipeline
