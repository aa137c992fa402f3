#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "static/canonical_root_cache.hpp"
#include "static/open_beneath.hpp"
#include "static/open_file_cache.hpp"
#include "static/safe_join.hpp"
#include "static_fixture.hpp"

using namespace kirvo;
using namespace kirvo::router;
using kirvo::test::TempTree;

namespace {

TEST(SafeJoin, BuildJoinedPath) {
    struct Case {
        std::string root, rel, want;
    };
    const std::vector<Case> cases = {
        {"/srv/site", "/a/b", "/srv/site/a/b"},
        {"/srv/site/", "a", "/srv/site/a"},
        {"/srv/site", "a", "/srv/site/a"},
        {"/srv/site", "/../etc/passwd", "/srv/site/etc/passwd"},
        {"/srv/site", "a/../b", "/srv/site/a/b"},
        {"/srv/site", "./a//.//b/", "/srv/site/a/b"},
        {"/srv/site", "", "/srv/site"},
        {"/srv/site", "/", "/srv/site"},
        {"/srv/site", "//", "/srv/site"},
        {"/srv/site", "...", "/srv/site/..."},
        {"/", "x", "/x"},
        {"", "x/y", "x/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root + " + " + c.rel);
        EXPECT_EQ(build_joined_path(c.root, c.rel), c.want);
    }
}

TEST(SafeJoin, ComponentComparisons) {
    EXPECT_TRUE(path_within("/srv/site/a", "/srv/site"));
    EXPECT_TRUE(path_within("/srv/site", "/srv/site"));
    EXPECT_FALSE(path_within("/srv/sitex", "/srv/site"));
    EXPECT_FALSE(path_within("/srv", "/srv/site"));
    EXPECT_TRUE(path_within("/anything", "/"));
    EXPECT_TRUE(same_components("/a//b/", "/a/b"));
    EXPECT_FALSE(same_components("/a/b", "a/b"));
    EXPECT_FALSE(same_components("/a/b", "/a/bc"));
    EXPECT_FALSE(same_components("/a/b", "/a/b/c"));
}

// A root with files, directories and links of every kind, beside a directory outside it.
struct Tree {
    TempTree t;
    std::string root;
    Tree() {
        root = t.dir("root");
        t.file("root/index.html", "home");
        t.file("root/sub/page.txt", "page");
        t.file("outside/secret.txt", "secret");
        t.dir("outside/dir");
        t.symlink(t.path("outside"), "root/abs-out");              // absolute, leaves the root
        t.symlink("../outside", "root/rel-out");                   // relative, leaves the root
        t.symlink(t.path("root/sub"), "root/abs-in");              // absolute, stays inside
        t.symlink("sub/../sub", "root/rel-in");                    // relative, stays inside
        t.symlink("../../outside/secret.txt", "root/sub/up-out");  // a file link leaving the root
        t.symlink("../index.html", "root/sub/up-in");              // a file link inside
        t.symlink(t.path("nowhere"), "root/dangling");
    }
};

TEST(SafeJoin, ContainmentWithSymbolicLinks) {
    Tree tr;
    struct Case {
        std::string rel;
        bool joined;
    };
    const std::vector<Case> cases = {
        {"/index.html", true},
        {"/sub/page.txt", true},
        {"/missing.txt", true},
        {"/../etc/passwd", true},  // joined as root/etc/passwd, which does not exist: allowed
        {"", true},
        {"/", true},
        {"//", true},
        {"/abs-out/secret.txt", false},
        {"/abs-out", false},
        {"/abs-out/missing", false},
        {"/rel-out/secret.txt", false},
        {"/rel-out/dir/missing/deeper", false},
        {"/abs-in/page.txt", true},
        {"/rel-in/page.txt", true},
        {"/sub/up-out", false},
        {"/sub/up-in", true},
        {"/dangling", true},  // its status query fails later
        {std::string("/index.html\0.txt", 15), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        auto j = safe_join_path(tr.root, c.rel);
        EXPECT_EQ(j.has_value(), c.joined);
        if (j) {
            EXPECT_EQ(*j, build_joined_path(tr.root, c.rel));
        }
    }
    // The same root written with a trailing "/".
    EXPECT_EQ(safe_join_path(tr.root + "/", "a"), tr.root + "/a");
}

TEST(SafeJoin, MissingRootRefusesEverythingAndIsNotCached) {
    TempTree t;
    const std::string root = t.path("later");
    EXPECT_FALSE(safe_join_path(root, "/x").has_value());
    EXPECT_FALSE(safe_join_path(root, "").has_value());
    // Created afterwards, it is found: nothing was stored for it.
    t.file("later/x", "1");
    EXPECT_EQ(safe_join_path(root, "/x"), root + "/x");
}

TEST(SafeJoin, CanonicalRootsAreCachedByComponents) {
    TempTree t;
    const std::string root = t.dir("site");
    auto first = canonical_root_cache().get(root);
    ASSERT_TRUE(first.root);
    auto again = canonical_root_cache().get(root + "//");
    EXPECT_EQ(again.root, first.root);
    EXPECT_FALSE(again.fresh);
    EXPECT_EQ(CanonicalRootCache::key_of("/srv//site/"), "/srv/site");
    EXPECT_EQ(CanonicalRootCache::key_of("rel/x/"), "rel/x");
}

TEST(SafeJoin, RootSwitchedToAnotherReleaseIsFollowed) {
    TempTree t;
    t.file("v1/app.txt", "one");
    t.file("v1/only-v1.txt", "old");
    t.file("v2/app.txt", "two");
    t.file("v2/only-v2.txt", "new");
    t.symlink(t.path("v1"), "current");
    const std::string root = t.path("current");
    // The switch is followed at once when no earlier proof of the root is trusted.
    set_root_recheck_interval(std::chrono::nanoseconds(0));
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "openat2" : "canonical comparison");
        set_open_beneath_enabled(fast);
        ::unlink(root.c_str());
        t.symlink(t.path("v1"), "current");
        ASSERT_TRUE(safe_join_path(root, "/only-v1.txt"));
        OpenedPath a = open_in_root(root, build_joined_path(root, "/app.txt"), MissingDetail::Exact);
        ASSERT_TRUE(a.is_regular());
        EXPECT_EQ(test::read_range({a.file, 0, 3}), "one");

        // Switch the link: the cached canonical form (v1) is stale.
        ::unlink(root.c_str());
        t.symlink(t.path("v2"), "current");
        EXPECT_EQ(safe_join_path(root, "/only-v2.txt"), root + "/only-v2.txt");
        OpenedPath b = open_in_root(root, build_joined_path(root, "/app.txt"), MissingDetail::Exact);
        ASSERT_TRUE(b.is_regular());
        EXPECT_EQ(test::read_range({b.file, 0, 3}), "two");
        OpenedPath gone = open_in_root(root, build_joined_path(root, "/only-v1.txt"), MissingDetail::Exact);
        EXPECT_EQ(gone.kind, OpenedPath::Kind::Missing);
    }
    set_open_beneath_enabled(true);
    set_root_recheck_interval(std::chrono::milliseconds(2));
}

// The openat2 road and the canonical comparison give the same answer for every path.
TEST(OpenInRoot, FastRoadAndFallbackAgree) {
    Tree tr;
    struct Case {
        std::string rel;
        OpenedPath::Kind kind;
        std::string content;  // of a regular file
        bool directory = false;
    };
    using K = OpenedPath::Kind;
    const std::vector<Case> cases = {
        {"/index.html", K::Found, "home"},
        {"/sub/page.txt", K::Found, "page"},
        {"/sub", K::Found, "", true},
        {"", K::Found, "", true},
        {"/missing.txt", K::Missing, ""},
        {"/index.html/x", K::Missing, ""},
        {"/abs-out/secret.txt", K::Refused, ""},
        {"/abs-out", K::Refused, ""},
        {"/abs-out/missing", K::Refused, ""},
        {"/rel-out/secret.txt", K::Refused, ""},
        {"/abs-in/page.txt", K::Found, "page"},
        {"/rel-in/page.txt", K::Found, "page"},
        {"/sub/up-out", K::Refused, ""},
        {"/sub/up-in", K::Found, "home"},
        {"/dangling", K::Missing, ""},
    };
    for (bool fast : {true, false}) {
        set_open_beneath_enabled(fast);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fast ? "openat2 " : "fallback ") + c.rel);
            OpenedPath o = open_in_root(tr.root, build_joined_path(tr.root, c.rel), MissingDetail::Exact);
            EXPECT_EQ(o.kind, c.kind);
            EXPECT_EQ(o.path, build_joined_path(tr.root, c.rel));
            if (c.kind != K::Found) continue;
            EXPECT_EQ(o.is_directory(), c.directory);
            ASSERT_TRUE(o.file);
            if (!c.directory) {
                EXPECT_EQ(test::read_range({o.file, 0, 64}), c.content);
            }
            // Loose lookups differ only in not proving where a missing path lies.
            OpenedPath loose = open_in_root(tr.root, build_joined_path(tr.root, c.rel), MissingDetail::Loose);
            EXPECT_EQ(loose.kind, c.kind);
        }
        for (const Case& c : cases) {
            if (c.kind == K::Found) continue;
            SCOPED_TRACE(std::string(fast ? "loose openat2 " : "loose fallback ") + c.rel);
            OpenedPath loose = open_in_root(tr.root, build_joined_path(tr.root, c.rel), MissingDetail::Loose);
            EXPECT_FALSE(loose.found());
        }
    }
    set_open_beneath_enabled(true);
}

