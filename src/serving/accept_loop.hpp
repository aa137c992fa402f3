#pragma once
// The accept loop shared by the HTTP and HTTPS listeners: it names the listener by its socket's
// own address, accepts onto the runtime threads in turn and hands each connection on, until the
// group is told to stop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serving/notifier.hpp"

namespace kirvo::serving {

// Takes one accepted connection (already close-on-exec) and its peer.
using ConnectionStarter = std::function<void(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)>;

struct AcceptLoopLabels {
    std::string_view failed;        // ERROR "{failed}: {error}" when the listener cannot start
    std::string_view accept_error;  // ERROR "{accept_error}: {error}" for paused accept failures
    // An error showing that the listening socket itself is unusable ends the loop with the
    // `failed` line instead of pausing it.
    bool end_when_unusable = false;
};

// `make_starter` is called once with the listener address text ("a.b.c.d:port" or
// "[v6]:port" as the system reports the socket's address) before the first accept.
boost::asio::awaitable<void> run_accept_loop(ShutdownReceiver shutdown,
                                             std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                             std::vector<boost::asio::any_io_executor> conn_executors,
                                             AcceptLoopLabels labels,
                                             std::function<ConnectionStarter(const std::string&)> make_starter);

}  // namespace kirvo::serving
