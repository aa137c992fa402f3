#pragma once
// What the connections call for every request: the request pipeline, or a stand-in in tests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <variant>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::serving {

// Called once per request on the connection's own thread. The `ConnInfo` lives until the
// returned awaitable completes.
using RequestHandler = std::function<boost::asio::awaitable<core::Result<core::Response>>(
    core::Request, const core::ConnInfo&)>;

// A request run as far as it goes without waiting: its answer, or the operation that finishes
// it when some stage must wait.
using RequestStep = std::variant<core::Result<core::Response>, boost::asio::awaitable<core::Result<core::Response>>>;

// The same handler as a plain call, for connections that answer many requests at once: a
// request whose answer is ready costs no coroutine. `request_index` is the request's number on
// its connection (in place of `ConnInfo::request_index`, so that one `ConnInfo` serves every
// request of a connection). The `ConnInfo` lives until a returned operation completes. The request
// is handed on by reference (it is large, and each move of it writes memory of its own): the
// handler takes it over.
using RequestStepHandler =
    std::function<RequestStep(core::Request&&, const core::ConnInfo&, std::uint64_t request_index)>;

}  // namespace kirvo::serving
