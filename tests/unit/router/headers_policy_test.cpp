/*
 * Checks the response headers that site and location settings add on top of what an upstream sent.
 * The apply helper runs the whole step for one response, in which default security headers, site
 * entries, location entries and Alt-Svc come together. The headers mode decides what happens when
 * a name is already present, and the status decides whether entries without `always` and the
 * security defaults are added. A matrix test combines these sources, because the order in which
 * they are applied determines the result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "router/header_policy.hpp"

using kirvo::config::HeaderConfig;
using kirvo::config::HeadersMode;
using kirvo::config::ListenConfig;
using kirvo::config::SiteConfig;
using kirvo::core::HeaderMap;
using namespace kirvo::router;

namespace {

using Values = std::vector<std::string_view>;

const std::string CSP = "default-src 'self'; frame-ancestors 'self'; object-src 'none'; base-uri 'self'";

// Builds one listening entry; the Alt-Svc cases depend on its address, protocols and TLS flag, and
// on its place in the list.
ListenConfig listen(std::string address, std::vector<std::string> protocols, bool ssl) {
    ListenConfig l;
    l.address = std::move(address);
    l.protocols = std::move(protocols);
    l.ssl = ssl;
    return l;
}

// Runs the step with an empty request, no location CORS policy and no preflight, so that only
// header settings matter. The response is taken by value and returned, which leaves the caller's
// object unchanged and lets a test start from upstream headers.
HeaderMap apply(const SiteConfig& site, const std::vector<HeaderConfig>& route_headers, std::uint16_t status,
                HeaderMap response = {}) {
    apply_site_headers_with_route(site, route_headers, std::nullopt, HeaderMap{}, response, false, status);
    return response;
}

}  // namespace

TEST(HeadersPolicy, HeaderModes) {
    struct Case {
        HeadersMode mode;
        Values with_existing;  // earlier values "a" and "a2" present
        Values without;
    };
    // With "a" and "a2" present and "b" applied, Default adds a third value, Overwrite leaves only
    // "b", and AppendOnly leaves the old pair alone. With nothing present, all three modes give
    // "b".
    const std::vector<Case> cases = {
        {HeadersMode::Default, {"a", "a2", "b"}, {"b"}},
        {HeadersMode::Overwrite, {"b"}, {"b"}},
        {HeadersMode::AppendOnly, {"a", "a2"}, {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // The same name appears in three spellings, so Overwrite has to remove both earlier
        // entries regardless of case. The entry "other" lies between them to show that unrelated
        // headers stay.
        HeaderMap with{{"X-Test", "a"}, {"other", "o"}, {"x-test", "a2"}};
        apply_header_value(with, "X-TEST", "b", c.mode);
        EXPECT_EQ(with.get_all("x-test"), c.with_existing);
        EXPECT_EQ(with.get_all("other"), Values{"o"});
        HeaderMap without{{"other", "o"}};
        apply_header_value(without, "X-Test", "b", c.mode);
        EXPECT_EQ(without.get_all("x-test"), c.without);
    }
}

TEST(HeadersPolicy, AltSvc) {
    struct Case {
        std::string name;
        std::vector<ListenConfig> listen;
        std::optional<std::string> upstream;
        std::optional<std::string> expect;
    };
    // The port is the part after the last colon, as in "[::]:8443", or the whole address if it is
    // a bare port. In the row with three entries the first lacks TLS, the second qualifies and
    // gives 8443, and the third is not used although it qualifies too. A qualifying entry replaces
    // the upstream's value; without one that value stays.
    const std::vector<Case> cases = {
        {"first TLS HTTP/3 entry", {listen("0.0.0.0:443", {"http1", "h3"}, true)}, "h3=\":9999\"",
         "h3=\":443\"; ma=86400"},
        {"no HTTP/3 entry keeps the upstream's", {listen("0.0.0.0:443", {"http1", "http2"}, true)}, "h3=\":9999\"",
         "h3=\":9999\""},
        {"none added without one", {listen("0.0.0.0:80", {"http1"}, false)}, std::nullopt, std::nullopt},
        {"HTTP/3 without TLS does not count", {listen("0.0.0.0:80", {"http3"}, false)}, std::nullopt, std::nullopt},
        {"the first qualifying of two",
         {listen("0.0.0.0:80", {"h3"}, false), listen("[::]:8443", {"http1", "HTTP3"}, true),
          listen("0.0.0.0:443", {"http1", "h3"}, true)},
         std::nullopt, "h3=\":8443\"; ma=86400"},
        {"a bare port", {listen("8443", {"h3"}, true)}, std::nullopt, "h3=\":8443\"; ma=86400"},
        {"an empty protocol list is http1", {listen("0.0.0.0:443", {}, true)}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SiteConfig site;
        site.listen = c.listen;
        HeaderMap response;
        if (c.upstream) response.append("Alt-Svc", *c.upstream);
        response = apply(site, {}, 200, response);
        if (c.expect) EXPECT_EQ(response.get_all("alt-svc"), Values{*c.expect});
        else EXPECT_FALSE(response.contains("alt-svc"));
    }
}

TEST(HeadersPolicy, EntriesByStatus) {
    SiteConfig site;
    // The third member is the `always` flag. Site and location each get one entry with it and one
    // without, so both sources are held to the same status rule.
    site.add_header = {{"X-Site", "s", false}, {"X-Always", "a", true}};
    const std::vector<HeaderConfig> route = {{"X-Route", "r", false}, {"X-Route-Always", "ra", true}};
    struct Case {
        std::uint16_t status;
        bool listed;
    };
    // The statuses form a fixed list and not a range: 201 and 206 are left out although they
    // report success, and 305 is left out between 304 and 307.
    const std::vector<Case> cases = {
        {200, true}, {204, true}, {301, true}, {302, true}, {303, true}, {304, true}, {307, true}, {308, true},
        {201, false}, {206, false}, {305, false}, {404, false}, {500, false}, {101, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HeaderMap r = apply(site, route, c.status);
        EXPECT_EQ(r.contains("x-site"), c.listed);
        EXPECT_EQ(r.contains("x-route"), c.listed);
        EXPECT_TRUE(r.contains("x-always"));
        EXPECT_TRUE(r.contains("x-route-always"));
    }
}

TEST(HeadersPolicy, SecurityHeadersByStatusAndSiteOverride) {
    SiteConfig site;
    site.default_security_headers = true;
    // The site's own entry suppresses the default of the same name. Otherwise the default headers
    // mode would leave both SAMEORIGIN and DENY in the response.
    site.add_header = {{"X-Frame-Options", "DENY", true}};
    struct Case {
        std::uint16_t status;
        bool others;  // the three defaults the site does not set itself
    };
    for (const auto& c : std::vector<Case>{{200, true}, {304, true}, {404, false}, {500, false}}) {
        SCOPED_TRACE(c.status);
        HeaderMap r = apply(site, {}, c.status);
        EXPECT_EQ(r.get_all("x-frame-options"), Values{"DENY"});
        EXPECT_EQ(r.contains("x-content-type-options"), c.others);
        EXPECT_EQ(r.contains("referrer-policy"), c.others);
        EXPECT_EQ(r.contains("content-security-policy"), c.others);
    }
    // Without `always` the site entry still takes the name over, and on 404 nothing is added.
    site.add_header = {{"x-frame-options", "DENY", false}};
    // The lower-case spelling in the entry shows that the name is taken over regardless of case.
    EXPECT_EQ(apply(site, {}, 200).get_all("x-frame-options"), Values{"DENY"});
    EXPECT_FALSE(apply(site, {}, 404).contains("x-frame-options"));
}

TEST(HeadersPolicy, SecurityHeadersInOrder) {
    SiteConfig site;
    site.default_security_headers = true;
    HeaderMap r = apply(site, {}, 200);
    // Asserted first, because the checks below index the entries directly. The positions are
    // fixed, so reordering the defaults breaks this test.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r.entries()[0], (HeaderMap::Entry{"x-frame-options", "SAMEORIGIN"}));
    EXPECT_EQ(r.entries()[1], (HeaderMap::Entry{"x-content-type-options", "nosniff"}));
    EXPECT_EQ(r.entries()[2], (HeaderMap::Entry{"referrer-policy", "strict-origin-when-cross-origin"}));
    EXPECT_EQ(r.entries()[3], (HeaderMap::Entry{"content-security-policy", CSP}));
}

// Mode × source: default security header, a location entry of the same name, and an upstream value.
TEST(HeadersPolicy, ModeMatrix) {
    struct Case {
        HeadersMode mode;
        bool upstream;
        Values expect;
    };
    // The sources arrive in the order upstream, default, location. Default keeps all of them,
    // Overwrite ends with the last, DENY, and AppendOnly ends with the first one present. Unlike a
    // site entry, a location entry does not suppress the security default, which is why SAMEORIGIN
    // can appear beside DENY.
    const std::vector<Case> cases = {
        {HeadersMode::Default, false, {"SAMEORIGIN", "DENY"}},
        {HeadersMode::Overwrite, false, {"DENY"}},
        {HeadersMode::AppendOnly, false, {"SAMEORIGIN"}},
        {HeadersMode::Default, true, {"ALLOW-FROM up", "SAMEORIGIN", "DENY"}},
        {HeadersMode::Overwrite, true, {"DENY"}},
        {HeadersMode::AppendOnly, true, {"ALLOW-FROM up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " upstream=" << c.upstream);
        SiteConfig site;
        site.default_security_headers = true;
        site.headers_mode = c.mode;
        HeaderMap response;
        if (c.upstream) response.append("x-frame-options", "ALLOW-FROM up");
        response = apply(site, {{"X-Frame-Options", "DENY", false}}, 200, response);
        EXPECT_EQ(response.get_all("x-frame-options"), c.expect);
    }
}

TEST(HeadersPolicy, AppendOnlyKeepsUpstreamServer) {
    SiteConfig site;
    site.headers_mode = HeadersMode::AppendOnly;
    site.add_header = {{"Server", "kirvo", false}};
    // The upstream name is in lower case and the site's is not, yet they count as the same header,
    // so nothing is added.
    HeaderMap r = apply(site, {}, 200, HeaderMap{{"server", "upstream/1.0"}});
    EXPECT_EQ(r.get_all("server"), Values{"upstream/1.0"});
}

TEST(HeadersPolicy, InvalidEntriesAreLeftOut) {
    SiteConfig site;
    // A space in the name, an empty name, a newline and the DEL byte each rule an entry out. A tab
    // and bytes from 0x80 are allowed in values, and "!" and "#" are allowed in names.
    site.add_header = {
        {"Bad Name", "v", true}, {"", "v", true},      {"X-Ctl", "a\nb", true}, {"X-Del", "a\x7F", true},
        {"X-Tab", "a\tb", true}, {"X-High", "caf\xC3\xA9", true}, {"X-Ok!#", "v", true},
    };
    HeaderMap r = apply(site, {}, 200);
    // The total proves that the four bad entries are gone; the checks below then name the three
    // that remain.
    EXPECT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.contains("x-tab"));
    EXPECT_TRUE(r.contains("x-high"));
    EXPECT_TRUE(r.contains("x-ok!#"));
}
