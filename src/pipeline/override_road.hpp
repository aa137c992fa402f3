#pragma once
// The road of a request that matched no location on a site whose per-directory override files
// decide: the files' outcome (a redirect, a refusal, an internal rewrite or no change), then
// what the site serves for the path: a static file or index, or a PHP file (a PHP index too)
// handed to the site's PHP location, its FastCGI cache included.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"
#include "htkirvo/evaluate.hpp"
#include "pipeline/dispatch.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// Override files larger than this are read and evaluated on the blocking pool; smaller ones
// on the request's own thread.
inline constexpr std::uint64_t INLINE_OVERRIDE_FILE_LIMIT = 16 * 1024;

// The file path of a request path: the root, then every segment of the path except empty and
// ".." ones, as they stand (no percent-decoding).
std::string override_file_path(std::string_view root, std::string_view path);

// A rewrite target that looks like a PHP file: its last "/"-separated segment, taken after its
// last "." (the whole segment without one), is "php" in any letter case.
bool names_php_target(std::string_view path) noexcept;

// The extension of a file path's last component (after its last ".", when that component
// holds a "." other than a leading one) is "php" in any letter case.
bool has_php_extension(std::string_view file_path) noexcept;

// The status of a redirect outcome: its own when it lies in 100..=999, else 302.
std::uint16_t override_redirect_status(std::uint16_t status) noexcept;

// The Location value of a redirect outcome: a local target begins with exactly one "/" (a
// leading run of "/" and "\" collapses, so a target never names another host); nothing when
// the text holds a control byte other than tab.
std::optional<std::string> override_redirect_location(std::string_view location);

// Internal rewrites of the override files one request may take; the next one is a loop (500).
inline constexpr std::size_t MAX_OVERRIDE_PASSES = 10;

// The request facts the override files read, for `path` (the request's one path, or a
// rewritten one) with `query`.
htkirvo::HtkirvoContext override_context(const RequestContext& ctx, std::string_view root, std::string_view path,
                                         std::optional<std::string> query);

// On a site with override files, a request routed to a PHP location meets the files along its
// script's directories before it reaches the FastCGI server: a refusal, a redirect or a
// rewrite of theirs is the answer (as on the road of a request that matched no location);
// nothing when they leave the request alone, or the site has none.
boost::asio::awaitable<std::optional<core::Result<core::Response>>> guard_php_by_overrides(
    const std::shared_ptr<boost::asio::thread_pool>& pool, RequestContext& ctx);

// Whether the site has override files that could decide anything (the guards above then need
// not be awaited).
bool overrides_may_decide(const router::Site& site) noexcept;

// The same for `script_path` in `site`, a script found on another road (a directory's PHP index,
// say) before it is handed to the PHP location: the files are asked for the script's own name,
// not only for the path the client asked for.
boost::asio::awaitable<std::optional<core::Result<core::Response>>> guard_script_by_overrides(
    const std::shared_ptr<boost::asio::thread_pool>& pool, RequestContext& ctx, const router::Site& site,
    std::string script_path);

// The override road as a dispatcher; override files too large to read inline go to `pool`.
DispatchFn make_override_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool);

}  // namespace kirvo::pipeline
