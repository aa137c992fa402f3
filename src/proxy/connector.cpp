/*
 * Turns an origin into a connected transport that is ready for HTTP. connect_origin drives the
 * steps in order: it takes endpoints from a literal address or from resolve_host, hands them to
 * connect_any, sets the socket options and, for a TLS origin, does the handshake on that same
 * socket. connect_any splits the endpoints by family and races two try_family coroutines, which
 * share one Race to learn whether both have failed. The lower steps return plain I/O errors, and
 * connect_origin wraps them with the origin's authority.
 */
#include "proxy/connector.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "core/async.hpp"

namespace kirvo::router {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

core::KirvoError connect_error(const Origin& o, std::string_view what) {
    return core::KirvoError::http_engine("http1", fmt::format("error trying to connect to {}: {}", o.authority(), what));
}

// A refused option does not fail the connection, as the results are not looked at. TCP_NODELAY
// sends small writes at once instead of holding them back to be merged.
void set_backend_options(tcp::socket& s) {
    const int fd = s.native_handle();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = kKeepaliveIdleSecs;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

// Shared by the try_family coroutines of one connect_any call. `failed` counts families that ran
// out of addresses; a cancelled one is not counted.
struct Race {
    int failed = 0;
    std::string last_error;
};

// Tries each address of one family in turn after `delay`. A family that fails waits for the
// other one (the race is decided by the first success, or by both failing).
asio::awaitable<core::Result<tcp::socket>> try_family(std::vector<tcp::endpoint> eps, std::chrono::milliseconds delay,
                                                      std::shared_ptr<Race> race, int families) {
    auto ex = co_await asio::this_coro::executor;
    if (delay.count() > 0) {
        // If the other family connects during the delay, this wait is cancelled and the coroutine
        // ends before it has opened a socket.
        asio::steady_timer t(ex, delay);
        auto [ec] = co_await t.async_wait(core::use_nothrow);
        if (ec) co_return core::KirvoError::io_errno(ECANCELED);
    }
    std::string error = "no addresses";
    for (const auto& ep : eps) {
        auto sock = open_socket(ex, ep);
        if (!sock.ok()) {
            error = sock.error().text();
            continue;
        }
        auto [ec] = co_await sock->async_connect(ep, core::use_nothrow);
        if (!ec) co_return std::move(*sock);
        if (ec == asio::error::operation_aborted) co_return core::KirvoError::io_errno(ECANCELED);
        error = ec.message();
    }
    race->last_error = error;
    // With two families the first to fail sees 1 < 2 and parks, because returning would end the
    // race for a family that may still connect. The second sees 2 < 2 and returns, and its error
    // is the one reported. With one family 1 < 1 is false, so nothing waits.
    if (++race->failed < families) {
        // Let the other family finish; this wait ends when the race is decided.
        asio::steady_timer forever(ex, std::chrono::steady_clock::time_point::max());
        (void)co_await forever.async_wait(core::use_nothrow);
    }
    co_return core::KirvoError::io(core::IoError::custom(ECONNREFUSED, race->last_error));
}

asio::awaitable<core::Result<tcp::socket>> connect_any(std::vector<tcp::endpoint> eps) {
    using namespace asio::experimental::awaitable_operators;
    if (eps.empty()) co_return core::KirvoError::io(core::IoError::custom(EADDRNOTAVAIL, "no addresses"));
    std::vector<tcp::endpoint> first, second;
    const bool v6 = eps.front().address().is_v6();
    // The family of the first address leads, and the order inside each family is kept: v6 a, v4 b,
    // v6 c gives first = a, c and second = b.
    for (auto& ep : eps) (ep.address().is_v6() == v6 ? first : second).push_back(ep);
    auto race = std::make_shared<Race>();
    if (second.empty()) co_return co_await try_family(std::move(first), {}, race, 1);
    // The || operator ends with whichever coroutine returns first and cancels the other one's
    // pending wait or connect. The winner can still hold an error, when both families failed.
    auto won = co_await (try_family(std::move(first), {}, race, 2) ||
                         try_family(std::move(second), kFallbackDelay, race, 2));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::move(std::get<1>(won));
}

// ALPN wants a length byte before each protocol name, so the full list takes 3 + 9 = 12 bytes. The
// order states the preference, and h2_only wins if both flags are set.
std::string alpn_wire(const ConnectOptions& opts) {
    using namespace std::string_literals;
    if (opts.h2_only) return "\x02h2"s;
    if (opts.http1_only) return "\x08http/1.1"s;
    return "\x02h2\x08http/1.1"s;
}

}  // namespace

core::Result<tcp::socket> open_socket(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return core::KirvoError::io_errno(errno);
    tcp::socket s(ex);
    error_code ec;
    s.assign(ep.protocol(), fd, ec);
    // A failed assign has not taken the descriptor, so it must be closed here; after success the
    // socket object owns it.
    if (ec) {
        ::close(fd);
        return core::KirvoError::io_errno(ec.value());
    }
    return s;
}

asio::awaitable<core::Result<std::vector<tcp::endpoint>>> resolve_host(asio::thread_pool& pool,
                                                                       const std::string& host, std::uint16_t port) {
    using Out = core::Result<std::vector<tcp::endpoint>>;
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
    auto lookup = [host, port]() -> Out {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type getaddrinfo can list an address once per type, and connect_any
        // would try the duplicates. AI_ADDRCONFIG leaves out a family for which this machine has
        // no address configured.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* res = nullptr;
        const std::string service = std::to_string(port);
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        if (rc != 0) {
            // EAI_SYSTEM means that the real cause is in errno; gai_strerror has the text for the
            // other codes.
            std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
            return core::KirvoError::io(core::IoError::custom(EHOSTUNREACH, std::move(text)));
        }
        std::vector<tcp::endpoint> out;
        for (addrinfo* p = res; p; p = p->ai_next) {
            if (p->ai_family == AF_INET) {
                const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sa->sin_addr, 4);
                out.emplace_back(asio::ip::address_v4(b), port);
            } else if (p->ai_family == AF_INET6) {
                const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sa->sin6_addr, 16);
                // The scope id names the interface of a link-local address, which cannot be
                // reached without it.
                out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id), port);
            }
        }
        ::freeaddrinfo(res);
        return out;
    };
    co_return co_await core::run_blocking(pool, lookup);
}

