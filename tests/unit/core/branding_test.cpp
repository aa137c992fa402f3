/*
 * Checks that each refresh_branding call recomputes both banner values: true leaves the bare brand
 * text, false appends a slash and the version.
 */
#include <gtest/gtest.h>

#include "core/branding.hpp"

namespace kirvo::core {
namespace {

TEST(Branding, BannerValuesFollowHideVersion) {
    refresh_branding(true);
    EXPECT_EQ(SERVER_HEADER_VALUE.get(), "Vessik KIRVO");
    EXPECT_EQ(POWERED_BY_VALUE.get(), "Vessik KIRVO");
    refresh_branding(false);
    EXPECT_EQ(SERVER_HEADER_VALUE.get(), "Vessik KIRVO/2.1.3");
    EXPECT_EQ(POWERED_BY_VALUE.get(), "Vessik KIRVO/2.1.3");
    EXPECT_EQ(BRAND.size(), 12u);
}

}  // namespace
}  // namespace kirvo::core
