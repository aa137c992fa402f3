#pragma once
// The road of a location served by FastCGI: the order of its FastCGI backends, the body read
// in full for replay, retries, passive failure marking, the X-Accel-Redirect hand-back and the
// failure page. The hand-off of a PHP script found by the static road or the per-directory
// override files goes through the location's FastCGI cache and runs the route handler once,
// without retries or the hand-back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/message.hpp"
#include "pipeline/dispatch.hpp"
#include "router/route.hpp"
#include "router/router.hpp"
#include "static/serve_static.hpp"

namespace kirvo::pipeline {

DispatchFn make_php_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool);

// Runs the PHP location `php` of the request's site for `ctx.req`, whose target already names
// the script (`script_path`, decoded), with `previous_path` as the path the client asked for:
// the request's match becomes `php`, and the location's FastCGI cache answers or keeps the
// answer as for a request routed there at once (keyed by the request's own `$request_uri`).
boost::asio::awaitable<core::Result<core::Response>> hand_off_to_php(
    RequestContext& ctx, router::MatchResult php, std::string script_path, std::string previous_path,
    const std::shared_ptr<boost::asio::thread_pool>& pool);

// A PHP script that a static walk of `site` found, handed to the site's PHP location for its
// path, the request's routing path as the path the client asked for. Nothing when no PHP
// location takes the script's path.
boost::asio::awaitable<std::optional<core::Result<core::Response>>> hand_found_script_to_php(
    RequestContext& ctx, std::shared_ptr<const router::Site> site, router::StaticResponse::Php script,
    const std::shared_ptr<boost::asio::thread_pool>& pool);

}  // namespace kirvo::pipeline
