// Location block: the location line, the directive loop, files, headers, limits, request
// bodies and inheritance.

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using logging::Level;
using testing::first_directive;
using testing::location;

// Keeps the Result unopened so a test can look at the failure as well as the value. The two
// optional arguments stand for what an enclosing server hands down; left out, the block inherits
// nothing. Only the first directive of the text is parsed.
core::Result<RouteConfig> parse_loc(std::string_view text, std::optional<std::string> root = std::nullopt,
                                    std::optional<std::uint64_t> chunk = std::nullopt) {
    return parse_location_config(first_directive(text), root, chunk, ParseContext{});
}

TEST(LocationBlock, LocationLine) {
    // A block without arguments is an error; no default path such as "/" is filled in.
    auto missing = parse_loc("location { }");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), core::KirvoError::Kind::ConfigError);
    EXPECT_EQ(missing.error().text(), "location block missing path");

    // With two or more words the first is the modifier and the second the path; the surplus word
    // "extra" is dropped without an error.
    RouteConfig exact = parse_loc("location = /x extra { }").value();
    EXPECT_EQ(exact.modifier, "=");
    EXPECT_EQ(exact.path, "/x");

    // A single word is taken as the path, which leaves the modifier unset.
    RouteConfig plain = parse_loc("location /img/ { }").value();
    EXPECT_FALSE(plain.modifier);
    EXPECT_EQ(plain.path, "/img/");

    // Modifiers are stored as written; the routing table judges them.
    EXPECT_EQ(parse_loc("location ~~ /x { }").value().modifier, "~~");
}

TEST(LocationBlock, Defaults) {
    // An empty body must still give a usable route, so these values are what a site gets for the
    // directives it leaves out.
    RouteConfig r = location("");
    EXPECT_EQ(r.match_kind, MatchKind::Prefix);
    EXPECT_FALSE(r.prefix_priority);
    EXPECT_FALSE(r.root);
    EXPECT_FALSE(r.strip_prefix);
    EXPECT_TRUE(r.index.empty());
    EXPECT_TRUE(r.try_files.empty());
    EXPECT_FALSE(r.fallback_file);
    EXPECT_FALSE(r.autoindex);
    EXPECT_TRUE(r.auto_dir_redirect);
    EXPECT_FALSE(r.sendfile_max_chunk);
    EXPECT_TRUE(r.add_header.empty());
    EXPECT_FALSE(r.cors);
    EXPECT_FALSE(r.expires);
    EXPECT_FALSE(r.cache_control);
    EXPECT_TRUE(r.limit_req.empty());
    EXPECT_TRUE(r.limit_conn.empty());
    EXPECT_FALSE(r.buffers);
    EXPECT_FALSE(r.client_body_buffer_size);
    EXPECT_FALSE(r.client_body_temp_file_write_size);
    EXPECT_FALSE(r.client_body_temp_path);
    EXPECT_FALSE(r.client_body_in_file_only);
    EXPECT_TRUE(r.returns.empty());
    EXPECT_TRUE(r.rewrite.empty());
}

TEST(LocationBlock, Files) {
    RouteConfig r = location(
        "root /srv/www;\nindex a.html b.html;\ntry_files $uri $uri/ /index.html;\nfallback_file /index.html;\n"
        "autoindex on;\nauto_dir_redirect off;\nsendfile_max_chunk 256k;");
    EXPECT_EQ(r.root, "/srv/www");
    EXPECT_FALSE(r.strip_prefix);
    EXPECT_EQ(r.index, (std::vector<std::string>{"a.html", "b.html"}));
    EXPECT_EQ(r.try_files, (std::vector<std::string>{"$uri", "$uri/", "/index.html"}));
    EXPECT_EQ(r.fallback_file, "/index.html");
    EXPECT_EQ(r.autoindex, true);
    EXPECT_FALSE(r.auto_dir_redirect);
    // The k suffix counts in 1024s: 256 * 1024 = 262144.
    EXPECT_EQ(r.sendfile_max_chunk, 262144u);

    // An alias is stored in the same field as a root; strip_prefix is what tells the two apart.
    RouteConfig alias = location("alias /srv/data;");
    EXPECT_EQ(alias.root, "/srv/data");
    EXPECT_TRUE(alias.strip_prefix);
    // An explicit strip_prefix after the alias overrides the value that the alias implied.
    EXPECT_FALSE(location("alias /srv/data;\nstrip_prefix off;").strip_prefix);
    EXPECT_FALSE(location("autoindex yes-please;").autoindex);
    EXPECT_EQ(location("autoindex off;").autoindex, false);
}