asio::awaitable<core::Result<Connected>> connect_origin(const Origin& origin, const ConnectOptions& opts) {
    std::vector<tcp::endpoint> eps;
    if (origin.host_is_ip) {
        // This overload throws on text that is not an address, so host_is_ip may be true only for
        // a host that parses.
        eps.emplace_back(asio::ip::make_address(origin.host), origin.port);
    } else {
        if (!opts.blocking) co_return connect_error(origin, "no resolver pool");
        auto resolved = co_await resolve_host(*opts.blocking, origin.host, origin.port);
        if (!resolved.ok()) co_return connect_error(origin, "dns error: " + resolved.error().text());
        eps = std::move(*resolved);
    }
    auto sock = co_await connect_any(std::move(eps));
    if (!sock.ok()) co_return connect_error(origin, sock.error().text());
    set_backend_options(*sock);
    // Without TLS there is no ALPN to choose a protocol, so HTTP/2 is spoken only if the options
    // demand it.
    if (!origin.tls) co_return Connected{Transport(std::move(*sock)), opts.h2_only};

    if (!opts.tls) co_return connect_error(origin, "no TLS configuration");
    Transport::Tls stream(std::move(*sock), *opts.tls->context);
    SSL* ssl = stream.native_handle();
    // These settings must come before the handshake that uses them. SNI carries host names only,
    // so a literal address sends none; with `verify` on it is matched against the certificate's IP
    // entries instead of its names.
    if (!origin.host_is_ip) {
        SSL_set_tlsext_host_name(ssl, origin.host.c_str());
        if (opts.tls->verify) SSL_set1_host(ssl, origin.host.c_str());
    } else if (opts.tls->verify) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), origin.host.c_str());
    }
    const std::string alpn = alpn_wire(opts);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, core::use_nothrow);
    if (ec) {
        std::string what = "tls handshake failed: " + ec.message();
        // The handshake error alone does not say what was wrong with the certificate, so the
        // verify result is added when there is one.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            what += " (";
            what += X509_verify_cert_error_string(verify);
            what += ")";
        }
        co_return connect_error(origin, what);
    }
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    // If the server picks no protocol, proto_len is 0 and the empty text differs from "h2", so
    // HTTP/1 is used unless h2_only is set.
    const bool h2 = opts.h2_only ||
                    (!opts.http1_only && std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2");
    co_return Connected{Transport(std::move(stream)), h2};
}

}  // namespace kirvo::router
