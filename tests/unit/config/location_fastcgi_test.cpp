// Location block: FastCGI and the FastCGI response cache.

#include <gtest/gtest.h>

#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using testing::location;

// Checks how FastCGI directives in a location block end up in the route record. Each test passes
// directive text to location() and inspects the RouteConfig it returns. Simple settings are
// members of the route itself, while buffer sizes and response cache settings live in optional
// sub-records that stay absent until a directive gives them something usable. Several inputs
// repeat a directive, to show whether the later line adds to the earlier one, replaces it or is
// skipped.
TEST(LocationFastcgi, Defaults) {
    RouteConfig r = location("");
    EXPECT_FALSE(r.fastcgi_pass);
    EXPECT_FALSE(r.php_fpm);
    EXPECT_FALSE(r.fastcgi_index);
    EXPECT_FALSE(r.fastcgi_split_path_info);
    EXPECT_TRUE(r.fastcgi_param.empty());
    EXPECT_TRUE(r.fastcgi_env.empty());
    EXPECT_TRUE(r.fastcgi_ignore_headers.empty());
    EXPECT_FALSE(r.fastcgi_next_upstream_tries);
    EXPECT_FALSE(r.fastcgi_read_timeout);
    EXPECT_FALSE(r.fastcgi_keep_conn);
    EXPECT_FALSE(r.fastcgi_cache_config);
}

TEST(LocationFastcgi, Values) {
    RouteConfig r = location(
        "fastcgi_pass unix:/run/php/fpm.sock;\nfastcgi_pass 127.0.0.1:9000 backup;\nfastcgi_index index.php;\n"
        "fastcgi_split_path_info ^(.+\\.php)(/.+)$;\nfastcgi_env APP_ENV=prod;\nfastcgi_env A B;\n"
        "fastcgi_pass_header X-Accel-Redirect extra;\nfastcgi_hide_header X-Powered-By;\n"
        "fastcgi_next_upstream error;\nfastcgi_next_upstream timeout invalid_header;\nfastcgi_next_upstream_tries 2;\n"
        "fastcgi_connect_timeout 2s;\nfastcgi_send_timeout 1m;\nfastcgi_read_timeout 300;\n"
        "fastcgi_next_upstream_timeout 5;\nfastcgi_request_buffering off;\nfastcgi_buffering on;\n"
        "fastcgi_intercept_errors yes;\nfastcgi_keep_conn 1;\nfastcgi_catch_stderr false;\nfastcgi_keep_conn x;");
    // Each line adds one entry, with its arguments joined by a space, so "backup" stays attached
    // to its address.
    EXPECT_EQ(r.fastcgi_pass, (std::vector<std::string>{"unix:/run/php/fpm.sock", "127.0.0.1:9000 backup"}));
    EXPECT_EQ(r.fastcgi_index, "index.php");
    EXPECT_EQ(r.fastcgi_split_path_info, "^(.+\\.php)(/.+)$");
    // Name and value may come as one argument with an equals sign or as two arguments; both forms
    // give the same kind of pair.
    EXPECT_EQ(r.fastcgi_env, (std::vector<std::pair<std::string, std::string>>{{"APP_ENV", "prod"}, {"A", "B"}}));
    // Only the first argument of the line is taken, so "extra" is dropped.
    EXPECT_EQ(r.fastcgi_pass_header, (std::vector<std::string>{"X-Accel-Redirect"}));
    EXPECT_EQ(r.fastcgi_hide_header, (std::vector<std::string>{"X-Powered-By"}));
    // A later line replaces the whole list, which is why "error" is gone.
    EXPECT_EQ(r.fastcgi_next_upstream, (std::vector<std::string>{"timeout", "invalid_header"}));
    EXPECT_EQ(r.fastcgi_next_upstream_tries, 2u);
    EXPECT_EQ(r.fastcgi_connect_timeout, 2u);
    EXPECT_EQ(r.fastcgi_send_timeout, 60u);
    // Times are held in seconds: a bare 300 is already in seconds, and 1m above becomes 60.
    EXPECT_EQ(r.fastcgi_read_timeout, 300u);
    EXPECT_EQ(r.fastcgi_next_upstream_timeout, 5u);
    // Comparing with false, rather than using EXPECT_FALSE, tells a value that was set to off from
    // one that was never set.
    EXPECT_EQ(r.fastcgi_request_buffering, false);
    EXPECT_EQ(r.fastcgi_buffering, true);
    EXPECT_EQ(r.fastcgi_intercept_errors, true);
    // The input sets this to 1 and later to "x"; the unusable word leaves the earlier value in
    // place.
    EXPECT_EQ(r.fastcgi_keep_conn, true);
    EXPECT_EQ(r.fastcgi_catch_stderr, false);
    EXPECT_FALSE(r.fastcgi_cache_config);
}

