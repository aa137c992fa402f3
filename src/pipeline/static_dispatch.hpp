#pragma once
// The static-file back end of matched locations.

#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "pipeline/dispatch.hpp"

namespace kirvo::pipeline {

// Serves a static location from its root; directory listings run on `pool`. A PHP file the
// static road finds goes to the PHP dispatcher when the site routes it to a PHP location,
// else it is sent as a file.
DispatchFn make_static_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool);
// The same back end in the form that answers a file without a coroutine frame of its own.
DispatchStepFn make_static_step_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool);

}  // namespace kirvo::pipeline
