#pragma once
// The one entry of every HTTP request of every protocol. The connection layers turn what they
// read into a `core::Request` and await this; every answer the pipeline decides comes back as
// a response (error pages included); an error comes back only for failures no phase turns
// into a page, and the caller answers those itself.

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::pipeline {

struct AppState;

// `conn` and `state` must outlive the returned operation: the caller awaits it directly and
// owns both. Destroying the operation before it completes (the client went away) gives back
// every slot and resource the request holds.
boost::asio::awaitable<core::Result<core::Response>> handle_request(core::Request req, const core::ConnInfo& conn,
                                                                    const AppState& state);

}  // namespace kirvo::pipeline
