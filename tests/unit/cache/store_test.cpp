/*
 * Exercises the response cache against real files in temporary directories: how keys and paths are
 * formed, how whole entries are written and read back, and how a body arriving in pieces becomes
 * an entry. Lookups run as coroutines on a local io_context through run_on_loop, trying the
 * calling thread first and going to a pool when the answer would need a wait. Tests of exact
 * expiry pass the time in as plain seconds, while lookups take no time argument, so their entries
 * are written with the current clock. The reuse window is set by a free function and outlasts a
 * single store, so tests that change it set two milliseconds again once their lookups are done.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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

// The string is sized from body_size before the read fills it from offset 0, and a result of 0
// means success. A failed read is recorded without stopping the test, so callers still get a
// string of the full length.
std::string body_of(const cache::CachedResponse& e) {
    std::string out(static_cast<std::size_t>(e.body_size), '\0');
    EXPECT_EQ(core::read_file_at(*e.body, out.data(), out.size(), 0), 0);
    return out;
}

// Puts a file at a store path without going through the store. The parent directories come first
// because the hash directory may not exist yet, and mode "wb" empties an existing file before the
// new text goes in.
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
    // Header names match in any case and the first of two equal names wins, so "second" is
    // dropped. Values go in as they are, with spaces, tabs and even the | and = separators
    // unescaped. A value with a control byte such as \x01 or with non-ASCII bytes counts as empty.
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

TEST(CacheKey, RequestKeyCarriesTheScheme) {
    const core::HeaderMap headers{{"accept", "text/html"}};
    // The scheme goes in front of the host as in a URL, the port stays, and the rest has the same
    // layout as the key without a scheme.
    EXPECT_EQ(CacheStore::request_key("https", "a.test:8443", "/p?q", headers),
              "https://a.test:8443|/p?q|accept=text/html|accept-language=|origin=|x-feature-flags=");
    // The backend was told which scheme it answered: http and https never share an entry.
    EXPECT_NE(CacheStore::request_key("http", "a.test", "/p", headers),
              CacheStore::request_key("https", "a.test", "/p", headers));
}

TEST(CacheStore, PathsUnderSiteAndHashDirectory) {
    // SHA-256 of "abc".
    const std::string h = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // The layout is root, site, the first two hex digits of the key's hash, then the full hash
    // with an extension. A trailing slash on the root must not produce a double slash.
    for (const std::string root : {"/r", "/r/"}) {
        const auto p = CacheStore(root).paths_for("site", "abc");
        EXPECT_EQ(p.metadata, "/r/site/ba/" + h + ".meta");
        EXPECT_EQ(p.body, "/r/site/ba/" + h + ".body");
    }
    EXPECT_EQ(CacheStore().root(), "/var/lib/kirvo/cache");
    const CacheStore s("/r");
    // The same key under two sites gives two files, and keys differ by letter case.
    EXPECT_NE(s.paths_for("a", "k").body, s.paths_for("b", "k").body);
    EXPECT_NE(s.paths_for("a", "k").body, s.paths_for("a", "K").body);
}

TEST(CacheStore, WritesAndReadsAnEntry) {
    TempDir dir;
    const CacheStore s(dir / "cache");
    // Two etag headers that differ only in case are both kept in order, while the metadata field
    // takes the first one, "one".
    const Pairs headers{{"content-type", "text/plain"}, {"ETag", "\"one\""}, {"etag", "\"two\""},
                        {"content-length", "5"}};
    ASSERT_TRUE(s.write_entry("site", "k", 200, headers, "hello", 60, std::nullopt, 1000).ok());
    // The result wraps an optional: an error means the entry could not be read, an empty optional
    // means a miss. Both layers are checked before the double dereference. Written at 1000 with a
    // lifetime of 60, the entry expires at 1060, so 1059 is its last fresh second.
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
    // Counting what is in the hash directory shows that only the metadata and body files remain
    // after the write.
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
    // A stale window of 0 is not the same as none: it sets stale_until to expires_at, 1000 + 10 +
    // 0 = 1010, where nullopt would leave the field unset. The second entry gets 1000 + 10 + 30 =
    // 1040.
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
    // Without a body file even damaged metadata is a plain miss; the error needs both files
    // present and metadata that does not parse. Cutting the document at 17 characters ends it
    // inside the name "headers". A body of 1 byte against a stored content-length of 3 is a miss,
    // not an error.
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
        // The cases share one path, so both files are cleared before each one. Removing a path
        // that does not exist returns false and does not throw, which covers the first pass.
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

// A lookup as a request makes it: on the thread, or on the pool when the entry is not in memory.
boost::asio::awaitable<std::optional<cache::CachedResponse>> lookup(const CacheStore& s, boost::asio::thread_pool& pool,
                                                                    const std::string& key) {
    // The parameters are references, so await this in the same expression that calls it: a key
    // made from a literal lives only until that expression ends.
    bool cold = false;
    std::optional<cache::CachedResponse> e = s.lookup_now("site", key, cold);
    // With cold set, the empty result from the thread means "not known yet" and not a miss, so the
    // pool's answer replaces it.
    if (cold) e = co_await s.lookup_cold(pool, "site", key);
    co_return e;
}

// A store as a fill makes it, settled on this thread.
bool store_whole(const CacheStore& s, const std::string& key, const std::string& body) {
    std::shared_ptr<cache::EntryFill> fill = s.open_fill("site", key, cache::FillHead{200, {}, 60, std::nullopt});
    core::Status done = fill->append_bytes(body);
    // finish gets the total length and runs only if the append worked. settled is called in either
    // case, with whichever status came last, so the fill learns of a failure too.
    if (done.ok()) done = fill->finish(body.size());
    fill->settled(done);
    return done.ok();
}

// Runs one coroutine to its end. fn stays alive as a parameter until run returns, which matters
// because a lambda coroutine reaches its captures through the lambda object. An exception is
// rethrown in the completion handler and so leaves through io.run into the test.
template <class Fn>
void run_on_loop(Fn fn) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, fn(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

TEST(CacheStore, LookupTreatsADamagedEntryAsAMissAndStoreReplacesIt) {
    TempDir dir;
    const CacheStore s(dir.path());
    const auto paths = s.paths_for("site", "k");
    // read_entry reports metadata cut short like this as an error, but a lookup has to turn it
    // into a miss so that a new store can take its place.
    write(paths.metadata, R"({"status":200,"headers":[],"expi)");
    write(paths.body, "old");
    boost::asio::thread_pool pool(1);
    // Starting empty lets the check tell a coroutine that never got to the lookup from one that
    // found an entry.
    std::optional<bool> missed;
    bool stored = false;
    std::optional<std::string> after;
    // Results are carried out and checked after the loop, because a gtest ASSERT expands to a
    // plain return, which a coroutine may not contain.
    run_on_loop([&]() -> boost::asio::awaitable<void> {
        missed = !(co_await lookup(s, pool, "k")).has_value();
        stored = store_whole(s, "k", "new");
        if (auto again = co_await lookup(s, pool, "k")) after = body_of(*again);
    });
    EXPECT_EQ(missed, true);
    EXPECT_TRUE(stored);
    EXPECT_EQ(after, "new");
}

TEST(CacheStore, LookupReusesWhatTheThreadJustReadUntilItStores) {
    TempDir dir;
    const CacheStore s(dir.path());
    // This store has another root but is asked for the same site and key, so a remembered entry
    // told apart by those two alone would be found here by mistake.
    const CacheStore other(dir / "other");
    ASSERT_TRUE(s.write_entry("site", "k", 200, {}, "old", 3600, std::nullopt, cache::unix_now()).ok());
    boost::asio::thread_pool pool(1);
    // An hour is far longer than the test runs, so the window cannot close between two lookups.
    cache::set_entry_reuse_window(std::chrono::hours(1));
    std::optional<std::string> first, reused, after_store;
    bool other_found = true;
    run_on_loop([&]() -> boost::asio::awaitable<void> {
        if (auto e = co_await lookup(s, pool, "k")) first = body_of(*e);
        // Replaced behind the thread's back: within the window the thread keeps what it read.
        write(s.paths_for("site", "k").metadata, "{");
        if (auto e = co_await lookup(s, pool, "k")) reused = body_of(*e);
        // A store by this thread is seen by its next lookup.
        store_whole(s, "k", "new");
        if (auto e = co_await lookup(s, pool, "k")) after_store = body_of(*e);
        // Another store never meets this one's entries.
        other_found = (co_await lookup(other, pool, "k")).has_value();
    });
    // Entries remembered under the long window are let go before the short one returns, so that
    // none of them reaches a later test.
    cache::release_recent_entries();
    cache::set_entry_reuse_window(std::chrono::milliseconds(2));
    EXPECT_FALSE(other_found);
    EXPECT_EQ(first, "old");
    EXPECT_EQ(reused, "old");
    EXPECT_EQ(after_store, "new");
}

TEST(CacheStore, LookupWithoutReuseReadsTheFilesEachTime) {
    TempDir dir;
    const CacheStore s(dir.path());
    // A window of zero keeps nothing between lookups, so damage done to the files shows at the
    // very next one.
    cache::set_entry_reuse_window(std::chrono::nanoseconds(0));
    struct Case {
        const char* what;
        std::uint64_t ttl;
        bool damage;
        bool found;
        bool expired;
    };
    // A lifetime of 0 makes the entry expire at the second it was written. The lookup still
    // returns it, marked expired, and leaves the choice to the caller.
    const Case cases[] = {
        {"fresh", 3600, false, true, false},
        {"expired", 0, false, true, true},
        {"damaged after a read", 3600, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(s.write_entry("site", "k", 200, {}, "body", c.ttl, std::nullopt, cache::unix_now()).ok());
        boost::asio::thread_pool pool(1);
        std::optional<cache::CachedResponse> e;
        run_on_loop([&]() -> boost::asio::awaitable<void> { e = co_await lookup(s, pool, "k"); });
        // The first lookup has to succeed in each case, the expired one included; the damage comes
        // only between the two lookups.
        ASSERT_TRUE(e.has_value());
        if (c.damage) write(s.paths_for("site", "k").metadata, "{");
        run_on_loop([&]() -> boost::asio::awaitable<void> { e = co_await lookup(s, pool, "k"); });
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
    // Making the blocking directory also made the hash directory around it, so the write gets past
    // that step before it fails.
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
        // The pattern repeats after 26 versions: v = 27 gives 137 bytes of 'b', just as v = 1
        // does. Neighbouring versions differ in both length and byte, so metadata from one and a
        // body from another cannot agree.
        const char fill = static_cast<char>('a' + v % 26);
        const std::string body(static_cast<std::size_t>(100 + 37 * (v % 26)), fill);
        ASSERT_TRUE(s.write_entry("site", "k", 200,
                                  {{"content-length", std::to_string(body.size())}, {"x-fill", std::string(1, fill)}},
                                  body, 60, std::nullopt, 0)
                        .ok());
    };
    // The first version is in place before the writer starts, so the reader has an entry to find
    // from its first pass.
    write_version(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int v = 1; v < 400; ++v) write_version(v);
        done = true;
    });
    std::size_t reads = 0, misses = 0;
    // Reading goes on until the writer is done, and for at least 50 reads if the writer finishes
    // early.
    while (!done || reads < 50) {
        auto got = s.read_entry("site", "k", 0);
        ASSERT_TRUE(got.ok()) << got.error().display();
        ++reads;
        // An entry is two files that cannot be replaced in one step, so a reader may catch them
        // out of step. That has to come out as a miss, never as an error or a mixed entry.
        if (!got->has_value()) {
            ++misses;
            continue;
        }
        const cache::CachedResponse& e = **got;
        const std::string body = body_of(e);
        const std::string fill = e.metadata.headers[1].second;
        // Headers come back in the order they were written: content-length at index 0, x-fill at
        // index 1.
        ASSERT_EQ(body.size(), std::stoull(e.metadata.headers[0].second));
        ASSERT_EQ(body, std::string(body.size(), fill[0]));
    }
    writer.join();
    // At least one read must have returned an entry, otherwise the comparisons above would never
    // have run.
    EXPECT_LT(misses, reads);
}

}  // namespace

namespace {

// Whether the page cache still holds the start of the file (a read that would not wait).
bool resident(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    struct iovec iov {&c, 1};
    // Only a one-byte read that succeeds at once counts as resident. False can also mean that the
    // file system does not support such reads, so a test has to see true once before it may rely
    // on false.
    const bool in = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT) == 1;
    ::close(fd);
    return in;
}

// Asks the kernel to drop the file's pages (written out first).
void evict(const std::string& path) {
    // Dirty pages are not dropped by the advice, hence the sync before it. A length of 0 reaches
    // to the end of the file. The kernel may keep the pages anyway, so the caller asks resident
    // afterwards.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::size_t files_under(const std::string& dir) {
    std::size_t n = 0;
    // Directories are left out of the count, so the site and hash levels do not add to it.
    for (auto& f : std::filesystem::recursive_directory_iterator(dir)) n += f.is_regular_file() ? 1 : 0;
    return n;
}

}  // namespace

TEST(CacheStore, AnEntryInMemoryIsReadOnTheThreadAndAColdOneOnThePool) {
    TempDir dir;
    const CacheStore s(dir.path());
    // With no reuse, the lookup after the eviction cannot be answered from what an earlier lookup
    // remembered.
    cache::set_entry_reuse_window(std::chrono::nanoseconds(0));
    // One body lies well below the limit and the other one byte above it, so both sides of it are
    // read on the thread.
    const std::string small(100, 's'), large(cache::HELD_BODY_LIMIT + 1, 'l');
    ASSERT_TRUE(s.write_entry("site", "small", 200, {}, small, 3600, std::nullopt, cache::unix_now()).ok());
    ASSERT_TRUE(s.write_entry("site", "large", 200, {}, large, 3600, std::nullopt, cache::unix_now()).ok());
    const auto paths = s.paths_for("site", "small");
    if (!resident(paths.metadata)) GTEST_SKIP() << "the file system cannot tell whether a read would wait";

    // Just written: in memory, read without leaving the thread.
    for (const std::string key : {"small", "large"}) {
        SCOPED_TRACE(key);
        // Starts true, so the check also proves that lookup_now clears the flag.
        bool cold = true;
        auto e = s.lookup_now("site", key, cold);
        EXPECT_FALSE(cold);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(body_of(*e), key == "small" ? small : large);
    }
    // A key never met may need its directory read from disk: not found, or left to the pool.
    bool cold = false;
    EXPECT_FALSE(s.lookup_now("site", "absent", cold).has_value());

    // Its pages dropped: the thread leaves the lookup to the pool, which reads it whole.
    evict(paths.metadata);
    evict(paths.body);
    if (resident(paths.metadata)) GTEST_SKIP() << "the kernel kept the pages";
    EXPECT_FALSE(s.lookup_now("site", "small", cold).has_value());
    EXPECT_TRUE(cold);
    boost::asio::thread_pool pool(1);
    std::optional<cache::CachedResponse> e;
    run_on_loop([&]() -> boost::asio::awaitable<void> { e = co_await s.lookup_cold(pool, "site", "small"); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(body_of(*e), small);
    cache::set_entry_reuse_window(std::chrono::milliseconds(2));
}

TEST(EntryFill, StoresTheBodyOnlyOnceItEndedCleanly) {
    TempDir dir;
    const CacheStore s(dir.path());
    write(dir / "segment", "--file part--");
    const int fd = ::open((dir / "segment").c_str(), O_RDONLY | O_CLOEXEC);
    auto segment = std::make_shared<const core::FileHandle>(fd);
    const Pairs head{{"content-type", "text/plain"}, {"transfer-encoding", "chunked"}, {"etag", "\"v\""}};
    std::shared_ptr<cache::EntryFill> fill = s.open_fill("site", "k", cache::FillHead{200, head, 60, 30});
    // The middle piece is a file range: 9 bytes from offset 2 of "--file part--" are "file part".
    // Together the pieces have 7 + 9 + 6 = 22 bytes, the length given to commit.
    const core::BodyChunk chunks[] = {core::BodyChunk{std::string("bytes, ")},
                                      core::BodyChunk{core::FileRange{segment, 2, 9}},
                                      core::BodyChunk{std::string(", more")}};
    ASSERT_TRUE(fill->append(chunks).ok());
    // Nothing is an entry before the end: only the temporary file exists.
    EXPECT_FALSE(std::filesystem::exists(s.paths_for("site", "k").body));
    EXPECT_FALSE(std::filesystem::exists(s.paths_for("site", "k").metadata));
    ASSERT_TRUE(fill->commit(22, 1000).ok());
    // The fill is let go before the files are counted, so a temporary file that outlived it would
    // show.
    fill.reset();
    auto found = s.read_entry("site", "k", 1000);
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ(body_of(**found), "bytes, file part, more");
    // transfer-encoding describes the transfer and is not stored; a content-length with the
    // counted size is added at the end instead.
    EXPECT_EQ((*found)->metadata.headers,
              (Pairs{{"content-type", "text/plain"}, {"etag", "\"v\""}, {"content-length", "22"}}));
    EXPECT_EQ((*found)->metadata.expires_at, 1060u);
    EXPECT_EQ((*found)->metadata.stale_until, 1090u);
    EXPECT_EQ((*found)->metadata.etag, "\"v\"");
    // The two entry files and the segment, no temporary file.
    EXPECT_EQ(files_under(dir.path()), 3u);
}

TEST(EntryFill, ALetGoOrShortFillStoresNothing) {
    struct Case {
        const char* what;
        Pairs head;
        std::string body;
        bool commit;
    };
    const Case cases[] = {
        {"let go before the end", {}, "partial", false},
        {"shorter than its content-length", {{"content-length", "100"}}, "only some", true},
        {"longer than its content-length", {{"content-length", "2"}}, "too long", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const CacheStore s(dir.path());
        // An older entry stays as it was.
        ASSERT_TRUE(s.write_entry("site", "k", 200, {}, "old", 60, std::nullopt, 1000).ok());
        {
            // The inner block ends the fill's life before the checks. In the first case, dropping
            // this last reference without a commit is the whole test.
            std::shared_ptr<cache::EntryFill> fill = s.open_fill("site", "k", cache::FillHead{200, c.head, 60, {}});
            ASSERT_TRUE(fill->append_bytes(c.body).ok());
            if (c.commit) {
                // commit compares the bytes with the announced content-length: 9 against 100 and 8
                // against 2 both fail, and the older entry's two files stay.
                EXPECT_FALSE(fill->commit(c.body.size(), 1000).ok());
            }
        }
        auto found = s.read_entry("site", "k", 1000);
        ASSERT_TRUE(found.ok() && found->has_value());
        EXPECT_EQ(body_of(**found), "old");
        EXPECT_EQ(files_under(dir.path()), 2u);
    }
}

TEST(EntryFill, HoldsTheFillLockUntilItSettles) {
    TempDir dir;
    const CacheStore s(dir.path());
    boost::asio::io_context io;
    cache::CacheLockGuard guard;
    // Nobody else holds the lock, so the coroutine completes within io.run, and the guard is moved
    // out of the handler to outlive it.
    boost::asio::co_spawn(io, s.acquire_lock("site|k"), [&](std::exception_ptr, cache::CacheLockGuard g) {
        guard = std::move(g);
    });
    io.run();
    ASSERT_TRUE(guard.held());
    std::shared_ptr<cache::EntryFill> fill = s.open_fill("site", "k", cache::FillHead{});
    fill->hold_lock(std::move(guard));
    std::optional<core::Status> reported;
    fill->on_settled([&](const core::Status& st) { reported = st; });
    EXPECT_TRUE(s.locks().is_held("site|k"));
    // finish alone neither releases the lock nor ends the fill; settled does the release and
    // passes the status to the callback.
    const core::Status done = fill->finish(0);
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(s.locks().is_held("site|k"));
    fill->settled(done);
    EXPECT_FALSE(s.locks().is_held("site|k"));
    ASSERT_TRUE(reported.has_value());
    EXPECT_TRUE(reported->ok());
}
