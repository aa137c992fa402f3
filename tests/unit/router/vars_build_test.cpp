/*
 * Builds router variables from made-up requests and compares them with expected text, then
 * exercises the map that holds them. A build test takes base_inputs(), changes a few fields, calls
 * build_variables and reads the result through var(), mostly by way of check(). Absent and empty
 * are different results here, so expectations are optionals and nullopt demands that the name be
 * missing. Header maps are passed by address, so a test fills one first and keeps it alive until
 * the build returns. The table-driven tests make fresh inputs for each case, so nothing carries
 * over between cases.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/headers.hpp"
#include "router/vars.hpp"

using kirvo::core::HeaderMap;
using namespace kirvo::router;

namespace {

// The request every case starts from; cases change what they need.
VariableInputs base_inputs() {
    // Client address, ports, connection numbers, TLS fields and upstream address are left unset on
    // purpose: OptionalInputsAbsent relies on that to see their variables missing.
    VariableInputs in;
    in.host = "example.com";
    // Differs from host in case and port, so a build that mixed up "host" and "http_host" would
    // fail the comparison.
    in.http_host = "Example.com:8080";
    in.request_uri = "/";
    in.scheme = "https";
    in.method = "GET";
    in.server_name = "example.com";
    in.pid = 4242;
    return in;
}

// Turns the null pointer of a missing name into nullopt, which keeps it apart from a variable set
// to "". The value is copied, so the result stays valid when the map is a temporary, as in
// ForwardedForChain.
std::optional<std::string> var(const VarMap& m, std::string_view name) {
    const std::string* v = m.find(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The name is a std::string rather than a C string because one query case expects a name that
// contains a NUL byte.
struct Expect {
    std::string name;
    std::optional<std::string> value;  // nothing: the variable must be absent
};

// Looks at the listed names and no others: an unexpected extra variable passes unnoticed. A test
// that cares about extras has to count them itself, as QueryArguments does.
void check(const VarMap& m, const std::vector<Expect>& expects) {
    for (const auto& e : expects) {
        // The comparison sits in a shared helper, so without the trace a failure would not say
        // which variable it was about.
        SCOPED_TRACE(e.name);
        EXPECT_EQ(var(m, e.name), e.value);
    }
}

}  // namespace

// Sets nearly all inputs at once, each to a distinct text where possible, so that a value landing
// under the wrong name shows.
TEST(VarsBuild, FixedVariables) {
    VariableInputs in = base_inputs();
    // Holds an escape and a query: request_uri keeps the whole text, uri stops before the "?", and
    // args starts after it.
    in.request_uri = "/a/b%20c?x=1";
    in.client_ip = "192.0.2.7";
    in.remote_port = 51000;
    in.server_port = 443;
    // Zero counts as a set value and must come out as "0"; the next test leaves the id unset and
    // expects no "connection" at all.
    in.connection_id = 0;
    in.connection_requests = 17;
    in.ssl_protocol = "TLSv1.3";
    in.ssl_cipher = "TLS_AES_128_GCM_SHA256";
    in.ssl_server_name = "example.com";
    in.upstream_addr = "10.0.0.5:8080";
    VarMap m = build_variables(in);
    // With no headers given, the forwarded-for variable is just the client address, so one input
    // shows up under four names.
    check(m, {
                 {"host", "example.com"},
                 {"http_host", "Example.com:8080"},
                 {"request_uri", "/a/b%20c?x=1"},
                 {"scheme", "https"},
                 {"request_method", "GET"},
                 {"uri", "/a/b%20c"},  // raw: neither decoded nor normalised
                 {"args", "x=1"},
                 {"query_string", "x=1"},
                 {"arg_x", "1"},
                 {"server_name", "example.com"},
                 {"server_port", "443"},
                 {"remote_port", "51000"},
                 {"connection", "0"},
                 {"connection_requests", "17"},
                 {"pid", "4242"},
                 {"ssl_protocol", "TLSv1.3"},
                 {"ssl_cipher", "TLS_AES_128_GCM_SHA256"},
                 {"ssl_server_name", "example.com"},
                 {"remoteaddr", "192.0.2.7"},
                 {"remote_addr", "192.0.2.7"},
                 {"binary_remote_addr", "192.0.2.7"},
                 {"proxy_add_x_forwarded_for", "192.0.2.7"},
                 {"upstream_addr", "10.0.0.5:8080"},
             });
}

// Unset inputs give no variable, and neither do an empty http_host or server_name. The plain host
// is the exception and stays as an empty variable.
TEST(VarsBuild, OptionalInputsAbsent) {
    VariableInputs in = base_inputs();
    in.host = "";
    in.http_host = "";
    in.server_name = "";
    VarMap m = build_variables(in);
    check(m, {
                 {"host", ""},  // always present, even empty
                 {"http_host", std::nullopt},
                 {"server_name", std::nullopt},
                 {"server_port", std::nullopt},
                 {"remote_port", std::nullopt},
                 {"connection", std::nullopt},
                 {"connection_requests", std::nullopt},
                 {"ssl_protocol", std::nullopt},
                 {"remote_addr", std::nullopt},
                 {"binary_remote_addr", std::nullopt},
                 {"proxy_add_x_forwarded_for", std::nullopt},
                 {"upstream_addr", std::nullopt},
                 {"pid", "4242"},
             });
    // An empty client address is still given.
    in.client_ip = "";
    // Same inputs, but the address is now set to an empty text. remote_addr therefore exists and
    // is empty, while the forwarded-for chain has neither a header nor an address to show and
    // stays absent.
    m = build_variables(in);
    check(m, {{"remote_addr", ""}, {"remoteaddr", ""}, {"proxy_add_x_forwarded_for", std::nullopt}});
}

// Covers how the query is cut into arg_ variables: pieces end at "&", the name ends at the first
// "=", and decoding follows the cutting. That order is why "%3D=x" gives the name "=" with the
// value "x".
TEST(VarsBuild, QueryArguments) {
    struct Case {
        std::string uri;
        std::vector<Expect> expects;
        // Number of arg_ variables in the whole map, which catches any that the expectations do
        // not list.
        std::size_t arg_count;
    };
    // Traced for "/p?x-y=1&=2&&z": the pieces are "x-y=1", "=2", an empty one and "z". The two
    // without a name are dropped, the dash becomes an underscore and "z" gets an empty value, so
    // two variables remain. A repeated name counts once and keeps its last value.
    const std::vector<Case> cases = {
        {"/a?b=1&b=2", {{"uri", "/a"}, {"args", "b=1&b=2"}, {"query_string", "b=1&b=2"}, {"arg_b", "2"}}, 1},
        {"/a", {{"args", ""}, {"query_string", ""}}, 0},
        {"/a?", {{"uri", "/a"}, {"args", ""}}, 0},
        {"/p?x-y=1&=2&&z", {{"arg_x_y", "1"}, {"arg_z", ""}, {"arg_", std::nullopt}}, 2},
        {"/p?q=a+b%20c", {{"arg_q", "a b c"}}, 1},
        {"/p?q=%C3%A9", {{"arg_q", "\xC3\xA9"}}, 1},
        {"/p?q=%FF", {{"arg_q", "\xEF\xBF\xBD"}}, 1},
        {"/p?q=100%", {{"arg_q", "100%"}}, 1},
        {"/p?q=%zz", {{"arg_q", "%zz"}}, 1},
        {"/p?Name=V", {{"arg_Name", "V"}, {"arg_name", std::nullopt}}, 1},  // case kept
        {"/p?a%2Db=1", {{"arg_a_b", "1"}}, 1},  // the dash is replaced after decoding
        {"/p?%3D=x&k=a=b", {{"arg_=", "x"}, {"arg_k", "a=b"}}, 2},
        {"/p?+=1", {{"arg_ ", "1"}}, 1},
        {"/p?%00=1", {{std::string("arg_\0", 5), "1"}}, 1},
        {"/p?a=1?b=2", {{"uri", "/p"}, {"args", "a=1?b=2"}, {"arg_a", "1?b=2"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        VariableInputs in = base_inputs();
        in.request_uri = c.uri;
        VarMap m = build_variables(in);
        check(m, c.expects);
        // Walks the whole map instead of looking names up, since a wrongly made name could not be
        // asked for.
        std::size_t args = 0;
        for (const auto& [name, value] : m)
            if (name.starts_with("arg_")) ++args;
        EXPECT_EQ(args, c.arg_count);
    }
}

// The chain is the trimmed first header value, then ", " and one address. A part that is empty or
// missing also takes its separator with it.
TEST(VarsBuild, ForwardedForChain) {
    struct Case {
        std::string name;
        std::vector<std::string> xff;  // header values, in order
        std::optional<std::string> client;
        std::optional<std::string> peer;
        std::optional<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"header and client", {"10.0.0.1"}, "192.0.2.7", std::nullopt, "10.0.0.1, 192.0.2.7"},
        {"client only", {}, "192.0.2.7", std::nullopt, "192.0.2.7"},
        {"neither", {}, std::nullopt, std::nullopt, std::nullopt},
        {"trusted peer appended, not the client", {"203.0.113.9"}, "203.0.113.9", "10.1.1.1",
         "203.0.113.9, 10.1.1.1"},
        {"header trimmed", {"  10.0.0.1 \t"}, "192.0.2.7", std::nullopt, "10.0.0.1, 192.0.2.7"},
        {"header alone", {"10.0.0.1"}, std::nullopt, std::nullopt, "10.0.0.1"},
        {"empty header", {"   "}, "192.0.2.7", std::nullopt, "192.0.2.7"},
        {"only the first value", {"10.0.0.1", "10.0.0.2"}, "192.0.2.7", std::nullopt, "10.0.0.1, 192.0.2.7"},
        {"unreadable header", {"10.0.0.1\x01"}, "192.0.2.7", std::nullopt, "192.0.2.7"},
        {"empty address appends nothing", {"10.0.0.1"}, "", std::nullopt, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap headers;
        for (const auto& v : c.xff) headers.append("X-Forwarded-For", v);
        VariableInputs in = base_inputs();
        in.headers = &headers;
        // Assigned only when the case has a value, because an empty address and an unset one are
        // separate inputs.
        if (c.client) in.client_ip = *c.client;
        if (c.peer) in.proxy_peer_ip = *c.peer;
        EXPECT_EQ(var(build_variables(in), "proxy_add_x_forwarded_for"), c.expect);
    }
}

// A header's name is lower-cased, its dashes become underscores and "http_" goes in front. Of
// repeated headers the last usable value wins, unlike the forwarded-for chain, which takes the
// first.
TEST(VarsBuild, HeaderVariables) {
    HeaderMap headers;
    headers.append("Accept-Language", "de");
    headers.append("X-Custom", "a");
    headers.append("X-Custom", "b");
    headers.append("X-Binary", "caf\xC3\xA9");  // not plain text: skipped
    headers.append("X-Late", "ok");
    headers.append("X-Late", "bad\x7F");  // skipped, the earlier value stays
    headers.append("Host", "raw.example:81");
    VariableInputs in = base_inputs();
    in.headers = &headers;
    VarMap m = build_variables(in);
    check(m, {
                 {"http_accept_language", "de"},
                 {"http_x_custom", "b"},
                 {"http_x_binary", std::nullopt},
                 {"http_x_late", "ok"},
                 {"http_host", "raw.example:81"},  // the Host header replaces the settled text
             });
}

// The two host variables alone come out as the whole build gives them.
TEST(VarsBuild, HostVariablesAloneMatchTheWholeBuild) {
    // The cases hold no expected values: the full build is the reference, and the other tests pin
    // down what it gives.
    struct Case {
        const char* name;
        std::string_view http_host;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const Case cases[] = {
        {"settled text only", "Example.com:8080", {}},
        {"no host text at all", "", {}},
        {"a Host header", "Example.com:8080", {{"Host", "raw.example:81"}}},
        {"a lower-case host header without settled text", "", {{"host", "raw.example"}}},
        {"an invisible Host header", "Example.com:8080", {{"Host", "bad\x7F"}}},
        {"two Host headers, the last invisible", "", {{"Host", "first"}, {"Host", "caf\xC3\xA9"}}},
        {"two Host headers", "a", {{"Host", "first"}, {"X-Other", "x"}, {"host", "second"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The map is passed even when a case has no headers, so these cases cover an empty map and
        // not a missing one.
        HeaderMap headers;
        for (const auto& [n, v] : c.headers) headers.append(n, v);
        VariableInputs in = base_inputs();
        in.http_host = c.http_host;
        in.headers = &headers;
        // Both calls get the same inputs, so any difference comes from the way the pair is
        // computed. Reading through var() means a name absent from one map must be absent from the
        // other too.
        const VarMap whole = build_variables(in);
        const VarMap pair = host_variables(in);
        for (const char* name : {"host", "http_host"}) EXPECT_EQ(var(pair, name), var(whole, name)) << name;
    }
}

// Cookie names keep their case, unlike header names, but their dashes become underscores as well.
TEST(VarsBuild, CookieVariables) {
    struct Case {
        std::vector<std::string> cookies;
        std::vector<Expect> expects;
    };
    // Traced for the first case: the header is cut at ";", blanks around name and value go, "=v"
    // has no name and is dropped, and "flag" without "=" gets an empty value. In the third case
    // the control byte discards the whole second header, so c is missing and a keeps its 1.
    const std::vector<Case> cases = {
        {{"a=1; Session-Id = xyz ; =v; flag"},
         {{"cookie_a", "1"}, {"cookie_Session_Id", "xyz"}, {"cookie_flag", ""}, {"cookie_", std::nullopt}}},
        {{"a=1", "a=2; b=3"}, {{"cookie_a", "2"}, {"cookie_b", "3"}}},
        {{"a=1", "a=\x01; c=4"}, {{"cookie_a", "1"}, {"cookie_c", std::nullopt}}},
        {{"k=v=w;;  ; x"}, {{"cookie_k", "v=w"}, {"cookie_x", ""}}},
    };
    for (const auto& c : cases) {
        // Reads the first cookie string as the label, so each case needs at least one.
        SCOPED_TRACE(c.cookies.front());
        HeaderMap headers;
        for (const auto& v : c.cookies) headers.append("Cookie", v);
        VariableInputs in = base_inputs();
        in.headers = &headers;
        check(build_variables(in), c.expects);
    }
}

// A map looks up the text of one variable and stores the matching entry's value under another
// name.
TEST(VarsBuild, Maps) {
    // In order: the variable to set, the variable to read, the default, and the entries as key and
    // value.
    const MapDefinition lang{"lang", "arg_lang", "other", {{"de", "german"}, {"en", "english"}}};
    struct Case {
        std::string uri;
        std::vector<MapDefinition> maps;
        std::vector<Expect> expects;
    };
    // The lookup text is the source variable, else the default, else empty. The first entry with
    // an equal key gives the result; without one the default is stored, and without a default the
    // target is left alone. So "/?lang=fr" looks up "fr", finds no entry and stores "other".
    const std::vector<Case> cases = {
        {"/?lang=de", {lang}, {{"lang", "german"}}},
        {"/?lang=fr", {lang}, {{"lang", "other"}}},
        {"/", {lang}, {{"lang", "other"}}},
        // Without the source the default is the lookup text: an entry keyed by it wins.
        {"/", {{"lang", "arg_lang", "other", {{"other", "fallback-entry"}}}}, {{"lang", "fallback-entry"}}},
        // No match, no default: nothing inserted, an earlier value stays.
        {"/?lang=fr", {{"lang", "arg_lang", std::nullopt, {{"de", "german"}}}}, {{"lang", std::nullopt}}},
        {"/?lang=fr", {{"scheme", "arg_lang", std::nullopt, {{"de", "german"}}}}, {{"scheme", "https"}}},
        // A map may replace a variable of an earlier step.
        {"/?lang=de", {{"scheme", "arg_lang", std::nullopt, {{"de", "gopher"}}}}, {{"scheme", "gopher"}}},
        // Maps run in order; a later one reads an earlier one's target.
        {"/?lang=de",
         {lang, {"greeting", "lang", std::nullopt, {{"german", "hallo"}}}},
         {{"lang", "german"}, {"greeting", "hallo"}}},
        // First matching entry wins; keys compare exactly.
        {"/?lang=DE", {{"x", "arg_lang", std::nullopt, {{"de", "1"}, {"DE", "2"}, {"DE", "3"}}}}, {{"x", "2"}}},
        // No source, no default: the lookup text is empty.
        {"/", {{"x", "nothing", std::nullopt, {{"", "empty"}}}}, {{"x", "empty"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        VariableInputs in = base_inputs();
        in.request_uri = c.uri;
        in.maps = c.maps;
        check(build_variables(in), c.expects);
    }
}

// Despite its name the variable holds the address as text, for IPv4, IPv6 and an empty address
// alike.
TEST(VarsBuild, BinaryRemoteAddrEqualsRemoteAddr) {
    for (const char* ip : {"192.0.2.7", "2001:db8::1", ""}) {
        SCOPED_TRACE(ip);
        VariableInputs in = base_inputs();
        in.client_ip = ip;
        VarMap m = build_variables(in);
        EXPECT_EQ(var(m, "binary_remote_addr"), var(m, "remote_addr"));
    }
}

// Names are matched whole and by exact case.
TEST(VarsMap, SetReplacesAndLookupIsExact) {
    VarMap m{{"a", "1"}, {"b", "2"}};
    m.set("a", "3");
    // Still two entries: setting "a" again replaced its value and added nothing.
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.value_or_empty("a"), "3");
    // A missing name also reads as "", so this call cannot tell missing from empty; find and
    // contains can.
    EXPECT_EQ(m.value_or_empty("A"), "");
    EXPECT_EQ(m.find("ab"), nullptr);
    EXPECT_TRUE(m.erase("a"));
    EXPECT_FALSE(m.erase("a"));
    EXPECT_FALSE(m.contains("a"));
}

// Past the size where the map switches to its hash index, every operation still behaves like
// the small map: replace in place, exact names, erase, insertion order kept.
TEST(VarsMap, LargeMapsKeepTheSmallMapsBehaviour) {
    // Sizes just below, at and just above the switch, and one far past it. The checks need n to be
    // at least 3, because v1 is erased and the last name is read afterwards.
    for (std::size_t n : {VarMap::INDEX_FROM - 1, VarMap::INDEX_FROM, VarMap::INDEX_FROM + 1, std::size_t{5000}}) {
        SCOPED_TRACE(n);
        VarMap m;
        for (std::size_t i = 0; i < n; ++i) m.set("v" + std::to_string(i), std::to_string(i));
        // Overwrites every second value; the size check after it shows that no name was entered
        // twice.
        for (std::size_t i = 0; i < n; i += 2) m.set("v" + std::to_string(i), "even");
        ASSERT_EQ(m.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(m.value_or_empty("v" + std::to_string(i)), i % 2 == 0 ? "even" : std::to_string(i)) << i;
        // "v" is the beginning of all the stored names and "V1" differs from one by case alone, so
        // neither may be found.
        EXPECT_EQ(m.find("v"), nullptr);
        EXPECT_EQ(m.find("V1"), nullptr);
        // Erases near the front so that nearly all entries lie behind the gap. The later lookup of
        // the last name and the walk then show that those entries are still found, and in order.
        EXPECT_TRUE(m.erase("v1"));
        EXPECT_FALSE(m.contains("v1"));
        EXPECT_EQ(m.size(), n - 1);
        EXPECT_EQ(m.value_or_empty("v" + std::to_string(n - 1)), (n - 1) % 2 == 0 ? "even" : std::to_string(n - 1));
        // The number expected next in the walk. It jumps from 1 to 2, so the names must come as
        // v0, v2, v3 and so on.
        std::size_t i = 0;
        for (const auto& [name, value] : m) {
            if (i == 1) ++i;  // erased
            ASSERT_EQ(name, "v" + std::to_string(i));
            ++i;
        }
    }
}

// Tens of thousands of names from one request (headers, query arguments, cookies) are all
// there, the later value of a repeated name winning.
TEST(VarsBuild, ManyNamesFromOneRequest) {
    HeaderMap headers;
    std::string query, cookie;
    for (int i = 0; i < 10000; ++i) {
        headers.append("x-h" + std::to_string(i), "h" + std::to_string(i));
        query += "a" + std::to_string(i) + "=q" + std::to_string(i) + "&";
        cookie += "c" + std::to_string(i) + "=k" + std::to_string(i) + "; ";
    }
    // Repeats a name from the loop; the last value must win in a large map too.
    headers.append("x-h7", "again");
    headers.append("cookie", cookie);
    // The loop left a trailing "&", so this becomes a piece of its own and gives a3 a second
    // value.
    query += "a3=last";
    const std::string uri = "/p?" + query;
    VariableInputs in = base_inputs();
    in.request_uri = uri;
    in.headers = &headers;
    VarMap m = build_variables(in);
    check(m, {
                 {"http_x_h0", "h0"},
                 {"http_x_h9999", "h9999"},
                 {"http_x_h7", "again"},
                 {"arg_a0", "q0"},
                 {"arg_a3", "last"},
                 {"arg_a9999", "q9999"},
                 {"cookie_c0", "k0"},
                 {"cookie_c9999", "k9999"},
                 {"host", "example.com"},
             });
    // Insertion fails for a name already seen, so this finds a variable listed twice, which a
    // lookup by name would not reveal.
    std::set<std::string> names;
    for (const auto& [name, value] : m) EXPECT_TRUE(names.insert(name).second) << name;
}