TEST(LocationBlock, Inheritance) {
    // The block sets neither value, so both come from the arguments.
    RouteConfig inherited = parse_loc("location / { }", "/server", 4096).value();
    EXPECT_EQ(inherited.root, "/server");
    EXPECT_EQ(inherited.sendfile_max_chunk, 4096u);

    // The block's own values win over the inherited ones; 1k is 1024 and not the 4096 handed in.
    RouteConfig own = parse_loc("location / { root /own; sendfile_max_chunk 1k; }", "/server", 4096).value();
    EXPECT_EQ(own.root, "/own");
    EXPECT_EQ(own.sendfile_max_chunk, 1024u);

    // An alias replaces the inherited root just as a root line does.
    EXPECT_EQ(parse_loc("location / { alias /a; }", "/server").value().root, "/a");
    EXPECT_FALSE(parse_loc("location / { }").value().sendfile_max_chunk);
}

TEST(LocationBlock, HeadersAndLimits) {
    RouteConfig r = location(
        "add_header X-A 1 always;\nadd_header X-B;\ncors { allowed_methods GET; }\nexpires 30d;\n"
        "cache_control no-store;\nlimit_req zone=one burst=3;\nlimit_conn addr 2;\nlimit_conn bad;");
    // X-B has no value and is dropped without failing the block. The third member is true because
    // of the word "always".
    EXPECT_EQ(r.add_header, (std::vector<HeaderConfig>{{"X-A", "1", true}}));
    ASSERT_TRUE(r.cors);
    EXPECT_EQ(r.cors->allowed_methods, (std::vector<std::string>{"GET"}));
    // 30 days are 30 * 86400 = 2592000 seconds.
    EXPECT_EQ(r.expires, Expires::duration(2592000));
    EXPECT_TRUE(r.cache_control);
    EXPECT_EQ(r.limit_req, (std::vector<LimitReqConfig>{{"one", 3, false}}));
    // "limit_conn bad;" lacks the count, so it adds no entry and leaves the earlier one in place.
    EXPECT_EQ(r.limit_conn, (std::vector<LimitConnConfig>{{"addr", 2}}));

    // A later line that cannot be read clears the earlier value here: the bare expires undoes 1h,
    // and "maybe" undoes no-store.
    EXPECT_FALSE(location("expires 1h;\nexpires;").expires);
    EXPECT_FALSE(location("cache_control no-store;\ncache_control maybe;").cache_control);
}

TEST(LocationBlock, RequestBodies) {
    RouteConfig r = location(
        "client_max_body_size 1m;\nclient_body_buffer_size 8k;\nclient_body_temp_file_write_size 1m;\n"
        "client_body_temp_path /var/tmp;\nclient_body_in_file_only on;\nclient_body_in_file_only 0;");
    // Only client_max_body_size belongs to the nested buffers. Comparing with a BufferConfig that
    // has just this member set proves that the client_body lines did not end up there as well.
    ASSERT_TRUE(r.buffers);
    BufferConfig only_size;
    only_size.client_max_body_size = 1048576;
    EXPECT_EQ(*r.buffers, only_size);
    EXPECT_EQ(r.client_body_buffer_size, 8192u);
    EXPECT_EQ(r.client_body_temp_file_write_size, 1048576u);
    EXPECT_EQ(r.client_body_temp_path, "/var/tmp");
    // The second line's 0 does not replace the earlier On, unlike expires and cache_control, where
    // an unreadable value clears the field.
    EXPECT_EQ(r.client_body_in_file_only, ClientBodyInFileOnly::On);

    // A size that cannot be read must not create an otherwise empty buffers object.
    EXPECT_FALSE(location("client_max_body_size huge;").buffers);
}

TEST(LocationBlock, UnknownDirectivesAreWarned) {
    // The capture has to exist before the parse, because the warnings are logged while the
    // directives are read.
    logging::EventCapture cap;
    ParseContext ctx{"site.conf", true};
    RouteConfig r = location("foo bar;\nroot /r;\nautoindex maybe;\nlocation /inner { }\nproxy_pass;", ctx);
    EXPECT_EQ(r.root, "/r");
    std::vector<std::string> warned;
    for (const auto& e : cap.events()) {
        if (e.message != "unsupported directive ignored") continue;
        EXPECT_EQ(e.level, Level::Warn);
        ASSERT_NE(e.field("scope"), nullptr);
        EXPECT_EQ(*e.field("scope"), "location");
        // The file the directive was read from (the helper parses "test.conf"), not the context's.
        ASSERT_NE(e.field("file"), nullptr);
        EXPECT_EQ(*e.field("file"), "test.conf");
        ASSERT_NE(e.field("line"), nullptr);
        EXPECT_EQ(*e.field("line"), "2");
        warned.push_back(*e.field("directive"));
    }
    // Known directives with bad values and nested locations are not warned about.
    EXPECT_EQ(warned, (std::vector<std::string>{"foo"}));
}

TEST(LocationBlock, NoWarningWithoutTheFlag) {
    logging::EventCapture cap;
    // The same unknown directive is parsed without a context argument here, and no warning may
    // appear.
    location("foo bar;");
    EXPECT_FALSE(cap.has(Level::Warn, "unsupported directive ignored"));
}

}  // namespace
}  // namespace kirvo::config
