/*
 * Checks which cross-origin requests are allowed and which response headers follow. The decision
 * runs from the Origin value, through its host where suffix entries are used, to the allowed
 * value, and apply_cors_headers turns that into headers on a response that may already carry some.
 * The later tests cover preflight answers, merging with existing headers, and the choice between a
 * site's policy and a location's. Header order is part of the contract in the answer table, since
 * whole entry lists are compared there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "router/cors_headers.hpp"
#include "router/header_policy.hpp"

using kirvo::config::CorsConfig;
using kirvo::config::SiteConfig;
using kirvo::core::HeaderMap;
using namespace kirvo::router;

namespace {

using Values = std::vector<std::string_view>;

// Builds a policy from exact origins and host suffixes and leaves the other fields at their
// defaults. Since the result is expected to allow origins without further setup, a policy is
// enabled unless a test turns it off.
CorsConfig origins(std::vector<std::string> list, std::vector<std::string> suffixes = {}) {
    CorsConfig c;
    c.allowed_origins = std::move(list);
    c.allowed_origin_suffixes = std::move(suffixes);
    return c;
}

}  // namespace

TEST(HeadersCors, OriginHost) {
    struct Case {
        std::string origin;
        std::optional<std::string> host;
    };
    // The host comes back in lower case, without port or user part, and an IPv6 literal keeps its
    // brackets. Text without a scheme, such as "a.example", has no host.
    const std::vector<Case> cases = {
        {"https://API.Example.com:8443", "api.example.com"},
        {"https://a.example", "a.example"},
        {"http://[::1]:8080", "[::1]"},
        {"https://user@h.example", "h.example"},
        {"null", std::nullopt},
        {"a.example", std::nullopt},
        {"https://exa mple.com/x", "exa mple.com"},  // not a URI: the text up to the next "/"
        {"https://exa mple.com", std::nullopt},      // ... and without one, no host
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(cors_origin_host(c.origin), c.host);
    }
}

TEST(HeadersCors, DecisionTable) {
    struct Case {
        std::string name;
        CorsConfig cors;
        // Nothing means that the request has no Origin header, which is kept apart from an empty
        // one: with "*" the first gives "*" and the second gives "".
        std::optional<std::string> origin;
        std::optional<std::string> allowed;
    };
    // Exact entries compare the whole origin without regard to case, so an added port is a
    // mismatch, while suffix entries look only at the host. Leading dots of a suffix do not count:
    // "..EXAMPLE.com" acts as "example.com" and admits "a.b.Example.COM". The match has to begin
    // at a label edge, which refuses "badexample.com", and something must stand before it, which
    // refuses "example.com" itself. The allowed value repeats the origin as it was sent, not in
    // lower case.
    const std::vector<Case> cases = {
        {"star echoes the origin", origins({"*"}), "https://A.example", "https://A.example"},
        {"star without origin", origins({"*"}), std::nullopt, "*"},
        {"star with an empty origin", origins({"*"}), "", ""},
        {"star among others", origins({"https://x.example", "*"}), "https://y.example", "https://y.example"},
        {"no origin, no star", origins({"https://a.example"}), std::nullopt, std::nullopt},
        {"exact entry, any case", origins({"https://a.example"}), "HTTPS://A.EXAMPLE", "HTTPS://A.EXAMPLE"},
        {"exact entry mismatch", origins({"https://a.example"}), "https://a.example:8443", std::nullopt},
        {"suffix: subdomain with port", origins({}, {".example.com"}), "https://api.example.com:8443",
         "https://api.example.com:8443"},
        {"suffix: the domain itself", origins({}, {".example.com"}), "https://example.com", std::nullopt},
        {"suffix: not at a label edge", origins({}, {".example.com"}), "https://badexample.com", std::nullopt},
        {"suffix: many dots and any case", origins({}, {"..EXAMPLE.com"}), "https://a.b.Example.COM",
         "https://a.b.Example.COM"},
        {"suffix: empty entry skipped", origins({}, {"...", "example.org"}), "https://x.example.org",
         "https://x.example.org"},
        {"suffix: no host", origins({}, {"example.com"}), "null", std::nullopt},
        {"suffix: fallback host text", origins({}, {"example.com"}), "https://a b.example.com/",
         "https://a b.example.com/"},
        {"nothing configured", origins({}), "https://a.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> origin;
        // Assigned only when present, so that an absent origin does not turn into an empty one.
        // The view borrows its text from the case, which outlives the call.
        if (c.origin) origin = *c.origin;
        EXPECT_EQ(cors_allowed_origin(c.cors, origin), c.allowed);

        // The same row goes through the header path as well, so the decision and the headers
        // written from it cannot drift apart.
        HeaderMap request;
        if (c.origin) request.append("Origin", *c.origin);
        HeaderMap response;
        apply_cors_headers(c.cors, request, response, false);
        if (c.allowed) {
            EXPECT_EQ(response.get_all("access-control-allow-origin"), Values{*c.allowed});
            // Vary is expected even when the answer is "*", because another request with an Origin
            // would get a different answer.
            EXPECT_EQ(response.get_all("vary"), Values{"Origin"});
        } else {
            // A refused origin leaves the response untouched, without even a Vary header.
            EXPECT_TRUE(response.empty());
        }
    }
}

TEST(HeadersCors, UnreadableOriginCountsAsAbsent) {
    // The control character makes the header value unreadable as text. With "*" the answer is
    // therefore the plain star and not an echo of the raw bytes.
    HeaderMap request{{"origin", "https://a.example\x01"}};
    HeaderMap response;
    apply_cors_headers(origins({"*"}), request, response, false);
    EXPECT_EQ(response.get_all("access-control-allow-origin"), Values{"*"});
    response.clear();
    // The allowed entry holds exactly the bytes that were sent, so a refusal shows that the value
    // was dropped before any comparison.
    apply_cors_headers(origins({"https://a.example\x01"}), request, response, false);
    EXPECT_TRUE(response.empty());
}

TEST(HeadersCors, AllowedAnswerHeaders) {
    // One policy sets every optional list and the other sets none, so the rows show both what is
    // written from configuration and what is left out or copied from the request.
    CorsConfig full = origins({"https://a.example"});
    full.allow_credentials = true;
    full.allowed_methods = {"GET", "POST"};
    full.allowed_headers = {"x-token", "content-type"};
    full.exposed_headers = {"x-request-id", "etag"};
    full.max_age = 600;
    CorsConfig bare = origins({"https://a.example"});

    struct Case {
        std::string name;
        CorsConfig cors;
        bool preflight;
        std::optional<std::string> request_headers;  // Access-Control-Request-Headers
        // Compared with the complete entry list, so order, repeated Vary entries and lower-case
        // names all matter.
        std::vector<HeaderMap::Entry> expect;
    };
    // Exposed headers belong to normal answers, while allowed headers and max-age belong to
    // preflight ones. A configured header list wins over the request, so "x-other" is not echoed;
    // without a list the requested "x-token" is copied. Both extra Vary entries appear on a
    // preflight even if the requested headers cannot be read.
    const std::vector<Case> cases = {
        {"full, normal request", full, false, "x-other",
         {{"access-control-allow-origin", "https://a.example"},
          {"vary", "Origin"},
          {"access-control-allow-credentials", "true"},
          {"access-control-allow-methods", "GET, POST"},
          {"access-control-expose-headers", "x-request-id, etag"}}},
        {"full, preflight", full, true, "x-other",
         {{"access-control-allow-origin", "https://a.example"},
          {"vary", "Origin"},
          {"access-control-allow-credentials", "true"},
          {"access-control-allow-methods", "GET, POST"},
          {"vary", "Access-Control-Request-Headers"},
          {"vary", "Access-Control-Request-Method"},
          {"access-control-allow-headers", "x-token, content-type"},
          {"access-control-max-age", "600"}}},
        {"bare preflight copies the requested headers", bare, true, "x-token",
         {{"access-control-allow-origin", "https://a.example"},
          {"vary", "Origin"},
          {"vary", "Access-Control-Request-Headers"},
          {"vary", "Access-Control-Request-Method"},
          {"access-control-allow-headers", "x-token"}}},
        {"bare normal request copies nothing", bare, false, "x-token",
         {{"access-control-allow-origin", "https://a.example"}, {"vary", "Origin"}}},
        {"bare preflight, unreadable request headers", bare, true, "x\x01",
         {{"access-control-allow-origin", "https://a.example"},
          {"vary", "Origin"},
          {"vary", "Access-Control-Request-Headers"},
          {"vary", "Access-Control-Request-Method"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap request{{"Origin", "https://a.example"}};
        if (c.request_headers) request.append("Access-Control-Request-Headers", *c.request_headers);
        HeaderMap response;
        apply_cors_headers(c.cors, request, response, c.preflight);
        EXPECT_EQ(response.entries(), c.expect);
    }
}

TEST(HeadersCors, ReplacesAndAppends) {
    HeaderMap request{{"Origin", "https://a.example"}};
    // The earlier star has to be replaced, because browsers accept neither two allowed origins nor
    // a star together with credentials. Vary is a list, so the earlier "Accept-Encoding" must
    // survive beside "Origin".
    HeaderMap response{{"Access-Control-Allow-Origin", "*"}, {"Vary", "Accept-Encoding"}};
    CorsConfig cors = origins({"https://a.example"});
    cors.allow_credentials = true;
    apply_cors_headers(cors, request, response, false);
    EXPECT_EQ(response.get_all("access-control-allow-origin"), Values{"https://a.example"});
    EXPECT_EQ(response.get_all("vary"), (Values{"Accept-Encoding", "Origin"}));
}

TEST(HeadersCors, LocationPolicyReplacesSitePolicy) {
    SiteConfig site;
    site.cors = origins({"*"});
    HeaderMap request{{"Origin", "https://a.example"}};
    struct Case {
        std::string name;
        // Nothing means that the location has no policy of its own, so the site's applies.
        std::optional<CorsConfig> route;
        bool site_enabled;
        std::optional<std::string> expect;
    };
    // A disabled location policy still takes the place of the site's: the star in the site policy
    // must not show through.
    CorsConfig disabled = origins({"*"});
    disabled.enabled = false;
    const std::vector<Case> cases = {
        {"site policy", std::nullopt, true, "https://a.example"},
        {"location disabled", disabled, true, std::nullopt},
        {"location without the origin", origins({"https://b.example"}), true, std::nullopt},
        {"location allows while the site is off", origins({"https://a.example"}), false, "https://a.example"},
        {"site off", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The site object is shared by all rows, so the flag is set anew for each one.
        site.cors->enabled = c.site_enabled;
        for (std::uint16_t status : {200, 404, 500}) {  // CORS does not depend on the status
            HeaderMap response;
            apply_site_headers_with_route(site, {}, c.route, request, response, false, status);
            if (c.expect) EXPECT_EQ(response.get_all("access-control-allow-origin"), Values{*c.expect});
            else EXPECT_FALSE(response.contains("access-control-allow-origin"));
        }
    }
}
