/*
 * Turns backend URLs into origins and request targets, and carries the bytes of one backend
 * connection held as a TCP socket or a TLS stream. Awaited reads and writes go to whichever stream
 * the variant holds, while shutdown, close and the idle probe act on the TCP socket underneath.
 * The calls that don't wait serve plain TCP and otherwise report nothing done, so callers fall
 * back to the awaited ones. For a tunnel, TransportByteStream hands out leftover bytes before it
 * reads the connection.
 */
#include "proxy/transport.hpp"

#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <cstring>

#include "core/async.hpp"
#include "core/text.hpp"
#include "proxy/uri_syntax.hpp"

namespace kirvo::router {

namespace asio = boost::asio;
using boost::system::error_code;

std::string Origin::key() const {
    std::string out = tls ? "https://" : "http://";
    out += authority();
    if (h2_only) out += "#h2";
    return out;
}

std::string Origin::authority() const {
    std::string out;
    // Without brackets an IPv6 address would run into its port: ::1 with port 8080 becomes
    // [::1]:8080.
    if (host.find(':') != std::string::npos) out = "[" + host + "]";
    else out = host;
    if (port != (tls ? 443 : 80)) {
        out += ':';
        out += std::to_string(port);
    }
    return out;
}

core::Result<Origin> origin_of(std::string_view uri) {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) return core::KirvoError::http_engine("http1", "invalid backend URL " + std::string(uri));
    const std::string scheme = core::to_ascii_lower(parsed->scheme());
    Origin o;
    if (scheme == "http") {
    } else if (scheme == "https") {
        o.tls = true;
    } else if (scheme == "grpc") {
        o.h2_only = true;
    } else if (scheme == "grpcs") {
        o.tls = true;
        o.h2_only = true;
    } else {
        return core::KirvoError::http_engine("http1", "unsupported upstream scheme " + std::string(parsed->scheme()));
    }
    o.scheme = o.tls ? "https" : "http";
    if (!parsed->has_authority() || parsed->host_address().empty())
        return core::KirvoError::http_engine("http1", "backend URL has no host: " + std::string(uri));
    const auto type = parsed->host_type();
    o.host_is_ip = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
    o.host = parsed->host_address();
    // Names differing only in case must share one key.
    if (!o.host_is_ip) o.host = core::to_ascii_lower(o.host);
    // The default follows TLS, not the written scheme: grpc without a port gets 80, grpcs 443.
    o.port = o.tls ? 443 : 80;
    if (parsed->has_port()) {
        auto port = core::parse_plain_u16(parsed->port());
        if (!port || *port == 0) return core::KirvoError::http_engine("http1", "invalid port in backend URL " + std::string(uri));
        o.port = *port;
    }
    return o;
}

core::Result<std::string> origin_form_target(std::string_view target) {
    if (const std::optional<std::string_view> rest = plain_absolute_uri_rest(target)) {
        std::string out;
        // An authority followed directly by a query still needs a path: a rest of "?x=1" becomes
        // "/?x=1".
        if (rest->empty() || rest->front() == '?') out = "/";
        out += *rest;
        return out;
    }
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) return core::KirvoError::http_engine("http1", "invalid request target " + std::string(target));
    std::string out(parsed->encoded_path());
    if (out.empty()) out = "/";
    // Asks for presence, not content, so a bare trailing "?" is kept; a fragment is dropped.
    if (parsed->has_query()) {
        out += '?';
        out += parsed->encoded_query();
    }
    return out;
}

core::KirvoError io_error_from(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
        return core::KirvoError::io_errno(ec.value());
    // Codes from other categories, such as TLS ones, are no errno values, so they become EIO and
    // keep their message.
    return core::KirvoError::io(core::IoError::custom(EIO, ec.message()));
}

asio::awaitable<std::tuple<error_code, std::size_t>> Transport::read_some(asio::mutable_buffer buf) {
    if (auto* t = std::get_if<Tls>(&s_)) return t->async_read_some(buf, core::use_nothrow);
    return std::get<Tcp>(s_).async_read_some(buf, core::use_nothrow);
}

namespace {

// `bufs` is copied into the coroutine, but the bytes it points to, and a span's array, must live
// until the write ends.
template <class Buffers>
asio::awaitable<error_code> write_whole(std::variant<Transport::Tcp, Transport::Tls>& s, Buffers bufs) {
    if (auto* t = std::get_if<Transport::Tls>(&s)) {
        auto [ec, n] = co_await asio::async_write(*t, bufs, core::use_nothrow);
        (void)n;
        co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(std::get<Transport::Tcp>(s), bufs, core::use_nothrow);
    (void)n;
    co_return ec;
}

}  // namespace

asio::awaitable<error_code> Transport::write_all(std::span<const asio::const_buffer> bufs) {
    return write_whole(s_, bufs);
}

asio::awaitable<error_code> Transport::write_all(std::string_view bytes) {
    return write_whole(s_, asio::const_buffer(bytes.data(), bytes.size()));
}

// May send just a part: the caller must write the rest from the returned offset. Zero with `ec`
// clear means wait, not failure.
std::size_t Transport::send_now(std::string_view bytes, error_code& ec) noexcept {
    ec.clear();
    auto* tcp = std::get_if<Tcp>(&s_);
    if (tcp == nullptr || !tcp->is_open() || bytes.empty()) return 0;
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a process-ending SIGPIPE.
        const ssize_t n = ::send(tcp->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

bool Transport::read_now(asio::mutable_buffer buf, error_code& ec, std::size_t& n) noexcept {
    ec.clear();
    n = 0;
    auto* tcp = std::get_if<Tcp>(&s_);
    // An empty buffer is refused because a zero-length receive looks like end of stream.
    if (tcp == nullptr || !tcp->is_open() || buf.size() == 0) return false;
    return core::recv_now(tcp->native_handle(), buf, ec, n);
}

Transport::Tcp& Transport::socket() noexcept {
    if (auto* t = std::get_if<Tls>(&s_)) return t->next_layer();
    return std::get<Tcp>(s_);
}

void Transport::shutdown_write() noexcept {
    error_code ec;
    socket().shutdown(Tcp::shutdown_send, ec);
}

void Transport::close() noexcept {
    error_code ec;
    socket().close(ec);
}

bool Transport::looks_idle_and_open() noexcept {
    if (!socket().is_open()) return false;
    char c;
    // Peeking leaves a waiting byte for the next read. A result of 0 (end of stream) or 1 (unread
    // byte) both mean not reusable.
    const ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<core::Result<std::size_t>> TransportByteStream::read_some(std::span<char> buf) {
    if (!pending_.empty()) {
        // With 10000 bytes pending and an 8192-byte buffer, two calls return 8192 and 1808.
        const std::size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_.erase(0, n);
        co_return n;
    }
    auto [ec, n] = co_await t_.read_some(asio::buffer(buf.data(), buf.size()));
    // The tunnel takes 0 as end of stream, so a TLS peer closing without close_notify counts as an
    // end, not an error.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return io_error_from(ec);
    co_return n;
}

asio::awaitable<core::Status> TransportByteStream::write_all(std::span<const char> buf) {
    auto ec = co_await t_.write_all(std::string_view(buf.data(), buf.size()));
    if (ec) co_return io_error_from(ec);
    co_return core::Status{};
}

asio::awaitable<core::Status> TransportByteStream::shutdown_write() {
    t_.shutdown_write();
    co_return core::Status{};
}

}  // namespace kirvo::router
