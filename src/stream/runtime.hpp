#pragma once
// Where the layer-4 services run: the worker's runtime threads (one executor each) and its
// blocking pool for name lookups.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <vector>

namespace kirvo::stream {

struct StreamRuntime {
    std::vector<boost::asio::any_io_executor> executors;
    boost::asio::thread_pool* blocking = nullptr;
    // The ports of the worker's other UDP listeners (HTTP/3): the UDP services drop datagrams
    // from a local address on any of them, as on their own ports.
    std::vector<std::uint16_t> other_udp_ports;
};

}  // namespace kirvo::stream
