/*
 * Checks which FastCGI parameters a set of request facts turns into. The tests start from the
 * inputs of base(), change the fields they are about, and read the resulting map by parameter
 * name. Two steps make that map: derive_cgi_values works out the dependent values, and
 * build_cgi_params combines them with the inputs, so the derivation has to run first. The port
 * rules are mostly checked on cgi_server_port alone, and the last test requires the directly
 * written records to match those encoded from the map.
 */
#include <gtest/gtest.h>

#include "php_fpm/cgi_params.hpp"
#include "php_fpm/records.hpp"

namespace kirvo::php_fpm {
namespace {

struct Built {
    CgiDerived derived;
    router::VarMap params;
};

Built build(const CgiInputs& in) {
    CgiDerived d = derive_cgi_values(in);
    router::VarMap p = build_cgi_params(in, d);
    // The derived values may be moved only here, after build_cgi_params has read them.
    return Built{std::move(d), std::move(p)};
}

// A plain GET with no query, prefix, split result or headers. What is not set here keeps the
// defaults of CgiInputs, which FixedValuesAndDefaults pins, so a changed value here shifts
// expectations in several tests.
CgiInputs base() {
    CgiInputs in;
    in.method = "GET";
    in.target = "/index.php";
    in.request_path = "/index.php";
    in.script_file = "/var/www/index.php";
    in.script_name = "index.php";
    in.document_root = "/var/www";
    in.host = "example.test";
    return in;
}

// A missing name reads as a marker, so a parameter that is absent can be told from one that is
// present but empty: HTTPS is the first on a plain connection, HTTP_PROXY the second.
std::string get(const router::VarMap& p, std::string_view name) {
    const std::string* v = p.find(name);
    return v ? *v : std::string("<absent>");
}

TEST(CgiParams, ScriptNameAndPathInfo) {
    struct Case {
        std::string request_path;
        std::string script_name;
        std::optional<std::string> prefix;
        std::optional<std::string> split;
        std::string want_script_name;
        std::optional<std::string> want_path_info;
        std::string want_php_self;
    };
    // In the first row the prefix "/app" and "index.php" join to "/app/index.php"; what is left of
    // the path, "/extra", is the path info, and PHP_SELF is both together. Extra slashes at the
    // join collapse to one, as with "/app//". "/index.phpx" begins with the script name too, but
    // the remaining "x" does not start with a slash, so it gives no path info.
    const Case cases[] = {
        {"/app/index.php/extra", "index.php", "/app", {}, "/app/index.php", "/extra", "/app/index.php/extra"},
        {"/app/index.php", "index.php", "/app//", {}, "/app/index.php", {}, "/app/index.php"},
        {"/index.php", "index.php", {}, {}, "/index.php", {}, "/index.php"},
        {"/index.phpx", "index.php", {}, {}, "/index.php", {}, "/index.php"},
        {"/x.php", "/x.php", "/", {}, "/x.php", {}, "/x.php"},
        {"/index.php/foo/bar", "index.php", {}, "/foo/bar", "/index.php", "/foo/bar", "/index.php/foo/bar"},
        // A split result wins even where the path would derive none.
        {"/other", "index.php", {}, "/p", "/index.php", "/p", "/index.php/p"},
    };
    for (const Case& c : cases) {
        CgiInputs in = base();
        in.request_path = c.request_path;
        in.script_name = c.script_name;
        if (c.prefix) in.location_prefix = *c.prefix;
        if (c.split) in.split_path_info = *c.split;
        Built b = build(in);
        EXPECT_EQ(get(b.params, "SCRIPT_NAME"), c.want_script_name) << c.request_path;
        // The fallback is the same marker that get() returns, so a row without path info demands
        // that the parameter be absent, not empty.
        EXPECT_EQ(get(b.params, "PATH_INFO"), c.want_path_info.value_or("<absent>")) << c.request_path;
        EXPECT_EQ(get(b.params, "PHP_SELF"), c.want_php_self) << c.request_path;
    }
}

TEST(CgiParams, PathTranslatedJoinsRootAndPathInfo) {
    // With or without the trailing slash, the join with "/foo" must give exactly one slash, while
    // DOCUMENT_ROOT keeps the spelling it was given.
    for (std::string root : {"/var/www", "/var/www/"}) {
        CgiInputs in = base();
        in.document_root = root;
        in.split_path_info = "/foo";
        Built b = build(in);
        EXPECT_EQ(get(b.params, "PATH_TRANSLATED"), "/var/www/foo");
        EXPECT_EQ(get(b.params, "DOCUMENT_ROOT"), root);
    }
    // Without path info there is nothing to translate, so the parameter is left out instead of
    // naming the bare root.
    EXPECT_EQ(get(build(base()).params, "PATH_TRANSLATED"), "<absent>");
}

TEST(CgiParams, QueryOverrideAndRequestUri) {
    struct Case {
        std::string query;
        // No value and an empty value differ: the first keeps the request's own query, the second
        // replaces "a=1" with nothing, which also removes the "?" from the URI.
        std::optional<std::string> override_query;
        std::string want_query;
        std::string want_uri;
    };
    // The first element has to name Case, because the type of the list cannot be deduced from bare
    // braces.
    for (const Case& c : {Case{"a=1", {}, "a=1", "/index.php?a=1"}, {"", {}, "", "/index.php"},
                          {"a=1", "id=7", "id=7", "/index.php?id=7"}, {"a=1", "", "", "/index.php"}}) {
        CgiInputs in = base();
        in.query = c.query;
        if (c.override_query) in.query_override = *c.override_query;
        Built b = build(in);
        EXPECT_EQ(get(b.params, "QUERY_STRING"), c.want_query);
        // The target in base() has no query, so the URI is put together from the path and the
        // query in effect: an override of "id=7" gives "/index.php?id=7".
        EXPECT_EQ(get(b.params, "REQUEST_URI"), c.want_uri);
    }
}

TEST(CgiParams, FixedValuesAndDefaults) {
    CgiInputs in = base();
    // This is 1700000000 seconds and 5 milliseconds. The fraction must be padded to three digits,
    // ".005"; written as ".5" it would mean half a second.
    in.now_ms = 1700000000005;
    in.content_length = 12;
    in.content_type = "text/plain";
    Built b = build(in);
    const std::pair<std::string, std::string> want[] = {
        {"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
        {"SCRIPT_FILENAME", "/var/www/index.php"}, {"DOCUMENT_URI", "/index.php"},
        {"SERVER_PROTOCOL", "HTTP/1.1"}, {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "0"}, {"SERVER_NAME", "example.test"},
        {"SERVER_PORT", "80"}, {"SERVER_SOFTWARE", "kirvo/2.1.3"},
        {"REQUEST_SCHEME", "http"}, {"CONTENT_TYPE", "text/plain"},
        {"CONTENT_LENGTH", "12"}, {"REMOTE_USER", ""},
        {"SERVER_ADDR", "0.0.0.0"}, {"REDIRECT_STATUS", "200"},
        {"HTTP_HOST", "example.test"}, {"HTTP_PROXY", ""},
        {"REQUEST_TIME", "1700000000"}, {"REQUEST_TIME_FLOAT", "1700000000.005"},
        {"HTTPS", "<absent>"},
    };
    for (const auto& [name, value] : want) EXPECT_EQ(get(b.params, name), value) << name;
}

TEST(CgiParams, ConnectionFactsAndTls) {
    CgiInputs in = base();
    in.tls = true;
    in.client_addr = "192.0.2.7";
    in.client_port = 50123;
    in.local_addr = core::IpAddr::parse("::1");
    in.version = core::HttpVersion::Http2;
    Built b = build(in);
    EXPECT_EQ(get(b.params, "HTTPS"), "on");
    EXPECT_EQ(get(b.params, "REQUEST_SCHEME"), "https");
    // No port is given anywhere in these inputs, so 443 follows from tls alone; the same inputs
    // without TLS give 80.
    EXPECT_EQ(get(b.params, "SERVER_PORT"), "443");
    EXPECT_EQ(get(b.params, "REMOTE_ADDR"), "192.0.2.7");
    EXPECT_EQ(get(b.params, "REMOTE_PORT"), "50123");
    EXPECT_EQ(get(b.params, "SERVER_ADDR"), "::1");
    EXPECT_EQ(get(b.params, "SERVER_PROTOCOL"), "HTTP/2.0");
}

TEST(CgiParams, ServerPortIsThePortTheRequestArrivedOn) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> arrival;
        const char* target;
        std::optional<std::string_view> authority;
        bool tls;
        std::uint16_t want;
    };
    // The rows fix an order of sources: the arrival port, then a port written in the authority or
    // the absolute URI, then 443 with TLS or 80 without. An arrival port of 0 is skipped like a
    // missing one, so the last row ends at 443.
    const Case cases[] = {
        {"listener port, origin form", 18080, "/x", std::nullopt, false, 18080},
        {"listener port over TLS", 8443, "/x", std::nullopt, true, 8443},
        {"listener port wins over the authority", 18080, "/x", "example.test:9999", false, 18080},
        {"listener port wins over an absolute URI", 18080, "http://example.test:9999/x", std::nullopt, false, 18080},
        {"no arrival port: the authority's", std::nullopt, "/x", "example.test:8443", true, 8443},
        {"no arrival port, authority without port", std::nullopt, "/x", "example.test", false, 80},
        {"no arrival port, TLS", std::nullopt, "/x", std::nullopt, true, 443},
        {"no arrival port: the absolute URI's", std::nullopt, "http://example.test:8080/x", std::nullopt, false, 8080},
        {"port 0 counts as unknown", 0, "/x", std::nullopt, true, 443},
    };
    for (const Case& c : cases) EXPECT_EQ(cgi_server_port(c.arrival, c.target, c.authority, c.tls), c.want) << c.name;

