/*
 * Switches both banner values between the brand alone and the brand with its version, through one
 * atomic flag in each.
 */
#include "core/branding.hpp"

namespace kirvo::core {

namespace {
constexpr std::string_view BRAND_AND_VERSION = "Vessik KIRVO/2.1.3";
// Changing `BRAND` or `VERSION` without this string stops the build; the + 1 below skips the
// slash.
static_assert(BRAND_AND_VERSION.substr(0, BRAND.size()) == BRAND);
static_assert(BRAND_AND_VERSION.substr(BRAND.size() + 1) == VERSION);
}  // namespace

BannerValue SERVER_HEADER_VALUE;
BannerValue POWERED_BY_VALUE;

std::string_view BannerValue::get() const noexcept {
    return hide_version_.load(std::memory_order_relaxed) ? BRAND : BRAND_AND_VERSION;
}

void refresh_branding(bool hide_version) noexcept {
    SERVER_HEADER_VALUE.set(hide_version);
    POWERED_BY_VALUE.set(hide_version);
}

}  // namespace kirvo::core
