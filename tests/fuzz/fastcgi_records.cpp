// A FastCGI application's answer, record by record, over a real stream: any bytes must end in
// a complete response or an error, with STDOUT and STDERR kept within their limits.
//
// Input: one byte choosing the STDOUT limit (0: the default), then the bytes the application
// sends.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "php_fpm/cgi_response.hpp"
#include "php_fpm/fastcgi_stream.hpp"
#include "socket_feed.hpp"

namespace {

using namespace kirvo::php_fpm;

boost::asio::awaitable<void> read_all(FastCgiStream& stream, ResponseCollector& out, std::uint64_t limit, bool& done) {
    auto st = co_await stream.read_response(out, std::chrono::seconds(60));
    if (st.ok()) {
        if (!out.complete() || out.stdout_bytes().size() > limit) std::abort();
        (void)parse_cgi_response(out.stdout_bytes());
    }
    if (out.stderr_bytes().size() > STDERR_KEEP_LIMIT + STDERR_TRUNCATED_MARK.size()) std::abort();
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace asio = boost::asio;
    if (size == 0) return 0;
    const std::uint64_t limit = data[0] == 0 ? DEFAULT_OUTPUT_LIMIT : std::uint64_t{data[0]} * 16;
    const int fd = kirvo::fuzz::socket_with_input(data + 1, size - 1);
    if (fd < 0) return 0;
    asio::io_context io;
    asio::generic::stream_protocol::socket sock(io);
    boost::system::error_code ec;
    sock.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd, ec);
    if (ec) {
        ::close(fd);
        return 0;
    }
    FastCgiStream stream(std::move(sock));
    ResponseCollector out(limit);
    bool done = false;
    asio::co_spawn(io, read_all(stream, out, limit, done), asio::detached);
    io.run();
    if (!done) std::abort();
    return 0;
}
