/*
 * Pins down the decisions taken before a response body is compressed: whether the client's
 * Accept-Encoding admits gzip, whether the media type is suitable, and whether site settings,
 * status and an existing coding allow it. The first two tests probe single checks with plain
 * header strings. The later ones combine a GzipConfig with the client's header, once together with
 * a response and once before there is one. Nothing here compresses any data.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "router/compress.hpp"

using kirvo::config::GzipConfig;
using kirvo::core::HeaderMap;
using namespace kirvo::router;

TEST(CompressPolicy, AcceptEncoding) {
    struct Case {
        std::string value;
        bool gzip;
    };
    // One accepting element is enough, so the refusal in "gzip;q=0, gzip" does not win. A weight
    // that is no number leaves the element accepting, whereas zero, negative and nan weights
    // refuse it. The coding name is compared whole and without regard to case; "*" does not stand
    // in for gzip.
    const std::vector<Case> cases = {
        {"gzip", true},
        {"deflate, gzip", true},
        {"GZIP", true},
        {" gzip ", true},
        {"gzip;q=0", false},
        {"gzip;q=0, gzip", true},
        {"gzip;q=abc", true},
        {"gzip;q=0.001", true},
        {"gzip; q=0.5", true},
        {"gzip;q=-1", false},
        {"gzip;q=nan", false},
        {"gzip;q=0.0", false},
        {"gzip;q=+0.5", true},
        {"gzip;q=1e-400", false},  // too small: zero
        {"gzip;q=1e400", true},    // too large: infinite
        {"gzip;q= 0", true},       // " 0" is no number, so the element accepts
        {"gzip;Q=0", true},        // only a lower-case "q=" is a weight
        {"gzip;level=1;q=0;q=1", false},  // the first "q=" counts
        {"gzip;;q=0", false},
        {"x-gzip", false},
        {"*", false},
        {"br, deflate", false},
        {"", false},
        {"gzip2", false},
        {"identity;q=1, gzip;q=0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(accepts_gzip(c.value), c.gzip);
    }
}

TEST(CompressPolicy, CompressibleTypes) {
    struct Case {
        std::string type;
        bool compressible;
    };
    // Parameters after the semicolon, outer blanks and case do not matter. The name must match to
    // its end: application/json-seq is not taken for application/json, and "text" without a slash
    // is no text type.
    const std::vector<Case> cases = {
        {"text/html; charset=utf-8", true},
        {"Text/Plain", true},
        {"text/x-anything", true},
        {" application/json ; charset=utf-8", true},
        {"image/svg+xml", true},
        {"application/xml", true},
        {"application/ld+json", true},
        {"application/rss+xml", true},
        {"application/xhtml+xml", true},
        {"application/javascript", true},
        {"application/problem+json", true},
        {"application/x-javascript", true},
        {"application/manifest+json", true},
        {"APPLICATION/JSON", true},
        {"application/octet-stream", false},
        {"image/png", false},
        {"application/json-seq", false},
        {"text", false},
        {"", false},
        {" ; charset=utf-8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(is_compressible_type(c.type), c.compressible);
    }
}

TEST(CompressPolicy, PipelineCheck) {
    const GzipConfig on{std::nullopt, true};
    // Has a level but the flag off: the presence of a gzip block must not switch compression on by
    // itself.
    const GzipConfig level_only{1u, false};
    struct Case {
        std::string name;
        std::uint16_t status;
        std::optional<GzipConfig> gzip;
        std::optional<std::string> accept;
        std::optional<std::string> content_encoding;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"all hold", 200, on, "gzip", std::nullopt, true},
        {"404 too", 404, on, "gzip", std::nullopt, true},
        {"upgrade", 101, on, "gzip", std::nullopt, false},
        {"no gzip block", 200, std::nullopt, "gzip", std::nullopt, false},
        {"gzip flag off", 200, level_only, "gzip", std::nullopt, false},
        {"no accept-encoding", 200, on, std::nullopt, std::nullopt, false},
        {"not accepted", 200, on, "br", std::nullopt, false},
        {"already encoded", 200, on, "gzip", "br", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap response;
        if (c.content_encoding) response.append("Content-Encoding", *c.content_encoding);
        std::optional<std::string_view> accept;
        // The view points into the table entry, which outlives the call.
        if (c.accept) accept = *c.accept;
        EXPECT_EQ(gzip_policy_allows(c.status, c.gzip, accept, response), c.allowed);
    }
    // An unset level becomes 6, and a set one is returned even while the flag is off.
    EXPECT_EQ(gzip_level(on), 6u);
    EXPECT_EQ(gzip_level(level_only), 1u);
}

TEST(CompressPolicy, OfferBeforeTheAnswer) {
    const GzipConfig on{std::nullopt, true};
    const GzipConfig off{1u, false};
    struct Case {
        std::string name;
        std::optional<GzipConfig> gzip;
        std::optional<std::string> accept;
        bool site, client;
    };
    // site_compresses depends on the settings alone; client_accepts needs both sides, so it is
    // false with the site off although the header says gzip.
    const std::vector<Case> cases = {
        {"accepted", on, "gzip, br", true, true},
        {"refused", on, "gzip;q=0", true, false},
        {"no accept-encoding", on, std::nullopt, true, false},
        {"site off", off, "gzip", false, false},
        {"no gzip block", std::nullopt, "gzip", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> accept;
        if (c.accept) accept = *c.accept;
        const GzipOffer offer = gzip_offer(c.gzip, accept);
        EXPECT_EQ(offer.site_compresses, c.site);
        EXPECT_EQ(offer.client_accepts, c.client);
    }
    // 256 bytes is the inclusive minimum, an unknown length passes, and a large size does not make
    // up for an unsuitable type.
    EXPECT_TRUE(gzip_encodes("text/css", 256));
    EXPECT_FALSE(gzip_encodes("text/css", 255));
    EXPECT_TRUE(gzip_encodes("application/json", std::nullopt));
    EXPECT_FALSE(gzip_encodes("application/wasm", 100000));
}
