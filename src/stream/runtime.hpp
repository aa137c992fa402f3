#pragma once
// Where the layer-4 services run: the worker's runtime threads (one executor each) and its
// blocking pool for name lookups.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vector>

namespace kirvo::stream {

struct StreamRuntime {
    std::vector<boost::asio::any_io_executor> executors;
    boost::asio::thread_pool* blocking = nullptr;
};

}  // namespace kirvo::stream
