#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cache/store.hpp"
#include "support/temp_dir.hpp"

using namespace kirvo;
using cache::CacheStore;
using kirvo::test::TempDir;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string body_of(const cache::CachedResponse& e) {
    std::string out(static_cast<std::size_t>(e.body_size), '\0');
    EXPECT_EQ(core::read_file_at(*e.body, out.data(), out.size(), 0), 0);
    return out;
}

void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

TEST(CacheKey, HostPathAndFourHeaders) {
    struct Case {
        core::HeaderMap headers;
        std::string key;
    };
    const Case cases[] = {
        {{}, "h|/p?q|accept=|accept-language=|origin=|x-feature-flags="},
        {{{"Accept", "text/html"}, {"origin", "https://a|b=c"}, {"accept", "second"}},
         "h|/p?q|accept=text/html|accept-language=|origin=https://a|b=c|x-feature-flags="},
        {{{"accept-language", " de\t"}, {"x-feature-flags", "caf\xc3\xa9"}},
         "h|/p?q|accept=|accept-language= de\t|origin=|x-feature-flags="},
        {{{"accept", "a\x01"}}, "h|/p?q|accept=|accept-language=|origin=|x-feature-flags="},
    };
    for (const Case& c : cases) EXPECT_EQ(CacheStore::cache_key_with_headers("h", "/p?q", c.headers), c.key);
}

TEST(CacheStore, PathsUnderSiteAndHashDirectory) {
    // SHA-256 of "abc".
    const std::string h = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    for (const std::string root : {"/r", "/r/"}) {
        const auto p = CacheStore(root).paths_for("site", "abc");
        EXPECT_EQ(p.metadata, "/r/site/ba/" + h + ".meta");
        EXPECT_EQ(p.body, "/r/site/ba/" + h + ".body");
    }
    EXPECT_EQ(CacheStore().root(), "/var/lib/kirvo/cache");
    const CacheStore s("/r");
    EXPECT_NE(s.paths_for("a", "k").body, s.paths_for("b", "k").body);
    EXPECT_NE(s.paths_for("a", "k").body, s.paths_for("a", "K").body);
}

