#pragma once
// The road of a location served by FastCGI: the order of its FastCGI backends, the body read
// in full for replay, retries, passive failure marking, the X-Accel-Redirect hand-back and the
// failure page. The hand-off of a PHP script found by the static road or the per-directory
// override files runs the route handler once, without any of that.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/message.hpp"
#include "pipeline/dispatch.hpp"
#include "router/route.hpp"

namespace kirvo::pipeline {

DispatchFn make_php_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool);

// Runs the PHP location `route` of the request's site for `ctx.req`, whose target already names
// the script (`script_path`, decoded), with `previous_path` as the path the client asked for.
boost::asio::awaitable<core::Result<core::Response>> hand_off_to_php(RequestContext& ctx, const router::Route& route,
                                                                     std::string script_path,
                                                                     std::string previous_path,
                                                                     boost::asio::thread_pool& pool);

}  // namespace kirvo::pipeline
