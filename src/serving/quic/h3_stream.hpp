#pragma once
// One HTTP/3 request: build the request, run the pipeline, queue the answer.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "serving/connection_common.hpp"
#include "serving/quic/connection.hpp"

namespace kirvo::serving::quic {

// Runs the request of a stream whose header fields are complete, as far as it goes without
// waiting. An answer the pipeline has at once goes to the session here, by a plain call; what
// must wait (the request body, a waiting stage, a body that is not all there yet) comes back as
// the task that finishes it. `info` holds the request's facts; whoever still reads them keeps
// a reference to it.
//
// A request the builder refuses is reset with H3_MESSAGE_ERROR without reaching the pipeline;
// an error after the response head resets the stream with H3_INTERNAL_ERROR.
std::optional<boost::asio::awaitable<void>> start_h3_request(QuicConnection& conn, const std::shared_ptr<H3Stream>& st,
                                                             const ServiceContext& ctx,
                                                             const std::shared_ptr<const core::ConnInfo>& info);

// The same request run whole in a task, for a context without a step handler.
boost::asio::awaitable<void> h3_request_task(std::shared_ptr<H3Stream> st, std::shared_ptr<const ServiceContext> ctx,
                                             std::shared_ptr<const core::ConnInfo> info);

}  // namespace kirvo::serving::quic
