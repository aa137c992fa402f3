/*
 * Tests what a process prepares around its start: the directories it needs, warnings about a root
 * configuration and a kernel setting, the process name, and the close-on-exec flag of its
 * descriptors. The directory tests move the fixed places below a temporary directory, and the
 * warning tests read the logged events back through an EventCapture that is set up just before the
 * call. The ownership test gives directories to user 65534 and expects the file it made itself to
 * belong to user 0, so it passes only when run as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"
#include "lifecycle/dirs.hpp"
#include "lifecycle/process_setup.hpp"
#include "logging/capture.hpp"

namespace kirvo::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

RequiredDirs dirs_in(const TempDir& dir) {
    return RequiredDirs{dir / "etc/kirvo", dir / "var/lib/kirvo", dir / "var/log/kirvo", dir / "var/lib/kirvo/cache",
                        dir / "var/lib/kirvo/client-body"};
}

TEST(RequiredDirs, FixedPlaces) {
    const RequiredDirs fixed = RequiredDirs::fixed();
    EXPECT_EQ(fixed.etc_dir, "/etc/kirvo");
    EXPECT_EQ(fixed.lib_dir, "/var/lib/kirvo");
    EXPECT_EQ(fixed.log_dir, "/var/log/kirvo");
    EXPECT_EQ(fixed.cache_dir, "/var/lib/kirvo/cache");
    EXPECT_EQ(fixed.client_body_dir, "/var/lib/kirvo/client-body");
}

TEST(RequiredDirs, MissingDirectoriesAreNamedInOrder) {
    TempDir dir;
    const RequiredDirs d = dirs_in(dir);
    // Nothing exists yet, but the error names just the first missing directory. Once etc and lib
    // are there, the second call gets as far as the log directory.
    auto r = ensure_required_dirs(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "config error: required directory " + d.etc_dir + " does not exist");
    fs::create_directories(d.etc_dir);
    fs::create_directories(d.lib_dir);
    r = ensure_required_dirs(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "config error: required directory " + d.log_dir + " does not exist");
}

TEST(RequiredDirs, CacheIsCreatedAndExistenceIsAllThatCounts) {
    TempDir dir;
    const RequiredDirs d = dirs_in(dir);
    fs::create_directories(d.etc_dir);
    fs::create_directories(d.log_dir);
    fs::create_directories(dir / "real-lib");
    // The link itself needs an existing parent directory, while its target was made separately
    // above.
    fs::create_directories(fs::path(d.lib_dir).parent_path());
    fs::create_directory_symlink(dir / "real-lib", d.lib_dir);  // followed
    ASSERT_TRUE(ensure_required_dirs(d).ok());
    EXPECT_TRUE(fs::is_directory(d.cache_dir));
    // The client body directory is left alone at this stage; prepare_worker_dirs is the call that
    // makes it.
    EXPECT_FALSE(fs::exists(d.client_body_dir));
}

TEST(RequiredDirs, ALogPathThatIsAFileFailsAtCreation) {
    TempDir dir;
    const RequiredDirs d = dirs_in(dir);
    fs::create_directories(d.etc_dir);
    fs::create_directories(d.lib_dir);
    fs::create_directories(fs::path(d.log_dir).parent_path());
    testing::write_file(d.log_dir, "file");
    // A plain file satisfies the existence check, so the failure comes from the later creation
    // step: an Io error carrying EEXIST, not the config error that a missing path gives.
    auto r = ensure_required_dirs(d);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(core::KirvoError::Kind::Io));
    EXPECT_EQ(r.error().io_error()->code, EEXIST);
    EXPECT_EQ(r.error().display(),
              "io error: failed to create log directory " + d.log_dir + ": File exists (os error 17)");
}

TEST(RequiredDirs, WorkerDirectoriesGoToTheWorkerUserNotWhatIsInside) {
    TempDir dir;
    const RequiredDirs d = dirs_in(dir);
    fs::create_directories(d.log_dir);
    testing::write_file(d.log_dir + "/kirvo.log", "");
    // Only the log directory exists before this call. The cache and client body directories are
    // created by it, and lib appears merely as their parent, which is why lib keeps user 0 below.
    ASSERT_TRUE(prepare_worker_dirs(d, 65534, 65534).ok());
    for (const std::string* p : {&d.log_dir, &d.cache_dir, &d.client_body_dir}) {
        struct stat st {};
        ASSERT_EQ(::stat(p->c_str(), &st), 0) << *p;
        EXPECT_EQ(st.st_uid, 65534u) << *p;
        EXPECT_EQ(st.st_gid, 65534u) << *p;
    }
    struct stat st {};
    ASSERT_EQ(::stat((d.log_dir + "/kirvo.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(d.lib_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(MakeDirectories, Outcomes) {
    TempDir dir;
    EXPECT_EQ(make_directories(dir / "a/b/c"), 0);
    EXPECT_EQ(make_directories(dir / "a/b/c"), 0);
    EXPECT_EQ(make_directories(dir / "a/b/c/"), 0);
    testing::write_file(dir / "file", "x");
    // A file as the last component gives EEXIST, a file in the middle of the path gives ENOTDIR.
    // An existing directory counts as success, with or without a trailing slash.
    EXPECT_EQ(make_directories(dir / "file"), EEXIST);
    EXPECT_EQ(make_directories(dir / "file/below"), ENOTDIR);
}

TEST(RootConfigWarning, OnlyTheDefaultPathWithRootUserAndGroup) {
    struct Case {
        std::string path, user, group;
        bool warns;
    };
    // Path and names are compared as text: a path that leads to the same file through \"..\" does
    // not warn, nor does \"Root\". The number 0 is accepted for either name, also mixed with
    // \"root\".
    const std::vector<Case> cases = {
        {"/etc/kirvo/kirvo.conf", "root", "root", true},
        {"/etc/kirvo/kirvo.conf", "0", "0", true},
        {"/etc/kirvo/kirvo.conf", "root", "0", true},
        {"/etc/kirvo/kirvo.conf", "root", "www-data", false},
        {"/etc/kirvo/kirvo.conf", "Root", "root", false},
        {"/etc/kirvo/../kirvo/kirvo.conf", "root", "root", false},
        {"/tmp/kirvo.conf", "root", "root", false},
        {"/etc/kirvo/kirvo.conf", "www-data", "www-data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.user + ":" + c.group);
        config::MainConfig cfg;
        cfg.user = c.user;
        cfg.group = c.group;
        logging::EventCapture cap;
        warn_if_root_config(c.path, cfg);
        EXPECT_EQ(cap.has(logging::Level::Warn,
                          "kirvo.conf is configured to run as root:root; consider a non-privileged user/group "
                          "(default is www-data:www-data)"),
                  c.warns);
        EXPECT_EQ(cap.events().size(), c.warns ? 1u : 0u);
    }
}

TEST(ListenerMigrationWarning, OnlyWhenTheSettingIsZero) {
    testing::TempDir dir;
    struct Case {
        std::string content;  // empty: no file
        bool warns;
    };
    for (const Case& c : std::vector<Case>{{"0\n", true}, {"1\n", false}, {"", false}}) {
        SCOPED_TRACE(c.content);
        // The cases share one path, so the file of the previous case has to go first; otherwise
        // the case without a file would read the old \"1\".
        const std::string path = dir / "tcp_migrate_req";
        ::unlink(path.c_str());
        if (!c.content.empty()) testing::write_file(path, c.content);
        logging::EventCapture cap;
        warn_if_listener_migration_off(path);
        EXPECT_EQ(cap.events().size(), c.warns ? 1u : 0u);
        EXPECT_EQ(cap.has(logging::Level::Warn,
                          "net.ipv4.tcp_migrate_req is 0: during a reload, connections that reach an old worker in "
                          "the instant its listeners close are reset; set it to 1 so that the kernel hands them to "
                          "the new workers"),
                  c.warns);
    }
}

TEST(ProcessName, SetsTheThreadNameOrWarns) {
    // Runs in a child so that the test process keeps its own name. The kernel cuts such names to
    // 15 bytes, and the 12 of \"kirvo-master\" fit.
    EXPECT_EQ(testing::run_forked([] {
                  set_process_name(MASTER_PROCESS_NAME);
                  const std::string comm = testing::read_file("/proc/self/comm");
                  return comm == "kirvo-master\n" ? std::string() : comm;
              }),
              "");
    logging::EventCapture cap;
    // The length is given because a view built from the literal alone would end at the NUL: 3 + 1
    // + 4 = 8 bytes.
    set_process_name(std::string_view("bad\0name", 8));
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "process name contains interior NUL; skipping");
    EXPECT_EQ(events[0].field("requested")->size(), 8u);
}

TEST(Descriptors, AllAboveStandardErrorBecomeCloseOnExec) {
    // Opened without O_CLOEXEC on purpose. The check of the clear flag below proves that the later
    // change comes from the call under test.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    mark_descriptors_close_on_exec();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

}  // namespace
}  // namespace kirvo::lifecycle