TEST(LocationFastcgi, Params) {
    // The doubled backslash in this source puts a backslash and an n into the configuration text,
    // not a line break.
    RouteConfig r = location(
        "fastcgi_param PHP_VALUE \"upload_max_filesize=8M \\n post_max_size=8M\";\n"
        "fastcgi_param PHP_FLAG \"a \\n b\";\nfastcgi_param PHP_ADMIN_VALUE x\\ny;\n"
        "fastcgi_param HTTPS;\nfastcgi_param SCRIPT_FILENAME $document_root $fastcgi_script_name;\n"
        "fastcgi_param HTTPS on;");
    // Only PHP_VALUE and PHP_ADMIN_VALUE have that pair turned into a real line break; PHP_FLAG
    // keeps both characters. A parameter without a value is stored with an empty one, and further
    // arguments are joined by a space. HTTPS appears twice because entries are kept in order and
    // never merged by name.
    EXPECT_EQ(r.fastcgi_param, (std::vector<std::pair<std::string, std::string>>{
                                   {"PHP_VALUE", "upload_max_filesize=8M \n post_max_size=8M"},
                                   {"PHP_FLAG", "a \\n b"},
                                   {"PHP_ADMIN_VALUE", "x\ny"},
                                   {"HTTPS", ""},
                                   {"SCRIPT_FILENAME", "$document_root $fastcgi_script_name"},
                                   {"HTTPS", "on"}}));
}

TEST(LocationFastcgi, Buffers) {
    RouteConfig r = location(
        "fastcgi_buffers 16 8k;\nfastcgi_buffer_size 32k;\nfastcgi_busy_buffers_size 64k;\n"
        "fastcgi_temp_file_write_size 1m;\nfastcgi_max_temp_file_size 1g;\nfastcgi_buffers 16;");
    ASSERT_TRUE(r.buffers);
    BufferConfig expected;
    // 8k is 8 * 1024 = 8192. The last input line gives a count without a size, so it is skipped
    // and this pair remains.
    expected.fastcgi_buffers = BufferCountSize{16, 8192};
    expected.fastcgi_buffer_size = 32768;
    expected.fastcgi_busy_buffers_size = 65536;
    expected.fastcgi_temp_file_write_size = 1048576;
    expected.fastcgi_max_temp_file_size = 1073741824;
    // Comparing the whole record also shows that no other buffer setting was touched.
    EXPECT_EQ(*r.buffers, expected);
    // The only directive has an unusable size, so the record must not be created at all.
    EXPECT_FALSE(location("fastcgi_buffers 16 lots;").buffers);
}

TEST(LocationFastcgi, CacheLifetimes) {
    using V = FastcgiCacheValidity;
    // The last argument is the lifetime and those before it are status codes. Without codes the
    // entry covers 200, 301 and 302; "any" leaves the list empty and sets the flag instead.
    // Unusable codes are dropped one by one, so "200 +404 x 70000 1h" keeps 200 and 404, and if
    // none is left the three default codes apply. Repeated lines add entries in order.
    const std::vector<std::pair<std::string, std::vector<V>>> cases = {
        {"fastcgi_cache_valid 10m;", {V{{200, 301, 302}, 600, false}}},
        {"fastcgi_cache_valid 404 1m;", {V{{404}, 60, false}}},
        {"fastcgi_cache_valid any 5s;", {V{{}, 5, true}}},
        {"fastcgi_cache_valid 200 +404 x 70000 1h;", {V{{200, 404}, 3600, false}}},
        {"fastcgi_cache_valid x 1h;", {V{{200, 301, 302}, 3600, false}}},
        {"fastcgi_cache_valid 200 1m;\nfastcgi_cache_valid any 1s;", {V{{200}, 60, false}, V{{}, 1, true}}},
    };
    for (const auto& [lines, validity] : cases) {
        SCOPED_TRACE(lines);
        RouteConfig r = location(lines);
        ASSERT_TRUE(r.fastcgi_cache_config);
        EXPECT_EQ(r.fastcgi_cache_config->fastcgi_cache_valid, validity);
        // A lifetime alone is enough to switch the cache on.
        EXPECT_TRUE(r.fastcgi_cache_config->fastcgi_cache);
    }
    // Without a readable lifetime the line is skipped and creates no cache record.
    EXPECT_FALSE(location("fastcgi_cache_valid 404 later;").fastcgi_cache_config);
}

