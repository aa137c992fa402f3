#pragma once
// The answer with one file of the file system: validators, 304 for a satisfied condition, 206
// for one byte range, else 200 with the whole file. The body is a range of the open file (a
// reference-counted descriptor), so plain TCP sends it with sendfile; its length is the size
// read from the open descriptor, and the connection sends exactly that many bytes.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "static/file_conditions.hpp"

namespace kirvo::router {

// The size of each body piece when none is configured.
inline constexpr std::uint64_t DEFAULT_FILE_CHUNK = 65536;
// No body piece is larger, whatever is configured.
inline constexpr std::uint64_t MAX_FILE_CHUNK = 2 * 1024 * 1024;

// The per-directory override file name: a last component equal to ".htkirvo" in any case.
bool is_refused_file_name(std::string_view path) noexcept;

// 403 with the body "403 Forbidden" and no header field.
core::Response refused_name_response();

// The answer for an open regular file whose status is `st`. `name_path` names the file (its
// extension chooses the content type). A configured `chunk_size` (positive) splits the body
// into pieces of at most that many bytes (and at most MAX_FILE_CHUNK), each still a range of
// the file; otherwise the body is one range.
core::Response file_answer(std::shared_ptr<const core::FileHandle> file, const struct stat& st,
                           std::string_view name_path, std::optional<std::uint64_t> chunk_size,
                           const ConditionalHeaders& conditions);

// Answers with the file at `path` (already confined by the caller): the refused name, else
// opens it and reads its status from the open descriptor. Fails with the `Io` error of the
// open or the status read; a path that is no regular file fails with EISDIR (a directory) or
// EINVAL. Blocking calls on the calling thread (one open, one fstat).
core::Result<core::Response> serve_file(const std::string& path, std::optional<std::uint64_t> chunk_size,
                                        const ConditionalHeaders& conditions);

}  // namespace kirvo::router
