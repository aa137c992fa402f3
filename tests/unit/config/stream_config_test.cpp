// Layer-4 files: directory reading, block naming, the four directives and the failures.

#include <gtest/gtest.h>

#include <cerrno>

#include "config/config_dir.hpp"
#include "config/stream_config.hpp"
#include "logging/capture.hpp"
#include "reader_test_support.hpp"

namespace kirvo::config {
namespace {

using reader_testing::ScratchDir;

// Builds an expected record, with plain TCP and both flags off unless told otherwise. It does not
// set proxy_timeout or proxy_pass_origin, so the tests of those two read the members directly.
StreamProxyConfig stream(std::string name, std::string listen, std::string pass, std::string protocol = "tcp",
                         bool proxy_protocol = false, bool tls_passthrough = false) {
    StreamProxyConfig s;
    s.name = std::move(name);
    s.listen = std::move(listen);
    s.proxy_pass = std::move(pass);
    s.protocol = std::move(protocol);
    s.proxy_protocol = proxy_protocol;
    s.tls_passthrough = tls_passthrough;
    return s;
}

// Loads a directory holding just this file, with unknown-directive warnings off. A failed load is
// recorded as a test failure and gives an empty list, so the caller can go on comparing.
std::vector<StreamProxyConfig> load_one(std::string_view file, std::string_view text) {
    ScratchDir dir;
    dir.write(file, text);
    auto r = load_stream_configs_from(dir.path(), false);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : std::vector<StreamProxyConfig>{};
}

TEST(StreamConfig, MissingOrEmptyDirectoryGivesNothing) {
    ScratchDir dir;
    // A directory that does not exist counts as "no streams" and loads successfully. Only a path
    // that exists but cannot be listed is an error, as FilesThatCannotBeReadOrListed shows.
    auto missing = load_stream_configs_from(dir / "l4-proxies", false);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
    auto empty = load_stream_configs_from(dir.path(), false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(StreamConfig, Files) {
    using V = std::vector<StreamProxyConfig>;
    // One file name, its text and the records expected from it. The file name matters because the
    // stream names derive from its stem.
    struct Case {
        std::string_view file, text;
        V out;
    };
    // Blocks are numbered per file in reading order, across top-level and stream blocks alike:
    // mixed, mixed-2, mixed-3. Block names ignore case, but directive names and the udp flag do
    // not, so "Listen 10" is ignored and "UDP" stays tcp. Servers inside http are skipped, even
    // one without proxy_pass. A second listen replaces the address but keeps the udp set by the
    // first. In "listen udp" the word serves as both address and flag. A stem that is not valid
    // UTF-8 becomes "stream".
    const Case cases[] = {
        {"dns.conf", "server { listen 53 udp; proxy_pass 10.0.0.53:53; }",
         {stream("dns", "0.0.0.0:53", "10.0.0.53:53", "udp")}},
        {"data.conf",
         "stream { server { listen 5432; proxy_pass 10.0.0.5:5432; } server { listen *:6379; proxy_pass 10.0.0.6:6379; } }",
         {stream("data", "0.0.0.0:5432", "10.0.0.5:5432"), stream("data-2", "0.0.0.0:6379", "10.0.0.6:6379")}},
        {"mixed.conf",
         "SERVER { listen 1; proxy_pass a:1; } Stream { server { listen 2; proxy_pass b:2; } other { } }"
         " server { listen 3; proxy_pass c:3; } upstream u { server x:1; } http { server { listen 4; } }",
         {stream("mixed", "0.0.0.0:1", "a:1"), stream("mixed-2", "0.0.0.0:2", "b:2"),
          stream("mixed-3", "0.0.0.0:3", "c:3")}},
        {"pp.conf", "server { listen 7000 proxy_protocol; proxy_pass a:1; }",
         {stream("pp", "0.0.0.0:7000", "a:1", "tcp", true)}},
        {"pp.conf", "server { listen 7000 proxy_protocol; proxy_protocol off; proxy_pass a:1; }",
         {stream("pp", "0.0.0.0:7000", "a:1")}},
        {"pp.conf", "server { proxy_protocol on; proxy_protocol maybe; listen 7000; proxy_pass a:1; }",
         {stream("pp", "0.0.0.0:7000", "a:1", "tcp", true)}},
        {"case.conf", "server { listen 7000 UDP; proxy_pass a:1; }", {stream("case", "0.0.0.0:7000", "a:1")}},
        {"keep.conf", "server { listen 53 udp; listen 54; proxy_pass a:1; proxy_pass b:2 extra; }",
         {stream("keep", "0.0.0.0:54", "b:2", "udp")}},
        {"addr.conf", "server { listen [::1]:853 udp proxy_protocol; proxy_pass dns.internal:853; tls_passthrough yes; }",
         {stream("addr", "[::1]:853", "dns.internal:853", "udp", true, true)}},
        {"flag.conf", "server { listen udp; proxy_pass a:1; }", {stream("flag", "udp", "a:1", "udp")}},
        {"skip.conf", "server { listen; proxy_pass; listen 9; proxy_pass a:9; include x.conf; Listen 10; }",
         {stream("skip", "0.0.0.0:9", "a:9")}},
        {"my.site.conf", "server { listen 1; proxy_pass a:1; }", {stream("my.site", "0.0.0.0:1", "a:1")}},
        {"\xff.conf", "server { listen 1; proxy_pass a:1; }", {stream("stream", "0.0.0.0:1", "a:1")}},
        {"none.conf", "# nothing here\nhttp { server { listen 1; proxy_pass a:1; } }", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Comparing whole vectors checks the number and order of the blocks together with their
        // contents.
        EXPECT_EQ(load_one(c.file, c.text), c.out);
    }
}

TEST(StreamConfig, ProxyTimeoutAndThePlaceOfProxyPass) {
    const auto timeout_of = [](std::string_view text) {
        const auto loaded = load_one("t.conf", text);
        return loaded.size() == 1 ? loaded.front().proxy_timeout : 0;
    };
    // The default is checked by its constant and the constant by its number on the next line, so
    // neither can change unnoticed.
    EXPECT_EQ(timeout_of("server { listen 1; proxy_pass a:1; }"), DEFAULT_STREAM_PROXY_TIMEOUT);
    EXPECT_EQ(DEFAULT_STREAM_PROXY_TIMEOUT, 600u);
    EXPECT_EQ(timeout_of("server { listen 1; proxy_pass a:1; proxy_timeout 1s; }"), 1u);
    EXPECT_EQ(timeout_of("server { listen 1; proxy_pass a:1; proxy_timeout 2m; }"), 120u);
    // An explicit 0 is kept as 0 and is not treated as "not set".
    EXPECT_EQ(timeout_of("server { listen 1; proxy_pass a:1; proxy_timeout 0; }"), 0u);
    // A value that does not parse leaves the default, as every time directive does.
    EXPECT_EQ(timeout_of("server { listen 1; proxy_pass a:1; proxy_timeout soon; }"), DEFAULT_STREAM_PROXY_TIMEOUT);

    ScratchDir dir;
    dir.write("where.conf", "server {\n  listen 1 udp;\n\n  proxy_pass a:1;\n}\n");
    auto r = load_stream_configs_from(dir.path(), false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().proxy_pass_origin, dir / "where.conf" + ":4");
}

TEST(StreamConfig, OnlyConfFilesAreRead) {
    ScratchDir dir;
    // Each of these files holds an unclosed block that would fail the load if it were parsed, so a
    // successful load proves they were passed over by name. "X.CONF" has the wrong case, and
    // ".conf" counts as a name without an extension.
    for (const char* skipped : {"notes.txt", "x.conf.bak", "X.CONF", ".conf", "conf"})
        dir.write(skipped, "broken {");
    dir.write("real.conf", "server { listen 1; proxy_pass a:1; }");
    logging::EventCapture cap;
    auto r = load_stream_configs_from(dir.path(), false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (std::vector<StreamProxyConfig>{stream("real", "0.0.0.0:1", "a:1")}));
    std::vector<std::string> skipped;
    // The events give the reason for each outcome: skipped files appear at debug level, loaded
    // streams at info level, both with the full path.
    for (const auto& e : cap.events()) {
        if (e.message == "skipping non-conf stream config") {
            EXPECT_EQ(e.level, logging::Level::Debug);
            skipped.push_back(*e.field("file"));
        }
        if (e.message == "stream config loaded") {
            EXPECT_EQ(e.level, logging::Level::Info);
            EXPECT_EQ(*e.field("file"), dir / "real.conf");
            EXPECT_EQ(*e.field("stream"), "real");
            EXPECT_EQ(*e.field("listen"), "0.0.0.0:1");
        }
    }
    // A directory listing has no fixed order, so the names are sorted before the comparison. The
    // expected list follows byte order, where '.' comes before capitals and capitals before small
    // letters.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{dir / ".conf", dir / "X.CONF", dir / "conf", dir / "notes.txt",
                                                  dir / "x.conf.bak"}));
}

TEST(StreamConfig, Failures) {
    struct Case {
        std::string_view name, text, error;
    };
    // Both directives are required in each server block, and a block that is empty or absent lacks
    // them too. In the last case a valid first block does not make up for the incomplete second
    // one.
    const Case cases[] = {
        {"no listen", "server { proxy_pass 10.0.0.1:80; }", "stream server requires listen and proxy_pass"},
        {"no proxy_pass", "server { listen 80; }", "stream server requires listen and proxy_pass"},
        {"no block", "server;", "stream server requires listen and proxy_pass"},
        {"empty block", "server { }", "stream server requires listen and proxy_pass"},
        {"second block bad", "server { listen 1; proxy_pass a:1; } server { listen 2; }",
         "stream server requires listen and proxy_pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The valid neighbour shows that one bad file fails the whole load, whichever of the two
        // is read first, instead of returning the streams that did parse.
        dir.write("good.conf", "server { listen 9; proxy_pass a:9; }");
        dir.write("bad.conf", c.text);
        auto r = load_stream_configs_from(dir.path(), false);
        // Fatal, because the checks below read the error, which exists only on failure.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(StreamConfig, FilesThatCannotBeReadOrListed) {
    ScratchDir dir;
    std::string l4 = dir.mkdir("l4");
    // A directory whose name ends in .conf passes the name filter and fails only when it is read.
    // That makes it a configuration error naming the entry, not a listing error.
    dir.mkdir("l4/dir.conf");
    auto unreadable = load_stream_configs_from(l4, false);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind(), core::KirvoError::Kind::ConfigError);
    EXPECT_EQ(unreadable.error().text(), "failed to parse nginx config " + l4 + "/dir.conf: Is a directory (os error 21)");

    // The closing brace is missing, so the text fails in the syntax parser before any stream rule
    // is checked.
    dir.write("syntax/bad.conf", "server { listen 1;");
    auto syntax = load_stream_configs_from(dir / "syntax", false);
    ASSERT_FALSE(syntax.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The parser's
    // own detail after the prefix is left open.
    EXPECT_EQ(syntax.error().text().rfind("failed to parse nginx config " + (dir / "syntax/bad.conf") + ": Parsing Failure: ", 0), 0u);

    std::string file = dir.write("not-a-dir", "");
    // A plain file in place of the directory fails at listing. This error has the Io kind and
    // keeps the system code, so callers can tell it from a fault in the configuration text.
    auto listing = load_stream_configs_from(file, false);
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().kind(), core::KirvoError::Kind::Io);
    // Guards the dereference on the next line.
    ASSERT_NE(listing.error().io_error(), nullptr);
    EXPECT_EQ(listing.error().io_error()->code, ENOTDIR);
    EXPECT_EQ(listing.error().text(), "failed to read streams directory " + file + ": Not a directory (os error 20)");
}

TEST(StreamConfig, UnknownDirectivesWarnWithStreamScope) {
    ScratchDir dir;
    // "timeout" is unknown to the stream table, while "include" must pass without a warning
    // although it has no effect on the record.
    std::string path = dir.write("svc.conf", "server { listen 1; proxy_pass a:1; timeout 5s; include extra.conf; }");
    {
        // The inner scope ends this capture before the next one starts, so the two loads are
        // judged separately. Here the flag is off and the same file must load silently.
        logging::EventCapture cap;
        ASSERT_TRUE(load_stream_configs_from(dir.path(), false).ok());
        EXPECT_FALSE(cap.has(logging::Level::Warn, "unsupported directive ignored"));
    }
    logging::EventCapture cap;
    ASSERT_TRUE(load_stream_configs_from(dir.path(), true).ok());
    int warned = 0;
    for (const auto& e : cap.events()) {
        if (e.message != "unsupported directive ignored") continue;
        ++warned;
        EXPECT_EQ(*e.field("scope"), "stream");
        EXPECT_EQ(*e.field("directive"), "timeout");
        EXPECT_EQ(*e.field("file"), path);
    }
    // Without this count the loop would also pass if no warning had been logged at all.
    EXPECT_EQ(warned, 1);
}

TEST(ConfigDir, NamesAndExtensions) {
    struct Case {
        std::string_view name;
        bool conf;
        std::string_view stem;
    };
    // The stem ends at the last dot, so "x.conf.bak" gives "x.conf" and "a." gives "a". A dot in
    // first place starts no extension, which leaves ".conf" whole, but "..conf" has the stem "."
    // and does count as a conf file. The extension check and the stem are independent: a name that
    // is not valid UTF-8 still has its extension recognised, and only its stem is replaced by the
    // fallback.
    const Case cases[] = {
        {"a.conf", true, "a"},          {"example.com.conf", true, "example.com"}, {".conf", false, ".conf"},
        {"..conf", true, "."},          {"x.CONF", false, "x"},                    {"x.conf.bak", false, "x.conf"},
        {"noext", false, "noext"},      {"a.", false, "a"},                        {"\xfe.conf", true, "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_conf_extension(c.name), c.conf);
        EXPECT_EQ(file_stem_or(c.name, "fallback"), c.stem);
    }
    // Block numbers start at 1, and the first block carries no suffix, so a file with a single
    // block keeps its plain name.
    EXPECT_EQ(block_name("shop", 1), "shop");
    EXPECT_EQ(block_name("shop", 2), "shop-2");
    EXPECT_EQ(block_name("shop", 3), "shop-3");
}

TEST(ConfigDir, ListingKeepsEveryEntry) {
    ScratchDir dir;
    dir.write("a.conf", "");
    dir.mkdir("sub");
    // The second argument only labels the directory in error messages, as the "sites directory"
    // text at the end of this test shows. Subdirectories are listed too, so filtering by extension
    // is left to the caller.
    auto r = list_config_dir(dir.path(), "sites");
    ASSERT_TRUE(r.ok());
    // The result wraps an optional list, so success and presence are checked separately before the
    // double dereference in the loop.
    ASSERT_TRUE(r->has_value());
    std::vector<std::string> names;
    for (const auto& e : **r) {
        names.push_back(e.file_name);
        EXPECT_EQ(e.path, dir / e.file_name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.conf", "sub"}));
    auto file = list_config_dir(dir / "a.conf", "sites");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text(), "failed to read sites directory " + (dir / "a.conf") + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace kirvo::config