    // The rows above call the function alone; this shows that server_port in the inputs reaches
    // the finished parameter.
    CgiInputs in = base();
    in.server_port = 18080;
    EXPECT_EQ(get(build(in).params, "SERVER_PORT"), "18080");
}

TEST(CgiParams, RequestHeaders) {
    core::HeaderMap h;
    h.append("x-forwarded-for", "1.1.1.1");
    h.append("x-forwarded-for", "2.2.2.2");
    h.append("cookie", "a=1");
    // The byte 0x80 makes only this value unusable; the cookies before and after it are still
    // joined.
    h.append("cookie", "bad=\x80");
    h.append("cookie", "b=2");
    h.append("proxy", "http://evil.example");
    // Length and type get no HTTP_ form. Their parameters, CONTENT_LENGTH and CONTENT_TYPE, are
    // filled from fields of the inputs in FixedValuesAndDefaults.
    h.append("content-length", "3");
    h.append("content-type", "text/plain");
    h.append("host", "other.test");
    // These bytes are valid UTF-8, yet the header is left out, so the test for usable values is
    // stricter than valid text.
    h.append("x-high", "caf\xc3\xa9");
    h.append("x_forwarded_for", "6.6.6.6");
    h.append("user-agent", "curl/8");
    h.append("authorization", "Basic eDp5");
    CgiInputs in = base();
    // The inputs hold a pointer, so the header map has to outlive the build.
    in.headers = &h;
    Built b = build(in);
    EXPECT_EQ(get(b.params, "HTTP_X_FORWARDED_FOR"), "2.2.2.2");
    EXPECT_EQ(get(b.params, "HTTP_COOKIE"), "a=1; b=2");
    EXPECT_EQ(get(b.params, "HTTP_PROXY"), "");
    EXPECT_EQ(get(b.params, "HTTP_CONTENT_LENGTH"), "<absent>");
    EXPECT_EQ(get(b.params, "HTTP_CONTENT_TYPE"), "<absent>");
    EXPECT_EQ(get(b.params, "HTTP_HOST"), "other.test");  // the Host header as sent
    EXPECT_EQ(get(b.params, "SERVER_NAME"), "example.test");
    EXPECT_EQ(get(b.params, "HTTP_X_HIGH"), "<absent>");
    EXPECT_EQ(get(b.params, "HTTP_USER_AGENT"), "curl/8");
    EXPECT_EQ(get(b.params, "HTTP_AUTHORIZATION"), "Basic eDp5");
    EXPECT_EQ(get(b.params, "REDIRECT_HTTP_AUTHORIZATION"), "Basic eDp5");
}

// Applications build their absolute URLs from HTTP_HOST: it keeps the port the client wrote.
TEST(CgiParams, HttpHostIsWhatTheClientWrote) {
    struct Case {
        const char* name;
        std::optional<std::string> host_header;
        std::optional<std::string_view> authority;
        std::string want;
    };
    // The Host header comes first, then the authority, then the host of the inputs. Blanks around
    // the value are trimmed but its letter case stays, and a value with the byte 0x80 counts as no
    // header at all.
    const Case cases[] = {
        {"Host header with a port", "wp.test:18080", std::nullopt, "wp.test:18080"},
        {"Host header with blanks around it", " Wp.Test:18080 ", std::nullopt, "Wp.Test:18080"},
        {"Host header wins over the authority", "wp.test:18080", "wp.test:9999", "wp.test:18080"},
        {"HTTP/2 authority without a Host header", std::nullopt, "wp.test:8443", "wp.test:8443"},
        {"neither: the request host", std::nullopt, std::nullopt, "example.test"},
        {"a Host header that is not text", "wp.test\x80", std::nullopt, "example.test"},
    };
    for (const Case& c : cases) {
        core::HeaderMap h;
        if (c.host_header) h.append("host", *c.host_header);
        CgiInputs in = base();
        in.headers = &h;
        in.authority = c.authority;
        EXPECT_EQ(get(build(in).params, "HTTP_HOST"), c.want) << c.name;
    }
}

// When no cookie value is usable the parameter is absent, not an empty string.
TEST(CgiParams, NoUsableCookieSetsNoCookieParameter) {
    core::HeaderMap h;
    h.append("cookie", "bad=\x80");
    CgiInputs in = base();
    in.headers = &h;
    EXPECT_EQ(get(build(in).params, "HTTP_COOKIE"), "<absent>");
}

TEST(CgiParams, OperatorPairsWinParamOverEnv) {
    // Later sources replace earlier ones: built-in values, then env, then param. WHERE expands to
    // "/var/www" followed by "/index.php", so $fastcgi_script_name brings its own leading slash
    // although script_name is set without one.
    TemplatePairs env{{"APP_ENV", "prod"}, {"SAME", "from-env"}, {"WHERE", "$document_root$fastcgi_script_name"}};
    // Param pairs may replace built-in values too, including the HTTP_PROXY that is otherwise
    // empty. In Q the bars are plain text between three expansions, and $request_uri includes the
    // query.
    TemplatePairs param{{"SAME", "from-param"}, {"SCRIPT_FILENAME", "/override$uri"}, {"HTTP_PROXY", "x"},
                        {"Q", "$query_string|$request_uri|$path_info"}};
    CgiInputs in = base();
    in.query = "a=1";
    in.split_path_info = "/pi";
    in.fastcgi_env = &env;
    in.fastcgi_param = &param;
    Built b = build(in);
    EXPECT_EQ(get(b.params, "APP_ENV"), "prod");
    EXPECT_EQ(get(b.params, "SAME"), "from-param");
    EXPECT_EQ(get(b.params, "WHERE"), "/var/www/index.php");
    EXPECT_EQ(get(b.params, "SCRIPT_FILENAME"), "/override/index.php");
    EXPECT_EQ(get(b.params, "HTTP_PROXY"), "x");
    EXPECT_EQ(get(b.params, "Q"), "a=1|/index.php?a=1|/pi");
}

TEST(CgiParams, RecordsWrittenAsTheyComeEqualThoseOfTheMap) {
    // Written straight from the inputs where no name can come twice, through the map where one
    // can: the bytes on the wire are the same either way.
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Headers headers;
        bool templates = false;
        bool tls = false;
    };
    Headers many;
    // The names all differ, so this case is about the number of headers and not about duplicates.
    for (int i = 0; i < 20; ++i) many.emplace_back("x-h" + std::to_string(i), "v");
    // Names collide once turned into parameters: "x-a" and "X-A" both become HTTP_X_A. The
    // 70000-byte value is more than one record can carry, since its content length has 16 bits and
    // ends at 65535.
    const Case cases[] = {
        {"none", {}},
        {"usual", {{"host", "example.test"}, {"user-agent", "ua"}, {"accept", "*/*"}}},
        {"authorization and cookies",
         {{"authorization", "Basic x"}, {"cookie", "a=1"}, {"x-a", "1"}, {"cookie", "b=2"}}},
        {"a name twice", {{"accept", "a"}, {"x-a", "1"}, {"accept", "b"}}},
        {"a name twice in other case", {{"x-a", "1"}, {"X-A", "2"}}},
        {"authorization twice", {{"authorization", "Basic x"}, {"authorization", "Basic y"}}},
        {"invisible first authorization", {{"authorization", "bad\x01"}, {"authorization", "Basic y"}}},
        {"more than are compared pairwise", many},
        {"templates", {{"accept", "a"}}, true},
        {"tls", {{"accept", "a"}}, false, true},
        {"a pair over a record", {{"x-big", std::string(70000, 'v')}}},
    };
    const TemplatePairs env{{"APP_ENV", "prod"}};
    // This is the parameter the accept header also produces, so the templates case sets one name
    // from two sources.
    const TemplatePairs param{{"HTTP_ACCEPT", "$request_uri"}};
    for (const Case& c : cases) {
        core::HeaderMap h;
        for (const auto& [name, value] : c.headers) h.append(name, value);
        CgiInputs in = base();
        in.headers = &h;
        in.tls = c.tls;
        // Adds PATH_INFO and PATH_TRANSLATED to every case, so parameters that may be absent are
        // compared as well.
        in.split_path_info = "/pi";
        in.now_ms = 1700000000123;
        if (c.templates) {
            in.fastcgi_env = &env;
            in.fastcgi_param = &param;
        }
        const CgiDerived d = derive_cgi_values(in);
        const router::VarMap map = build_cgi_params(in, d);
        const auto through_map = params_records_of(std::span(map.begin(), map.end()));
        const auto direct = cgi_params_records(in, d);
        // This has to stop the test on a mismatch: the lines below look at one result's state and
        // then read both.
        ASSERT_EQ(direct.ok(), through_map.ok()) << c.what;
        // Equal bytes mean equal order of the parameters too, not just equal names and values.
        if (direct.ok()) EXPECT_EQ(*direct, *through_map) << c.what;
        else EXPECT_EQ(direct.error().text(), through_map.error().text()) << c.what;
    }
}

}  // namespace
}  // namespace kirvo::php_fpm
