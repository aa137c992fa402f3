/*
 * Checks how a request gets its one host, in three layers: whether a single value is well formed,
 * whether two values name the same authority, and which of Host field, authority and TLS server
 * name is settled on or why the request is refused. The last test is a table: two builders make
 * rows that either settle or are refused, and one loop turns each row into inputs for
 * `settle_request_host`. No state passes between rows, since headers and inputs are built anew for
 * each.
 */
#include "pipeline/request_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kirvo::pipeline {
namespace {

using V = core::HttpVersion;

TEST(RequestHost, HostValueSyntax) {
    struct Case {
        const char* value;
        bool valid;
    };
    // Rows come in two groups, accepted values first. A port may be empty but not follow an empty
    // name, and `123456` has six digits, more than the top port 65535 needs. An IPv6 address needs
    // brackets, since in `::1` the colons can't be told from a port's. A percent sign needs two
    // hex digits after it, so `%41` passes while `%4` and `%zz` fail. Spaces are not trimmed:
    // `a.test ` is refused.
    const std::vector<Case> cases = {
        {"", true},  // a target without authority is sent with an empty Host
        {"example.com", true},
        {"Example.COM:8080", true},
        {"a.test:", true},  // an empty port
        {"127.0.0.1:80", true},
        {"[::1]", true},
        {"[2001:db8::1]:443", true},
        {"[v1.fe80::a+b]", true},
        {"under_score.test", true},
        {"xn--bcher-kva.example", true},
        {"%41.test", true},
        {"a b", false},
        {"a.test ", false},
        {"a.test:80:80", false},
        {"a.test:8o", false},
        {"a.test:123456", false},
        {"user@a.test", false},
        {"a.test/path", false},
        {"a.test?q", false},
        {"a.test#f", false},
        {"[::1", false},
        {"[zz::1]", false},
        {"[]", false},
        {"::1", false},
        {":80", false},
        {"%4", false},
        {"%zz.test", false},
        {"caf\xc3\xa9.test", false},
        {"a\tb", false},
        {"\"a.test\"", false},
    };
    // Goes on after a failure, so one run reports each wrong row, named by its value.
    for (const Case& c : cases) EXPECT_EQ(is_valid_host_value(c.value), c.valid) << c.value;
}

// Pins comparison by meaning, not by text. Letter case is ignored, a missing port counts as 80
// without TLS and 443 with it, and ports compare as numbers, so `0443` equals `443`.
TEST(RequestHost, SameAuthority) {
    EXPECT_TRUE(same_authority("a.test", "A.TEST", false));
    EXPECT_TRUE(same_authority("a.test", "a.test:80", false));
    EXPECT_TRUE(same_authority("a.test:443", "a.test", true));
    EXPECT_TRUE(same_authority("a.test:0443", "a.test:443", true));
    // Without TLS the missing port stands for 80, which differs from 443.
    EXPECT_FALSE(same_authority("a.test", "a.test:443", false));
    EXPECT_FALSE(same_authority("a.test:8080", "a.test:8081", false));
    EXPECT_FALSE(same_authority("evil.test", "px.test", true));
    // Equal text is not enough: an invalid value matches nothing, not even itself.
    EXPECT_FALSE(same_authority("a b", "a b", false));
}

using Fields = std::vector<std::pair<std::string, std::string>>;
using Text = std::optional<std::string>;

// One row of the table. A row that settles has a `source` and an empty `refusal`; a refused one
// has no `source`. Build rows through `settles` and `refused`, which keep the two apart.
struct HostCase {
    std::string name;
    V version;
    Fields fields;
    Text authority;
    Text sni;
    bool tls;
    // The settled source and whether the Host field is replaced, or the refusal.
    Text source;
    // Expected only when the absolute form overrides a differing Host, and read only for rows that
    // settle.
    bool replace;
    std::string refusal;
};

HostCase settles(std::string name, V v, Fields f, Text authority, Text sni, bool tls, std::string source,
                 bool replace = false) {
    return HostCase{std::move(name), v, std::move(f), std::move(authority), std::move(sni), tls, std::move(source),
                    replace, ""};
}
// Takes no server name: refused rows are all run without one.
HostCase refused(std::string name, V v, Fields f, Text authority, bool tls, std::string refusal) {
    return HostCase{std::move(name), v, std::move(f), std::move(authority), std::nullopt, tls, std::nullopt, false,
                    std::move(refusal)};
}

// Pins the precedence. An authority wins over the Host field, which wins over the TLS server name;
// an empty or absent Host falls through to the server name where the version lets it be absent.
// HTTP/1.1 refuses an absent Host even when the target has an authority. When authority and Host
// differ, HTTP/1.1 takes the authority and replaces the field, while HTTP/2 and HTTP/3 refuse.
// When they agree, as `a.test:443` and `a.test` do over TLS, the authority's own spelling is the
// source.
TEST(RequestHost, OneHostPerRequest) {
    const std::nullopt_t none = std::nullopt;
    const std::vector<HostCase> cases = {
        settles("plain Host", V::Http11, {{"host", "a.test:8080"}}, none, none, false, "a.test:8080"),
        refused("HTTP/1.1 without Host", V::Http11, {}, none, false, "missing host header"),
        refused("HTTP/1.1 absolute form without Host", V::Http11, {}, "a.test", false, "missing host header"),
        settles("HTTP/1.0 without Host", V::Http10, {}, none, none, false, ""),
        settles("HTTP/1.0 without Host over TLS takes the server name", V::Http10, {}, none, "s.test", true, "s.test"),
        settles("empty Host over TLS takes the server name", V::Http11, {{"host", ""}}, none, "s.test", true, "s.test"),
        refused("two Host fields", V::Http11, {{"host", "a.test"}, {"host", "a.test"}}, none, false,
                "multiple host headers"),
        refused("two Host fields on HTTP/1.0", V::Http10, {{"host", "a.test"}, {"host", "b.test"}}, none, false,
                "multiple host headers"),
        refused("invalid Host", V::Http11, {{"host", "a b"}}, none, false, "invalid host"),
        refused("Host with user information", V::Http11, {{"host", "u@a.test"}}, none, false, "invalid host"),
        settles("absolute form wins over Host", V::Http11, {{"host", "cache.test"}}, "evil.test", none, false,
                "evil.test", true),
        settles("absolute form naming the Host", V::Http11, {{"host", "A.test:80"}}, "a.test", none, false, "a.test"),
        refused("absolute form with user information", V::Http11, {{"host", "a.test"}}, "u@a.test", false,
                "invalid host"),
        settles("HTTP/2 :authority with port", V::Http2, {}, "a.test:18443", "a.test", true, "a.test:18443"),
        settles("HTTP/2 :authority and the same host", V::Http2, {{"host", "a.test"}}, "a.test:443", none, true,
                "a.test:443"),
        refused("HTTP/2 :authority and another host", V::Http2, {{"host", "px.test"}}, "evil.test", true,
                "host does not match the authority"),
        refused("HTTP/3 :authority and another host", V::Http3, {{"host", "px.test"}}, "evil.test", true,
                "host does not match the authority"),
        settles("HTTP/2 without :authority takes host", V::Http2, {{"host", "a.test"}}, none, none, true, "a.test"),
        settles("HTTP/2 without either takes the server name", V::Http2, {}, none, "s.test", true, "s.test"),
        settles("HTTP/2 without any", V::Http2, {}, none, none, false, ""),
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        core::HeaderMap headers;
        // Appends so that repeated names stay separate fields; the rows with two Host fields
        // depend on it.
        for (const auto& [n, v] : c.fields) headers.append(n, v);
        HostInputs in;
        in.version = c.version;
        in.headers = &headers;
        // Set only when the row has a value; otherwise the input keeps its default, which stands
        // for an absent authority.
        if (c.authority) in.authority = *c.authority;
        if (c.sni) in.sni = *c.sni;
        in.tls = c.tls;
        const HostDecision d = settle_request_host(in);
        // Tests presence, not emptiness: a row expecting an empty source still settles and must
        // take this branch.
        if (c.source) {
            // Stops the test before the lines below read a host that isn't there, and prints the
            // refusal that came instead.
            ASSERT_TRUE(d.host.has_value()) << d.refusal;
            EXPECT_EQ(d.host->source, *c.source);
            EXPECT_EQ(d.host->replace_host_field, c.replace);
        } else {
            EXPECT_FALSE(d.host.has_value());
            EXPECT_EQ(d.refusal, c.refusal);
        }
    }
}

}  // namespace
}  // namespace kirvo::pipeline
