#pragma once
// What the connections call for every request: the request pipeline, or a stand-in in tests.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::serving {

// Called once per request on the connection's own thread. The `ConnInfo` lives until the
// returned awaitable completes.
using RequestHandler = std::function<boost::asio::awaitable<core::Result<core::Response>>(
    core::Request, const core::ConnInfo&)>;

}  // namespace kirvo::serving