TEST(OpenInRoot, RecentOpeningsAreReusedWithinTheirWindowOnly) {
    Tree tr;
    tr.t.file("root/big.bin", std::string(kHeldFileBytes + 1, 'b'));
    const std::string index = build_joined_path(tr.root, "/index.html");
    const std::string big = build_joined_path(tr.root, "/big.bin");
    // A long window makes reuse certain; the real one is a couple of milliseconds.
    set_open_file_reuse_window(std::chrono::hours(1));
    OpenedPath a = open_in_root(tr.root, index, MissingDetail::Exact);
    OpenedPath b = open_in_root(tr.root, index, MissingDetail::Exact);
    ASSERT_TRUE(a.is_regular());
    EXPECT_EQ(a.file, b.file);
    EXPECT_EQ(a.st.st_ino, b.st.st_ino);
    // A small file is held with its bytes, a large one is not.
    ASSERT_TRUE(a.file->held_bytes(0, 4));
    EXPECT_EQ(*a.file->held_bytes(1, 3), "ome");
    EXPECT_FALSE(a.file->held_bytes(2, 3));
    OpenedPath l = open_in_root(tr.root, big, MissingDetail::Exact);
    ASSERT_TRUE(l.is_regular());
    EXPECT_FALSE(l.file->held_bytes(0, 1));
    EXPECT_EQ(test::read_range({l.file, kHeldFileBytes - 1, 2}), "bb");
    // Misses and refusals are never remembered.
    tr.t.file("root/late.txt", "late");
    EXPECT_TRUE(open_in_root(tr.root, build_joined_path(tr.root, "/late.txt"), MissingDetail::Exact).is_regular());
    EXPECT_EQ(open_in_root(tr.root, build_joined_path(tr.root, "/abs-out/secret.txt"), MissingDetail::Exact).kind,
              OpenedPath::Kind::Refused);

    // Past the window a replaced file is opened afresh.
    tr.t.file("root/index.html.new", "new home");
    ASSERT_EQ(::rename(tr.t.path("root/index.html.new").c_str(), tr.t.path("root/index.html").c_str()), 0);
    set_open_file_reuse_window(std::chrono::nanoseconds(0));
    OpenedPath c = open_in_root(tr.root, index, MissingDetail::Exact);
    ASSERT_TRUE(c.is_regular());
    EXPECT_NE(c.file, a.file);
    EXPECT_EQ(test::read_range({c.file, 0, 64}), "new home");
    set_open_file_reuse_window(std::chrono::milliseconds(2));
}

