#pragma once
// The answer with one file of the file system: validators, 304 or 412 for the preconditions,
// 206 for one byte range and 416 for a range past the end, else 200 with the whole file. The
// body is a range of the open file (a reference-counted descriptor), so plain TCP sends it with
// sendfile; its length is the size read from the open descriptor, and the connection sends
// exactly that many bytes.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "router/compress.hpp"
#include "static/file_conditions.hpp"

namespace kirvo::router {

// The size of each body piece when none is configured.
inline constexpr std::uint64_t DEFAULT_FILE_CHUNK = 65536;
// No body piece is larger, whatever is configured.
inline constexpr std::uint64_t MAX_FILE_CHUNK = 2 * 1024 * 1024;

// What a file answer is asked: the method (GET or HEAD on the static road), the conditional
// and range headers, and what the site's compression makes of the answer on its way out.
struct FileRequest {
    std::string_view method = "GET";
    ConditionalHeaders headers;
    GzipOffer gzip;

    // Views into `request`.
    static FileRequest from(const core::Request& request, GzipOffer gzip = {});
};

// The per-directory override file name: a last component equal to ".htkirvo" in any case.
bool is_refused_file_name(std::string_view path) noexcept;

// 403 with the body "403 Forbidden" and no header field.
core::Response refused_name_response();

// The answer for an open regular file whose status is `st`. `name_path` names the file (its
// extension chooses the content type). A configured `chunk_size` (positive) splits the body
// into pieces of at most that many bytes (and at most MAX_FILE_CHUNK), each still a range of
// the file; otherwise the body is one range.
//
// The file has two representations where the site compresses its type: the identity one and
// the gzip-coded one that `compress_response` makes of the 200 answer. The answer says so
// (`vary: Accept-Encoding`), and the request's preconditions are weighed against the tag of
// the one it gets; a range is cut from the identity bytes only, so it is not served to a
// client that gets the coded form (it gets that form whole).
core::Response file_answer(std::shared_ptr<const core::FileHandle> file, const struct stat& st,
                           std::string_view name_path, std::optional<std::uint64_t> chunk_size,
                           const FileRequest& request);

// Answers with the file at `path` (already confined by the caller): the refused name, else
// opens it and reads its status from the open descriptor. Fails with the `Io` error of the
// open or the status read; a path that is no regular file fails with EISDIR (a directory) or
// EINVAL. Blocking calls on the calling thread (one open, one fstat).
core::Result<core::Response> serve_file(const std::string& path, std::optional<std::uint64_t> chunk_size,
                                        const FileRequest& request);

}  // namespace kirvo::router
