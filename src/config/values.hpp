#pragma once
// Small parsers that turn one argument, or a directive's argument list, into a typed value.
// None fails a load: an unreadable value gives nothing and the caller decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kirvo::config {

// The value of `expires`.
struct Expires {
    enum class Kind : std::uint8_t { Off, Max, Epoch, Duration };
    Kind kind = Kind::Off;
    std::uint64_t seconds = 0;  // Duration only

    static Expires off() { return {Kind::Off, 0}; }
    static Expires max() { return {Kind::Max, 0}; }
    static Expires epoch() { return {Kind::Epoch, 0}; }
    static Expires duration(std::uint64_t s) { return {Kind::Duration, s}; }
    bool operator==(const Expires&) const = default;
};

enum class ClientBodyInFileOnly : std::uint8_t { Off, On, Clean };

// One `limit_req` line.
struct LimitReqConfig {
    std::string zone;
    std::uint64_t burst = 0;
    bool nodelay = false;
    bool operator==(const LimitReqConfig&) const = default;
};

// One `limit_conn` line.
struct LimitConnConfig {
    std::string zone;
    std::uint64_t limit = 0;
    bool operator==(const LimitConnConfig&) const = default;
};

// The first argument of a list, or nothing.
std::optional<std::string_view> first_arg(const std::vector<std::string>& args) noexcept;

// "1", "on", "yes", "true" / "0", "no", "off", "false", trimmed, any ASCII case.
std::optional<bool> parse_bool_value(std::string_view text);
// Bytes: digits and an optional k/kb, m/mb, g/gb unit (powers of 1024), saturating.
std::optional<std::uint64_t> parse_size_value(std::string_view text);
// Whole seconds: digits and an optional ms, s, m, h or d unit, saturating. A non-zero
// millisecond value below one second counts as one second, never as zero.
std::optional<std::uint64_t> parse_time_value(std::string_view text);
// "off", "max", "epoch" (any case) or a time; nothing without an argument.
std::optional<Expires> parse_expires(std::optional<std::string_view> arg);
// True exactly for "no-store" (any case).
bool parse_cache_control(std::optional<std::string_view> arg);
// NAME=VALUE, NAME (value from the environment, empty when unset) or NAME VALUE...
std::optional<std::pair<std::string, std::string>> parse_env_value(const std::vector<std::string>& args);
// A plain u16; otherwise a ConfigError "invalid listen port {text}".
core::Status validate_port(std::string_view text);
// Trimmed; "*:N" and a bare port (or empty text) become "0.0.0.0:N".
std::string normalize_listen_address(std::string_view text);
// "off" / "on", "1", "yes", "true" / "clean", trimmed, any ASCII case.
std::optional<ClientBodyInFileOnly> parse_client_body_in_file_only(std::string_view text);
// zone=NAME | NAME, burst=N, nodelay.
std::optional<LimitReqConfig> parse_limit_req(const std::vector<std::string>& args);
// [zone=]NAME N.
std::optional<LimitConnConfig> parse_limit_conn(const std::vector<std::string>& args);

}  // namespace kirvo::config