TEST(OpenInRoot, MemoReopensLooseMissesWhenExactnessIsAsked) {
    Tree tr;
    OpenMemo memo;
    const std::string p = build_joined_path(tr.root, "/abs-out/missing");
    OpenedPath loose = memo.open_in_root(tr.root, p, MissingDetail::Loose);
    EXPECT_FALSE(loose.found());
    EXPECT_EQ(memo.open_in_root(tr.root, p, MissingDetail::Exact).kind, OpenedPath::Kind::Refused);
    OpenedPath a = memo.open_in_root(tr.root, build_joined_path(tr.root, "/index.html"), MissingDetail::Loose);
    OpenedPath b = memo.open_in_root(tr.root, build_joined_path(tr.root, "/index.html"), MissingDetail::Exact);
    EXPECT_EQ(a.file, b.file);  // one opening per path and request
}

TEST(OpenInRoot, MemoOpeningsStayPutWhileMorePathsAreOpened) {
    Tree tr;
    tr.t.file("root/other.txt", "other");
    OpenMemo memo;
    const OpenedPath& index = memo.open_in_root(tr.root, build_joined_path(tr.root, "/index.html"), MissingDetail::Loose);
    const OpenedPath& other = memo.open_in_root(tr.root, build_joined_path(tr.root, "/other.txt"), MissingDetail::Loose);
    memo.open_in_root(tr.root, build_joined_path(tr.root, "/missing.txt"), MissingDetail::Loose);
    ASSERT_TRUE(index.is_regular());
    ASSERT_TRUE(other.is_regular());
    EXPECT_EQ(index.path, build_joined_path(tr.root, "/index.html"));
    EXPECT_EQ(test::read_range({other.file, 0, 64}), "other");
    EXPECT_EQ(&memo.open_in_root(tr.root, build_joined_path(tr.root, "/index.html"), MissingDetail::Loose), &index);
}

}  // namespace

