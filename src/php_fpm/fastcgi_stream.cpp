#include "php_fpm/fastcgi_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <cstring>

#include "core/async.hpp"
#include "proxy/connector.hpp"

namespace kirvo::php_fpm {

namespace asio = boost::asio;
using generic_stream = asio::generic::stream_protocol;
using boost::system::error_code;

namespace {

constexpr std::size_t READ_BUFFER = 64 * 1024;

thread_local std::unique_ptr<char[]> t_spare_buffer;

core::KirvoError io_error(const error_code& ec) {
    return core::KirvoError::io(core::IoError::custom(ec.value(), ec.message()));
}

core::Result<generic_stream::endpoint> unix_endpoint(std::string_view path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        return core::KirvoError::io(core::IoError::custom(ENAMETOOLONG, "invalid unix socket path"));
    std::memcpy(sa.sun_path, path.data(), path.size());
    // An abstract name (first byte NUL) is exactly its bytes; a path ends with its NUL.
    const std::size_t len = offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '\0' ? 0 : 1);
    return generic_stream::endpoint(&sa, len, 0);
}

asio::awaitable<core::Result<generic_stream::socket>> connect_endpoint(const generic_stream::endpoint& ep) {
    auto ex = co_await asio::this_coro::executor;
    generic_stream::socket s(ex);
    error_code ec;
    s.open(ep.protocol(), ec);
    if (ec) co_return io_error(ec);
    auto [cec] = co_await s.async_connect(ep, core::use_nothrow);
    if (cec) co_return io_error(cec);
    co_return std::move(s);
}

// The addresses of a host and port: an IP literal directly (the common case, every request
// when connections are not kept), a name on the blocking pool when there is one.
asio::awaitable<core::Result<std::vector<asio::ip::tcp::endpoint>>> resolve_target(asio::thread_pool* pool,
                                                                                  const std::string& host,
                                                                                  const std::string& port) {
    std::uint16_t number = 0;
    const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
    const bool numeric = perr == std::errc() && end == port.data() + port.size();
    if (numeric && pool) co_return co_await router::resolve_host(*pool, host, number);
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (numeric && !ec) co_return std::vector<asio::ip::tcp::endpoint>{asio::ip::tcp::endpoint(literal, number)};
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, core::use_nothrow);
    if (rec) co_return io_error(rec);
    std::vector<asio::ip::tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
}

asio::awaitable<core::Result<generic_stream::socket>> connect_any(const FastcgiTarget& target,
                                                                  asio::thread_pool* pool) {
    if (target.unix_socket) {
        auto ep = unix_endpoint(target.path_or_address);
        if (!ep.ok()) co_return std::move(ep).error();
        co_return co_await connect_endpoint(*ep);
    }
    // host:port, [v6]:port
    std::string_view text = target.path_or_address;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        co_return core::KirvoError::io(core::IoError::custom(EINVAL, "invalid socket address"));
    std::string host(text.substr(0, colon));
    const std::string port(text.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto results = co_await resolve_target(pool, host, port);
    if (!results.ok()) co_return std::move(results).error();
    if (results->empty())
        co_return core::KirvoError::io(core::IoError::custom(EHOSTUNREACH, "could not resolve to any address"));
    std::optional<core::KirvoError> last;
    for (const auto& ep : *results) {
        generic_stream::endpoint gep(ep.data(), ep.size(), IPPROTO_TCP);
        auto s = co_await connect_endpoint(gep);
        if (s.ok()) co_return s;
        last = std::move(s).error();
    }
    co_return std::move(*last);
}

}  // namespace

asio::awaitable<core::Result<FastCgiStream>> connect_fastcgi(const FastcgiTarget& target,
                                                             std::chrono::milliseconds timeout,
                                                             asio::thread_pool* pool) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto won = co_await (connect_any(target, pool) || timer.async_wait(core::use_nothrow));
    if (won.index() == 1) co_return core::KirvoError::php("php-fpm connect timeout");
    auto s = std::move(std::get<0>(won));
    if (!s.ok()) co_return std::move(s).error();
    co_return FastCgiStream(std::move(*s));
}

asio::awaitable<core::Status> FastCgiStream::write_all(std::vector<asio::const_buffer> buffers,
                                                       std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto won = co_await (asio::async_write(sock_, buffers, core::use_nothrow) || timer.async_wait(core::use_nothrow));
    if (won.index() == 1) co_return core::KirvoError::php("php-fpm send timeout");
    auto [ec, n] = std::get<0>(won);
    if (ec) co_return io_error(ec);
    co_return core::Status{};
}

void ReadBufferRelease::operator()(char* p) const noexcept {
    if (size == READ_BUFFER && !t_spare_buffer) {
        t_spare_buffer.reset(p);
        return;
    }
    delete[] p;
}

asio::awaitable<core::Result<bool>> FastCgiStream::fill(std::size_t n) {
    if (!buf_) {
        cap_ = READ_BUFFER;
        char* p = t_spare_buffer ? t_spare_buffer.release() : new char[READ_BUFFER];
        buf_ = std::unique_ptr<char[], ReadBufferRelease>(p, ReadBufferRelease{READ_BUFFER});
    }
    if (end_ - pos_ >= n) co_return true;
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (cap_ < n) {
        std::unique_ptr<char[], ReadBufferRelease> bigger(new char[n], ReadBufferRelease{n});
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = n;
    }
    while (end_ < n) {
        auto [ec, got] = co_await sock_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                                                        core::use_nothrow);
        if (ec == asio::error::eof) co_return false;
        if (ec) co_return io_error(ec);
        end_ += got;
    }
    co_return true;
}

asio::awaitable<core::Status> FastCgiStream::read_response(ResponseCollector& out) {
    const auto ended = [] { return core::KirvoError::php("fastcgi response ended before END_REQUEST"); };
    while (!out.complete()) {
        auto have = co_await fill(FCGI_HEADER_LEN);
        if (!have.ok()) co_return std::move(have).error();
        if (!*have) co_return ended();
        const RecordHeader h = parse_record_header(reinterpret_cast<const unsigned char*>(buf_.get() + pos_));
        if (h.version != FCGI_VERSION)
            co_return core::KirvoError::php(fmt::format("unsupported fastcgi record version {}", h.version));
        const std::size_t total = FCGI_HEADER_LEN + h.content_length + h.padding_length;
        have = co_await fill(total);
        if (!have.ok()) co_return std::move(have).error();
        if (!*have) co_return ended();
        const std::string_view content(buf_.get() + pos_ + FCGI_HEADER_LEN, h.content_length);
        pos_ += total;
        if (auto st = out.take(h.type, content); !st.ok()) co_return st;
    }
    co_return core::Status{};
}

}  // namespace kirvo::php_fpm
