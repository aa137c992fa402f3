/*
 * Gives tests a throwaway directory on the real file system: a ScratchDir creates one with a
 * unique name and deletes it with its contents when it goes out of scope. The methods that create
 * entries take a path relative to it and return the full path, ready to hand to a loader. Such
 * paths are valid only while the object lives.
 */
#pragma once
// Helpers for the reader, main-file and layer-4 tests: scratch directories and files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kirvo::config::reader_testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kirvo-config-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
        // path_ can only be set afterwards.
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the directory while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

    // Writes `text` to the relative path, creating parent directories.
    std::string write(std::string_view rel, std::string_view text) const {
        std::string p = *this / rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream out(p, std::ios::binary);
        out << text;
        return p;
    }
    std::string mkdir(std::string_view rel) const {
        std::string p = *this / rel;
        std::filesystem::create_directories(p);
        return p;
    }
    std::string symlink(std::string_view target, std::string_view rel) const {
        std::string p = *this / rel;
        // The target is stored as given and need not exist; the link's parent directory must.
        std::filesystem::create_symlink(std::string(target), p);
        return p;
    }

private:
    std::string path_;
};

}  // namespace kirvo::config::reader_testing
