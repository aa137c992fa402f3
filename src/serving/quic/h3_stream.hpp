#pragma once
// The task of one HTTP/3 request: build the request, run the pipeline, queue the answer.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "serving/connection_common.hpp"
#include "serving/quic/connection.hpp"

namespace kirvo::serving::quic {

// A request the builder refuses is reset with H3_MESSAGE_ERROR without reaching the pipeline;
// an error after the response head resets the stream with H3_INTERNAL_ERROR.
boost::asio::awaitable<void> h3_request_task(std::shared_ptr<H3Stream> st, std::shared_ptr<const ServiceContext> ctx,
                                             core::ConnInfo info);

}  // namespace kirvo::serving::quic
