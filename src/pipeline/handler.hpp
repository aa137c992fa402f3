#pragma once
// The one entry of every HTTP request of every protocol. The connection layers turn what they
// read into a `core::Request` and hand it here; every answer the pipeline decides comes back as
// a response (error pages included); an error comes back only for failures no phase turns
// into a page, and the caller answers those itself.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "core/error.hpp"
#include "core/message.hpp"
#include "pipeline/dispatch.hpp"

namespace kirvo::pipeline {

struct AppState;

// `conn` and `state` must outlive the returned operation: the caller awaits it directly and
// owns both. Destroying the operation before it completes (the client went away) gives back
// every slot and resource the request holds.
boost::asio::awaitable<core::Result<core::Response>> handle_request(core::Request req, const core::ConnInfo& conn,
                                                                    const AppState& state);

// The same stages in the same order as plain calls, up to the first that must wait: the answer
// when none did (the request's resources are given back before it returns), else the operation
// that runs the rest, which owns the request from then on. `request_index` stands for
// `conn.request_index`; `conn` and `state` must outlive the operation.
DispatchStep handle_request_now(core::Request&& req, const core::ConnInfo& conn, std::uint64_t request_index,
                                const AppState& state);

}  // namespace kirvo::pipeline
