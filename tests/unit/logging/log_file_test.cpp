/*
 * Exercises opening, creating and reopening log files on a real file system. Failures must come
 * back as I/O errors whose text names the path and the reason, and the tests compare that text
 * exactly. Where permissions are checked, the umask is cleared around the call, because it would
 * otherwise mask bits of the requested mode; it belongs to the whole process and is restored at
 * once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "logging/event_log.hpp"
#include "logging/log_file.hpp"
#include "temp_dir.hpp"

namespace kirvo::logging {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An existing file keeps its content and gets new text at the end, while a missing one is created
// with mode 0666 before the umask applies.
TEST(LogFile, OpensForAppendingAndCreates) {
    TempDir dir;
    const std::string path = dir / "a.log";
    write_file(path, "old\n");
    {
        auto f = open_log_file(path);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(f->write_all("new\n").ok());
    }
    EXPECT_EQ(read_file(path), "old\nnew\n");

    // With a usual umask of 022 the file would show 0644 and the requested mode could not be
    // checked.
    const mode_t old_mask = ::umask(0);
    auto created = open_log_file(dir / "b.log");
    ::umask(old_mask);
    ASSERT_TRUE(created.ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "b.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A missing parent directory for a file, and a plain file where a parent directory is needed.
TEST(LogFile, OpenAndDirectoryErrors) {
    TempDir dir;
    write_file(dir / "plain", "x");
    struct Case {
        core::KirvoError got;
        std::string want;
        int code;
    };
    // The calls run while the table is built, and error() is taken directly from their results, so
    // each of them has to fail.
    const std::vector<Case> cases = {
        {open_log_file(dir / "missing/a.log").error(),
         "failed to open log file " + (dir / "missing/a.log") + ": No such file or directory (os error 2)", ENOENT},
        {create_log_dir(dir / "plain/logs").error(),
         "failed to create log directory " + (dir / "plain/logs") + ": Not a directory (os error 20)", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ASSERT_TRUE(c.got.is(core::KirvoError::Kind::Io));
        EXPECT_EQ(c.got.text(), c.want);
        EXPECT_EQ(c.got.io_error()->code, c.code);
    }
}

// The log directory belongs to the worker user while root opens the files in it: whatever that
// user planted at a log file's path is refused, never followed or waited on.
TEST(LogFile, PlantedLinksAndSpecialFilesAreRefused) {
    TempDir dir;
    const std::string target = dir / "target";
    write_file(target, "precious\n");
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link.log").c_str()), 0);
    // Opening this with O_CREAT and following the link would create the file it points to, which
    // is checked at the end.
    ASSERT_EQ(::symlink((dir / "absent").c_str(), (dir / "dangling.log").c_str()), 0);
    // Nobody reads from this FIFO, so a plain blocking open for writing would hang the test
    // instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((dir / "read-fifo.log").c_str(), 0666), 0);
    // A FIFO with a reader opens for writing at once: only the file type tells.
    const int reader = ::open((dir / "read-fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"link.log", "refusing to follow a symbolic link"},
        {"dangling.log", "refusing to follow a symbolic link"},
        {"fifo.log", "not a regular file"},
        {"read-fifo.log", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = open_log_file(dir / c.name);
        ASSERT_FALSE(f.ok());
        EXPECT_TRUE(f.error().is(core::KirvoError::Kind::Io));
        EXPECT_EQ(f.error().text(), "failed to open log file " + (dir / c.name) + ": " + c.reason);
    }
    ::close(reader);
    // The refusals must also leave no trace: the link's target is unchanged and the absent file
    // was not created.
    EXPECT_EQ(read_file(target), "precious\n");
    struct stat st {};
    EXPECT_NE(::lstat((dir / "absent").c_str(), &st), 0) << "a dangling link made root create its target";

    // The event log refuses a planted link the same way.
    ASSERT_EQ(::symlink(target.c_str(), (dir / "kirvo.log").c_str()), 0);
    auto log = open_event_log(dir.path(), "info");
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().text(), "failed to open log file " + (dir / "kirvo.log") + ": refusing to follow a symbolic link");
    EXPECT_EQ(read_file(target), "precious\n");
}

// The path ends in a slash and three levels are missing; all are created in one call, the last
// with mode 0777 before the umask.
TEST(LogFile, CreatesMissingParents) {
    TempDir dir;
    const mode_t old_mask = ::umask(0);
    auto st = create_log_dir(dir / "a/b/c/");
    ::umask(old_mask);
    ASSERT_TRUE(st.ok()) << st.error().display();
    struct stat sb {};
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0777u);
    EXPECT_TRUE(create_log_dir(dir / "a/b/c").ok());  // existing: fine
}

// One unusable file makes the whole opening fail, though nothing stands in the way of kirvo.log.
TEST(EventLogOpen, ErrorLogNotWritable) {
    TempDir dir;
    // A directory in the place of kirvo-error.log cannot be opened for writing, even by root.
    ASSERT_EQ(::mkdir((dir / "kirvo-error.log").c_str(), 0755), 0);
    auto log = open_event_log(dir.path(), "info");
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().text(),
              "failed to open log file " + (dir / "kirvo-error.log") + ": Is a directory (os error 21)");
    EXPECT_EQ(log.error().io_error()->code, EISDIR);
}

// Follows a log rotation: the file is renamed, and the handle keeps writing to it until reopen is
// called.
TEST(LogFileHandle, ReopenContinuesAtThePathAndKeepsOldFileOnFailure) {
    TempDir dir;
    const std::string path = dir / "kirvo.log";
    auto h = LogFileHandle::open(path);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE((*h)->write_all("one\n").ok());
    // A rename does not affect the open descriptor, which stays with the file and not with its
    // name. So "two" lands in kirvo.log.1, and reopen then creates a new file at the old path.
    ASSERT_EQ(std::rename(path.c_str(), (dir / "kirvo.log.1").c_str()), 0);
    ASSERT_TRUE((*h)->write_all("two\n").ok());  // still the moved file
    ASSERT_TRUE((*h)->reopen().ok());
    ASSERT_TRUE((*h)->write_all("three\n").ok());
    EXPECT_EQ(read_file(dir / "kirvo.log.1"), "one\ntwo\n");
    EXPECT_EQ(read_file(path), "three\n");

    // The path cannot be opened any more: the error is returned and the old file stays.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    auto st = (*h)->reopen();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "failed to open log file " + path + ": Is a directory (os error 21)");
    // The handle still holds the file that was just removed. The write succeeds, but its text can
    // no longer be read through the path, so only the result is checked.
    ASSERT_TRUE((*h)->write_all("four\n").ok());
}

}  // namespace
}  // namespace kirvo::logging