TEST(CacheStore, WritesAndReadsAnEntry) {
    TempDir dir;
    const CacheStore s(dir / "cache");
    const Pairs headers{{"content-type", "text/plain"}, {"ETag", "\"one\""}, {"etag", "\"two\""},
                        {"content-length", "5"}};
    ASSERT_TRUE(s.write_entry("site", "k", 200, headers, "hello", 60, std::nullopt, 1000).ok());
    auto found = s.read_entry("site", "k", 1059);
    ASSERT_TRUE(found.ok()) << found.error().display();
    ASSERT_TRUE(found->has_value());
    const cache::CachedResponse& e = **found;
    EXPECT_EQ(e.metadata.status, 200);
    EXPECT_EQ(e.metadata.headers, headers);
    EXPECT_EQ(e.metadata.expires_at, 1060u);
    EXPECT_EQ(e.metadata.stale_until, std::nullopt);
    EXPECT_EQ(e.metadata.etag, "\"one\"");
    EXPECT_EQ(e.metadata.last_modified, std::nullopt);
    EXPECT_FALSE(e.expired);
    EXPECT_EQ(body_of(e), "hello");
    // Expired from exactly expires_at on.
    EXPECT_TRUE((*s.read_entry("site", "k", 1060))->expired);

    // The files: private directories and files, nothing else left behind.
    const auto paths = s.paths_for("site", "k");
    struct stat st {};
    ASSERT_EQ(::stat(paths.metadata.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(paths.metadata).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(kirvo::test::read_file(paths.body), "hello");
    std::size_t files = 0;
    for (auto& f : std::filesystem::directory_iterator(std::filesystem::path(paths.body).parent_path())) {
        (void)f;
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

TEST(CacheStore, StaleWindowAndEmptyBody) {
    TempDir dir;
    const CacheStore s(dir.path());
    ASSERT_TRUE(s.write_entry("site", "zero", 200, {}, "", 10, 0, 1000).ok());
    ASSERT_TRUE(s.write_entry("site", "some", 204, {}, "", 10, 30, 1000).ok());
    auto zero = s.read_entry("site", "zero", 1000);
    ASSERT_TRUE(zero.ok() && zero->has_value());
    EXPECT_EQ((*zero)->metadata.stale_until, 1010u);
    EXPECT_EQ((*zero)->body_size, 0u);
    EXPECT_EQ((*s.read_entry("site", "some", 1000))->metadata.stale_until, 1040u);
}

TEST(CacheStore, MissesAndDamagedEntries) {
    TempDir dir;
    const CacheStore s(dir.path());
    const auto paths = s.paths_for("site", "k");
    const std::string doc = R"({"status":200,"headers":[],"expires_at":5})";
    struct Case {
        const char* what;
        std::optional<std::string> meta;
        std::optional<std::string> body;
        bool found;
        bool error;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, false, false},
        {"metadata only", doc, std::nullopt, false, false},
        {"body only", std::nullopt, "x", false, false},
        {"damaged metadata and no body", "{", std::nullopt, false, false},
        {"empty metadata", "", "x", false, true},
        {"truncated metadata", doc.substr(0, 17), "x", false, true},
        {"complete", doc, "x", true, false},
        {"body shorter than stored", R"({"status":200,"headers":[["content-length","3"]],"expires_at":5})", "x",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(paths.metadata);
        std::filesystem::remove(paths.body);
        if (c.meta) write(paths.metadata, *c.meta);
        if (c.body) write(paths.body, *c.body);
        auto got = s.read_entry("site", "k", 0);
        EXPECT_EQ(!got.ok(), c.error) << (got.ok() ? "" : got.error().display());
        if (c.error) {
            EXPECT_TRUE(got.error().is(core::KirvoError::Kind::Json));
        }
        if (got.ok()) {
            EXPECT_EQ(got->has_value(), c.found);
        }
    }
}

struct DamagedThenStored {
    std::optional<bool> missed;
    bool stored = false;
    std::optional<std::string> after;
};

boost::asio::awaitable<void> lookup_damaged_then_stored(const CacheStore& s, boost::asio::thread_pool& pool,
                                                        DamagedThenStored& out) {
    out.missed = !s.lookup("site", "k").has_value();
    auto body = std::make_shared<const std::string>(std::string("new"));
    Pairs headers;
    headers.emplace_back(std::string("content-length"), std::string("3"));
    out.stored = (co_await s.store(pool, std::string("site"), std::string("k"), 200, headers, body, 60, std::nullopt)).ok();
    auto again = s.lookup("site", "k");
    if (again) out.after = body_of(*again);
}

TEST(CacheStore, LookupTreatsADamagedEntryAsAMissAndStoreReplacesIt) {
    TempDir dir;
    const CacheStore s(dir.path());
    const auto paths = s.paths_for("site", "k");
    write(paths.metadata, R"({"status":200,"headers":[],"expi)");
    write(paths.body, "old");
    boost::asio::thread_pool pool(1);
    boost::asio::io_context io;
    DamagedThenStored out;
    boost::asio::co_spawn(
        io, lookup_damaged_then_stored(s, pool, out),
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_EQ(out.missed, true);
    EXPECT_TRUE(out.stored);
    EXPECT_EQ(out.after, "new");
}

struct LookupStoreLookup {
    std::optional<std::string> first, reused, after_store;
};

boost::asio::awaitable<void> lookup_store_lookup(const CacheStore& s, boost::asio::thread_pool& pool,
                                                 LookupStoreLookup& out) {
    if (auto e = s.lookup("site", "k")) out.first = body_of(*e);
    // Replaced behind the thread's back: within the window the thread keeps what it read.
    write(s.paths_for("site", "k").metadata, "{");
    if (auto e = s.lookup("site", "k")) out.reused = body_of(*e);
    // A store by this thread is seen by its next lookup.
    auto body = std::make_shared<const std::string>(std::string("new"));
    (void)co_await s.store(pool, std::string("site"), std::string("k"), 200, Pairs{}, body, 60, std::nullopt);
    if (auto e = s.lookup("site", "k")) out.after_store = body_of(*e);
}

TEST(CacheStore, LookupReusesWhatTheThreadJustReadUntilItStores) {
    TempDir dir;
    const CacheStore s(dir.path());
    const CacheStore other(dir / "other");
    ASSERT_TRUE(s.write_entry("site", "k", 200, {}, "old", 3600, std::nullopt, cache::unix_now()).ok());
    boost::asio::thread_pool pool(1);
    boost::asio::io_context io;
    cache::set_entry_reuse_window(std::chrono::hours(1));
    LookupStoreLookup out;
    boost::asio::co_spawn(io, lookup_store_lookup(s, pool, out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    // Another store never meets this one's entries.
    EXPECT_FALSE(other.lookup("site", "k").has_value());
    cache::release_recent_entries();
    cache::set_entry_reuse_window(std::chrono::milliseconds(2));
    EXPECT_EQ(out.first, "old");
    EXPECT_EQ(out.reused, "old");
    EXPECT_EQ(out.after_store, "new");
}

TEST(CacheStore, LookupWithoutReuseReadsTheFilesEachTime) {
    TempDir dir;
    const CacheStore s(dir.path());
    cache::set_entry_reuse_window(std::chrono::nanoseconds(0));
    struct Case {
        const char* what;
        std::uint64_t ttl;
        bool damage;
        bool found;
        bool expired;
    };
    const Case cases[] = {
        {"fresh", 3600, false, true, false},
        {"expired", 0, false, true, true},
        {"damaged after a read", 3600, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(s.write_entry("site", "k", 200, {}, "body", c.ttl, std::nullopt, cache::unix_now()).ok());
        ASSERT_TRUE(s.lookup("site", "k").has_value());
        if (c.damage) write(s.paths_for("site", "k").metadata, "{");
        auto e = s.lookup("site", "k");
        ASSERT_EQ(e.has_value(), c.found);
        if (e) {
            EXPECT_EQ(e->expired, c.expired);
            EXPECT_EQ(body_of(*e), "body");
        }
    }
    cache::set_entry_reuse_window(std::chrono::milliseconds(2));
}

TEST(CacheStore, FailedWriteLeavesNoTemporaryFile) {
    TempDir dir;
    const CacheStore s(dir.path());
    const auto paths = s.paths_for("site", "k");
    // A directory where the body file should go: the rename fails.
    std::filesystem::create_directories(paths.body);
    auto st = s.write_entry("site", "k", 200, {}, "x", 60, std::nullopt, 0);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(core::KirvoError::Kind::Io));
    std::size_t files = 0;
    for (auto& f : std::filesystem::directory_iterator(std::filesystem::path(paths.body).parent_path())) {
        (void)f;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // the directory in the way, no temporary file, no metadata
    EXPECT_FALSE(std::filesystem::exists(paths.metadata));
}

TEST(CacheStore, ReadersNeverSeeAMixedEntryWhileItIsRewritten) {
    TempDir dir;
    const CacheStore s(dir.path());
    // Each version has its own length and fill byte, named in a header.
    auto write_version = [&](int v) {
        const char fill = static_cast<char>('a' + v % 26);
        const std::string body(static_cast<std::size_t>(100 + 37 * (v % 26)), fill);
        ASSERT_TRUE(s.write_entry("site", "k", 200,
                                  {{"content-length", std::to_string(body.size())}, {"x-fill", std::string(1, fill)}},
                                  body, 60, std::nullopt, 0)
                        .ok());
    };
    write_version(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int v = 1; v < 400; ++v) write_version(v);
        done = true;
    });
    std::size_t reads = 0, misses = 0;
    while (!done || reads < 50) {
        auto got = s.read_entry("site", "k", 0);
        ASSERT_TRUE(got.ok()) << got.error().display();
        ++reads;
        if (!got->has_value()) {
            ++misses;
            continue;
        }
        const cache::CachedResponse& e = **got;
        const std::string body = body_of(e);
        const std::string fill = e.metadata.headers[1].second;
        ASSERT_EQ(body.size(), std::stoull(e.metadata.headers[0].second));
        ASSERT_EQ(body, std::string(body.size(), fill[0]));
    }
    writer.join();
    EXPECT_LT(misses, reads);
}

}  // namespace
