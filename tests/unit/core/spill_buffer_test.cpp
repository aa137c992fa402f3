// Bytes held in memory up to a bound and in an unnamed temporary file beyond it.

#include "core/spill_buffer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace kirvo::core {
namespace {

// Reads the whole range through the open file, since there is no path to open. A failed read is
// recorded without stopping, and the string is still returned.
std::string file_text(const FileRange& range) {
    std::string out(static_cast<std::size_t>(range.length), '\0');
    EXPECT_EQ(read_file_at(*range.file, out.data(), out.size(), range.offset), 0);
    return out;
}

// The directory must exist: this form of is_empty throws when it does not.
bool directory_empty(const std::string& dir) {
    return std::filesystem::is_empty(dir);
}

TEST(SpillBuffer, SmallContentStaysInMemory) {
    test::TempDir dir;
    // The eleven bytes appended stay below the bound of 16, and the empty append in the middle
    // must change nothing.
    SpillBuffer b(16, dir.path());
    ASSERT_TRUE(b.append("hello ").ok());
    ASSERT_TRUE(b.append("").ok());
    ASSERT_TRUE(b.append("world").ok());
    EXPECT_FALSE(b.spilled());
    EXPECT_EQ(b.size(), 11u);
    auto body = b.take_body();
    ASSERT_TRUE(body.ok());
    ASSERT_NE(body->bytes(), nullptr);
    EXPECT_EQ(*body->bytes(), "hello world");
    // Taking the body empties the buffer, so its size starts again at zero.
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(directory_empty(dir.path()));
}

TEST(SpillBuffer, NothingIsAnEmptyBody) {
    test::TempDir dir;
    SpillBuffer b(16, dir.path());
    auto body = b.take_body();
    ASSERT_TRUE(body.ok());
    EXPECT_TRUE(body->is_empty());
}

TEST(SpillBuffer, LargeContentGoesToAFileWithoutAName) {
    test::TempDir dir;
    // The pieces add up to 6124 bytes (790 digits and 5334 letters), so the bound of 1000 is
    // crossed partway through the loop.
    SpillBuffer b(1000, dir.path());
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        // Length and letter vary from piece to piece, so a piece lost, repeated or out of order
        // shows in the comparison.
        const std::string piece = std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'a' + i % 26);
        expected += piece;
        ASSERT_TRUE(b.append(piece).ok());
    }
    EXPECT_TRUE(b.spilled());
    EXPECT_EQ(b.size(), expected.size());
    // The file holds no name in the directory, even while it is written.
    EXPECT_TRUE(directory_empty(dir.path()));
    auto body = b.take_body();
    ASSERT_TRUE(body.ok());
    const FileRange* range = body->file();
    ASSERT_NE(range, nullptr);
    // The range starts at 0 and covers everything: what was held in memory before the spill must
    // be in the file too, ahead of what came later.
    EXPECT_EQ(range->offset, 0u);
    EXPECT_EQ(range->length, expected.size());
    EXPECT_EQ(file_text(*range), expected);
    // Readable and writable by the owner alone.
    struct stat st {};
    // With no name to look up, the file's mode and link count can be had just through its
    // descriptor.
    ASSERT_EQ(::fstat(range->file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
}

TEST(SpillBuffer, AMissingDirectoryIsMade) {
    test::TempDir dir;
    const std::string deep = dir.path() + "/a/b";
    SpillBuffer b(4, deep);
    // Ten bytes against a bound of 4 make this first append spill, which is when both missing
    // levels, a and b, must be there.
    ASSERT_TRUE(b.append("0123456789").ok());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    auto body = b.take_body();
    ASSERT_TRUE(body.ok());
    ASSERT_NE(body->file(), nullptr);
    EXPECT_EQ(file_text(*body->file()), "0123456789");
}

TEST(SpillBuffer, AnUnusableDirectoryIsAnIoError) {
    test::TempDir dir;
    const std::string file = dir.path() + "/plain";
    {
        std::ofstream(file) << "x";
    }
    // The path runs through a plain file, so the directory cannot be made, whatever the user's
    // rights. The error comes from the append that needs the file.
    SpillBuffer b(4, file + "/below");
    const Status st = b.append("0123456789");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), KirvoError::Kind::Io);
}

TEST(SpillBuffer, ATemporaryFileHasNoNameFromItsFirstMoment) {
    test::TempDir dir;
    // The result holds a plain descriptor, which the test has to close itself.
    auto fd = open_unnamed_temp_file(dir.path());
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(directory_empty(dir.path()));
    ::close(*fd);
}

}  // namespace
}  // namespace kirvo::core
