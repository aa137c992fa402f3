#pragma once
// Opening and reading override files. A file is opened once per request; its status, taken
// from the open descriptor, tells its size before anything is read.

#include <cstdint>
#include <optional>
#include <string>

namespace kirvo::htkirvo {

// An open override file. Move-only; closes its descriptor.
class OpenedFile {
public:
    OpenedFile(int fd, std::uint64_t size, std::string path) noexcept
        : fd_(fd), size_(size), path_(std::move(path)) {}
    OpenedFile(OpenedFile&& o) noexcept : fd_(o.fd_), size_(o.size_), path_(std::move(o.path_)) { o.fd_ = -1; }
    OpenedFile& operator=(OpenedFile&& o) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    int fd() const noexcept { return fd_; }
    std::uint64_t size() const noexcept { return size_; }
    const std::string& path() const noexcept { return path_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string path_;
};

// Opens `path` when it names a regular file (links followed). The open never waits: a FIFO or
// device under that name is not a file and counts as absent.
std::optional<OpenedFile> open_override_file(const std::string& path);

// The whole text of an opened file; nothing when reading fails or it is not UTF-8.
std::optional<std::string> read_opened(const OpenedFile& file);

// Both steps for one path.
std::optional<std::string> read_override_file(const std::string& path);

}  // namespace kirvo::htkirvo
