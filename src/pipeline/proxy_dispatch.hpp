#pragma once
// The reverse-proxy and gRPC back ends of matched locations.

#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "pipeline/dispatch.hpp"

namespace kirvo::pipeline {

// A `proxy_pass` location: the request goes to the backends of the location's pool in the
// balancing order, with retries under the location's conditions; request bodies that may have
// to be sent again are read in full first (spilling to files through `pool`). The backends'
// failures and successes mark their health; when none answers, 502 or 504.
DispatchFn make_proxy_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool);

// A `grpc_pass` location: one backend over HTTP/2, the body streamed both ways, trailers passed
// on; a failed call answers 502 or 504 at once, a backend at its connection limit 503.
DispatchFn make_grpc_dispatcher();

}  // namespace kirvo::pipeline