// The fallback road opens exactly what it proved: a directory swapped for a link to the
// outside between the containment check and the open must never let the outside file out.
TEST(OpenInRoot, FallbackNeverFollowsALinkSwappedInAfterTheCheck) {
    TempTree t;
    t.file("root/d/f.txt", "inside");
    t.file("root/index.html", "home");
    t.file("outside/f.txt", "outside");
    t.symlink(t.path("outside"), "root/link-out");  // prepared next to the directory it replaces
    const std::string root = t.path("root");
    const std::string real = t.path("root/d");
    const std::string link = t.path("root/link-out");
    const std::string held = t.path("root/held");  // where the real directory waits meanwhile
    set_open_beneath_enabled(false);
    set_open_file_reuse_window(std::chrono::nanoseconds(0));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Alternately the real directory and the link stand at root/d (each rename atomic).
        while (!stop.load()) {
            ::rename(real.c_str(), held.c_str());
            ::rename(link.c_str(), real.c_str());
            ::rename(real.c_str(), link.c_str());
            ::rename(held.c_str(), real.c_str());
        }
    });
    int inside = 0;
    for (int i = 0; i < 3000; ++i) {
        OpenedPath o = open_in_root(root, build_joined_path(root, "/d/f.txt"), MissingDetail::Exact);
        if (!o.is_regular() || !o.file) continue;
        const std::string content = test::read_range({o.file, 0, 16});
        ASSERT_EQ(content, "inside") << "iteration " << i;
        ++inside;
    }
    stop = true;
    swapper.join();
    set_open_beneath_enabled(true);
    set_open_file_reuse_window(std::chrono::milliseconds(2));
    // With the swapper stopped the directory is in place again and is served.
    OpenedPath o = open_in_root(root, build_joined_path(root, "/d/f.txt"), MissingDetail::Exact);
    ASSERT_TRUE(o.is_regular());
    EXPECT_EQ(test::read_range({o.file, 0, 16}), "inside");
}

// An idle thread keeps no descriptor: entries leave when their window has passed even when no
// request comes to push them out.
TEST(OpenInRoot, IdleThreadDropsItsRecentFiles) {
    TempTree t;
    t.file("root/index.html", "home");
    const std::string root = t.path("root");
    release_open_file_cache();  // what earlier tests of this thread left
    boost::asio::io_context io;
    bind_open_file_cache(io.get_executor());
    set_open_file_reuse_window(std::chrono::milliseconds(2));
    OpenedPath o = open_in_root(root, build_joined_path(root, "/index.html"), MissingDetail::Exact);
    ASSERT_TRUE(o.is_regular());
    const std::weak_ptr<const core::FileHandle> file = o.file;
    o = {};
    EXPECT_EQ(open_file_cache_size(), 1u);
    EXPECT_FALSE(file.expired());
    // The event loop has nothing to do but the sweep: it returns once the cache is empty.
    io.run();
    EXPECT_EQ(open_file_cache_size(), 0u);
    EXPECT_TRUE(file.expired());  // the descriptor is closed
    release_open_file_cache();
}
