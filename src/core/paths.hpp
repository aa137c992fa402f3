#pragma once
// The fixed places the program reads and writes. Internal functions that read a directory
// take it as a parameter; only the public loaders pass these.

#include <string_view>

namespace kirvo::core {

inline constexpr std::string_view ETC_DIR = "/etc/kirvo";
inline constexpr std::string_view MAIN_CONFIG_PATH = "/etc/kirvo/kirvo.conf";
inline constexpr std::string_view SITES_ENABLED_DIR = "/etc/kirvo/sites-enabled";
inline constexpr std::string_view L4_PROXIES_DIR = "/etc/kirvo/l4-proxies";
inline constexpr std::string_view PAGES_DIR = "/etc/kirvo/pages";
inline constexpr std::string_view IP_LISTS_DIR = "/etc/kirvo/ip-lists";
inline constexpr std::string_view LOG_DIR = "/var/log/kirvo";
inline constexpr std::string_view LIB_DIR = "/var/lib/kirvo";
inline constexpr std::string_view CACHE_DIR = "/var/lib/kirvo/cache";
inline constexpr std::string_view CLIENT_BODY_DIR = "/var/lib/kirvo/client-body";

}  // namespace kirvo::core
