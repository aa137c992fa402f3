#pragma once
// The product's name and version, and the values of the `server` and `x-powered-by` response
// headers. The worker sets the header values once, before it serves anything; every response
// reads them, so a read is one relaxed atomic load.

#include <atomic>
#include <string_view>

namespace kirvo::core {

inline constexpr std::string_view BRAND = "Vessik KIRVO";
inline constexpr std::string_view VERSION = "2.1.3";

// One banner header value: the brand alone, or the brand, "/" and the version.
class BannerValue {
public:
    std::string_view get() const noexcept;
    void set(bool hide_version) noexcept { hide_version_.store(hide_version, std::memory_order_relaxed); }

private:
    std::atomic<bool> hide_version_{false};
};

extern BannerValue SERVER_HEADER_VALUE;
extern BannerValue POWERED_BY_VALUE;

// Sets both banner values from the main configuration's `hide_version`.
void refresh_branding(bool hide_version) noexcept;

}  // namespace kirvo::core