TEST(LocationFastcgi, CacheRecord) {
    FastcgiCacheConfig defaults;
    EXPECT_EQ(defaults.fastcgi_cache_min_uses, 1u);
    EXPECT_TRUE(defaults.fastcgi_cache);
    EXPECT_FALSE(defaults.fastcgi_cache_lock);
    EXPECT_FALSE(defaults.fastcgi_cache_background_update);
    EXPECT_FALSE(defaults.fastcgi_cache_revalidate);
    EXPECT_FALSE(defaults.fastcgi_cache_key);

    EXPECT_EQ(location("fastcgi_cache off;").fastcgi_cache_config->fastcgi_cache, false);
    // Any zone name switches the cache back on, so the later line wins over "off".
    EXPECT_EQ(location("fastcgi_cache off;\nfastcgi_cache phpzone;").fastcgi_cache_config->fastcgi_cache, true);
    EXPECT_EQ(location("fastcgi_cache;").fastcgi_cache_config, defaults);
    // Zero is raised to 1, whereas the negative number below does not parse and creates no record.
    EXPECT_EQ(location("fastcgi_cache_min_uses 0;").fastcgi_cache_config->fastcgi_cache_min_uses, 1u);
    EXPECT_EQ(location("fastcgi_cache_min_uses 3;").fastcgi_cache_config->fastcgi_cache_min_uses, 3u);
    EXPECT_FALSE(location("fastcgi_cache_min_uses -3;").fastcgi_cache_config);

    RouteConfig r = location(
        "fastcgi_cache_bypass $a;\nfastcgi_no_cache $b $c;\nfastcgi_cache_use_stale updating;\n"
        "fastcgi_cache_methods GET HEAD;\nfastcgi_cache_key $scheme $host $request_uri;\n"
        "fastcgi_cache_lock on;\nfastcgi_cache_background_update yes;\nfastcgi_cache_revalidate on;");
    ASSERT_TRUE(r.fastcgi_cache_config);
    const FastcgiCacheConfig& c = *r.fastcgi_cache_config;
    EXPECT_EQ(c.fastcgi_cache_bypass, (std::vector<std::string>{"$a"}));
    EXPECT_EQ(c.fastcgi_no_cache, (std::vector<std::string>{"$b", "$c"}));
    EXPECT_EQ(c.fastcgi_cache_use_stale, (std::vector<std::string>{"updating"}));
    EXPECT_EQ(c.fastcgi_cache_methods, (std::vector<std::string>{"GET", "HEAD"}));
    // The key joins its arguments into one string, while the bypass and no-cache conditions above
    // stay separate entries.
    EXPECT_EQ(c.fastcgi_cache_key, "$scheme $host $request_uri");
    EXPECT_TRUE(c.fastcgi_cache_lock);
    EXPECT_TRUE(c.fastcgi_cache_background_update);
    EXPECT_EQ(c.fastcgi_cache_revalidate, true);
    EXPECT_TRUE(c.fastcgi_cache);
}

// One directive feeds two lists, on the route and in its cache record, and they must stay equal.
// Repeated lines add to both, unlike fastcgi_next_upstream, where the last line wins.
TEST(LocationFastcgi, IgnoreHeadersFillsBothListsAndCreatesTheCache) {
    RouteConfig r = location("fastcgi_ignore_headers Set-Cookie;\nfastcgi_ignore_headers Expires Vary;");
    const std::vector<std::string> expected{"Set-Cookie", "Expires", "Vary"};
    EXPECT_EQ(r.fastcgi_ignore_headers, expected);
    ASSERT_TRUE(r.fastcgi_cache_config);
    EXPECT_EQ(r.fastcgi_cache_config->fastcgi_ignore_headers, expected);
    EXPECT_TRUE(r.fastcgi_cache_config->fastcgi_cache);
}

}  // namespace
}  // namespace kirvo::config
