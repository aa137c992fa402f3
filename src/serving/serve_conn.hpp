#pragma once
// Serving one accepted connection over any stream in the mode its listener's protocol flags
// select: HTTP/1.1 only, HTTP/2 only (the client opens with the connection preface), or both,
// where a connection whose first bytes are the preface is served as HTTP/2.

#include <boost/asio/cancellation_signal.hpp>

#include <memory>

#include "core/error.hpp"
#include "core/message.hpp"
#include "serving/connection_common.hpp"
#include "serving/h2_session.hpp"
#include "serving/http1_connection.hpp"

namespace kirvo::serving {

struct ProtocolFlags {
    bool http1 = true;
    bool http2 = false;
};

// Serves until the connection ends; the error it ended with, if any, is an `HttpEngine` error.
template <class Stream>
boost::asio::awaitable<core::Status> serve_http_conn(Stream stream, std::shared_ptr<const ServiceContext> ctx,
                                                     core::ConnInfo base, ProtocolFlags flags,
                                                     std::shared_ptr<boost::asio::cancellation_signal> hangup) {
    if (!flags.http1) {
        co_return co_await serve_http2(stream, std::move(ctx), std::move(base), std::string());
    }
    auto conn = std::make_shared<Http1Connection<Stream>>(std::move(stream), ctx, base, flags.http2, std::move(hangup));
    auto result = co_await conn->run();
    if (result.outcome != Http1Connection<Stream>::Outcome::Http2) co_return std::move(result.status);
    std::string initial = conn->take_buffered();
    co_return co_await serve_http2(conn->stream(), std::move(ctx), std::move(base), std::move(initial));
}

}  // namespace kirvo::serving
