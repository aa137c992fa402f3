/*
 * Runs the cache clearing against real directory trees in a temporary place and checks what is
 * left on disk. A plain site name removes that site's directory under the root, "all" in any
 * letter case empties the root itself, and a name that could lead elsewhere is refused with a
 * config error. Symbolic links to a directory outside the root show that removal deletes the link
 * and does not reach its target.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "harness.hpp"
#include "lifecycle/cache_clear.hpp"

namespace kirvo::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A cache root with two sites, and a directory outside it that links point to.
struct CacheTree {
    // Declared first because root and outside are built from it, and members are initialised in
    // the order of their declaration.
    TempDir dir;
    std::string root = dir / "cache";
    std::string outside = dir / "outside";

    CacheTree() {
        fs::create_directories(root + "/a.test/0/1");
        fs::create_directories(root + "/b.test");
        fs::create_directories(outside + "/keep");
        write_file(root + "/a.test/0/1/entry", "x");
        write_file(root + "/b.test/entry", "y");
        write_file(outside + "/keep/file", "z");
        // One link lies deep inside a site and the other stands in the place of a site, so both
        // ways of reaching the outside directory are covered.
        fs::create_directory_symlink(outside, root + "/a.test/0/link-to-outside");
        fs::create_directory_symlink(outside, root + "/linked.test");
    }
};

// Dots are refused only when they are the entire name "." or "..", so "a..b" and "..." pass. A
// slash is refused wherever it stands.
TEST(ClearCache, SiteNames) {
    for (const char* good : {"a.test", "-h", "ALLx", "a..b", "..."}) EXPECT_TRUE(is_plain_site_name(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "/etc", "a/", "/"}) EXPECT_FALSE(is_plain_site_name(bad)) << bad;
}

TEST(ClearCache, OneSiteRemovesOnlyItsDirectoryAndNeverFollowsLinks) {
    CacheTree t;
    ASSERT_TRUE(clear_cache("a.test", t.root).ok());
    EXPECT_FALSE(fs::exists(t.root + "/a.test"));
    EXPECT_TRUE(fs::exists(t.root + "/b.test/entry"));
    EXPECT_TRUE(fs::exists(t.outside + "/keep/file"));

    // A site entry that is itself a link: the link goes, its target stays.
    ASSERT_TRUE(clear_cache("linked.test", t.root).ok());
    EXPECT_FALSE(fs::is_symlink(t.root + "/linked.test"));
    EXPECT_TRUE(fs::exists(t.outside + "/keep/file"));

    // Nothing to remove is still success.
    EXPECT_TRUE(clear_cache("missing.test", t.root).ok());
    EXPECT_TRUE(clear_cache("missing.test", t.dir / "no-root").ok());
}

TEST(ClearCache, BadNamesRemoveNothing) {
    CacheTree t;
    for (const char* bad : {"..", ".", "", "a/b", "/etc", "a.test/0"}) {
        SCOPED_TRACE(bad);
        auto r = clear_cache(bad, t.root);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(core::KirvoError::Kind::ConfigError));
        // The message quotes the name as given, so for the empty name the text searched for is
        // just two quotation marks.
        EXPECT_NE(r.error().text().find(std::string("\"") + bad + "\""), std::string::npos) << r.error().text();
    }
    EXPECT_TRUE(fs::exists(t.root + "/a.test/0/1/entry"));
    EXPECT_TRUE(fs::exists(t.root + "/b.test/entry"));
}

TEST(ClearCache, AllEmptiesTheRootKeepingItsOwnerAndMode) {
    for (const char* name : {"all", "ALL", "aLl"}) {
        SCOPED_TRACE(name);
        CacheTree t;
        ASSERT_EQ(::chmod(t.root.c_str(), 0710), 0);
        // Giving a directory to another user normally takes root privileges, and without them the
        // test stops here.
        ASSERT_EQ(::chown(t.root.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(clear_cache(name, t.root).ok());
        EXPECT_TRUE(fs::is_empty(t.root));
        struct stat st {};
        ASSERT_EQ(::stat(t.root.c_str(), &st), 0);
        // The mask leaves out the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, 0710u);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_TRUE(fs::exists(t.outside + "/keep/file"));
    }
}

TEST(ClearCache, AllCreatesAMissingRoot) {
    TempDir dir;
    // Neither lib nor kirvo exists yet, so the missing parents have to be created along with the
    // root.
    const std::string root = dir / "lib/kirvo/cache";
    ASSERT_TRUE(clear_cache("ALL", root).ok());
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(ClearCache, AllFailsOnARootThatIsAFile) {
    TempDir dir;
    write_file(dir / "cache", "not a directory");
    auto r = clear_cache("all", dir / "cache");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(core::KirvoError::Kind::Io));
}

}  // namespace
}  // namespace kirvo::lifecycle
