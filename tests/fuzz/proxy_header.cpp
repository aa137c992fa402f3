// The PROXY header a load balancer sends (or anyone who reaches a port that expects one): the
// reader, over a real stream, must decide on any bytes without crashing or waiting for ever,
// and keep the bytes it read past the header.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serving/proxy_header.hpp"
#include "socket_feed.hpp"

namespace {

boost::asio::awaitable<void> read_header(boost::asio::ip::tcp::socket& sock, std::string_view all, bool& done) {
    auto read = co_await kirvo::serving::parse_proxy_header(sock, true, std::chrono::seconds(5));
    // What was read past the header is the start of the client's data.
    if (read.ok() && all.find(read->surplus) == std::string_view::npos) std::abort();
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace asio = boost::asio;
    const int fd = kirvo::fuzz::socket_with_input(data, size);
    if (fd < 0) return 0;
    asio::io_context io;
    // The reader only reads and closes: any stream socket will do for it.
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return 0;
    }
    bool done = false;
    asio::co_spawn(io, read_header(sock, std::string_view(reinterpret_cast<const char*>(data), size), done),
                   asio::detached);
    io.run();
    if (!done) std::abort();
    return 0;
}
