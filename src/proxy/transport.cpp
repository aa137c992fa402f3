#include "proxy/transport.hpp"

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/version.hpp>
#include <boost/asio/post.hpp>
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
    if (!o.host_is_ip) o.host = core::to_ascii_lower(o.host);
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
        if (rest->empty() || rest->front() == '?') out = "/";
        out += *rest;
        return out;
    }
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) return core::KirvoError::http_engine("http1", "invalid request target " + std::string(target));
    std::string out(parsed->encoded_path());
    if (out.empty()) out = "/";
    if (parsed->has_query()) {
        out += '?';
        out += parsed->encoded_query();
    }
    return out;
}

core::KirvoError io_error_from(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
        return core::KirvoError::io_errno(ec.value());
    return core::KirvoError::io(core::IoError::custom(EIO, ec.message()));
}

namespace {

// The readiness operation below is built on the event loop's internal reactor interface as it
// stands in this Boost release; another release may change it, so it has to be rechecked then.
static_assert(BOOST_VERSION / 100 == 1081, "recheck ReadinessOp against this Boost release's reactor");
#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "ReadinessOp expects the epoll reactor"
#endif

// Readiness for reading at no system-call cost. Asio's own wait re-arms the descriptor with
// epoll_ctl each time it starts, and its read tries the socket first: either costs a call
// per exchange. This operation sits in the descriptor's read queue the way a read that found
// nothing does, and completes on the next readiness event of the edge-triggered
// registration. Started right after a read found the socket drained (no event handled in
// between), it misses no arrival.
template <class Handler, class IoExecutor>
class ReadinessOp : public asio::detail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(ReadinessOp);

    ReadinessOp(Handler& handler, const IoExecutor& io_ex)
        : reactor_op(error_code(), &ReadinessOp::do_perform, &ReadinessOp::do_complete),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    // Set once the reactor holds the operation: the reactor's one call while starting it
    // (its speculative attempt) finds nothing new; every later call comes from an event.
    bool queued = false;

    static status do_perform(reactor_op* base) { return static_cast<ReadinessOp*>(base)->queued ? done : not_done; }

    static void do_complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
        auto* o = static_cast<ReadinessOp*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        asio::detail::binder1<Handler, error_code> handler(o->handler_, o->ec_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            asio::detail::fenced_block b(asio::detail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    Handler handler_;
    asio::detail::handler_work<Handler, IoExecutor> work_;
};

// The socket's descriptor state inside the reactor, which the readiness operation is queued on.
struct TcpSocketInternals : Transport::Tcp {
    static auto& of(Transport::Tcp& s) { return (s.*(&TcpSocketInternals::impl_)).get_implementation(); }
};

template <class Handler>
void start_readiness_op(Transport::Tcp& s, asio::detail::reactor& reactor, Handler handler) {
    auto& impl = TcpSocketInternals::of(s);
    using Op = ReadinessOp<Handler, asio::any_io_executor>;
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, s.get_executor());
    Op* op = p.p;
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
    p.v = p.p = nullptr;
    op->queued = true;
}

// The watch's completion: whatever came (bytes, the end of stream, an error, the socket's
// close) wakes a waiting read; with none waiting it marks the idle connection as stale.
struct InputWatchDone {
    std::shared_ptr<Transport::InputWatch> watch;
    bool invoked = false;

    explicit InputWatchDone(std::shared_ptr<Transport::InputWatch> w) : watch(std::move(w)) {}
    InputWatchDone(InputWatchDone&&) noexcept = default;
    InputWatchDone& operator=(InputWatchDone&&) noexcept = default;
    ~InputWatchDone() {
        // Destroyed without running: the event loop is going away. A read still waiting goes
        // with it, as a pending read of the socket's own would (it may hold the connection
        // that holds this watch).
        if (watch && !invoked && watch->waiter) watch->waiter.reset();
    }

    void operator()(const error_code& ec) {
        invoked = true;
        watch->armed = false;
        if (!ec && !watch->waiter) {
            // The event may be one the reactor had collected before the read that drained the
            // socket: only what the socket still holds makes the idle connection stale. With
            // nothing there the state is unknown again (the socket is asked when it matters).
            char c;
            const ssize_t n = ::recv(watch->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        }
        watch->fired = true;
        watch->ec = ec;
        watch->complete(ec);
    }
};

// A cancelled read stops waiting; the watch itself stays queued for the next read.
struct InputWaitCancel {
    std::weak_ptr<Transport::InputWatch> watch;
    asio::any_io_executor executor;
    void operator()(asio::cancellation_type) const {
        const auto w = watch.lock();
        if (!w || !w->waiter) return;
        auto handler = std::move(*w->waiter);
        w->waiter.reset();
        w->waiter_slot = {};
        // Never resumed inside the canceller's own call.
        asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
    }
};

// Parks a read's completion on the watch.
struct StartInputWait {
    std::shared_ptr<Transport::InputWatch> watch;
    asio::any_io_executor executor;
    template <class Handler>
    void operator()(Handler&& handler) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        watch->waiter.emplace(std::forward<Handler>(handler));
        if (slot.is_connected()) {
            watch->waiter_slot = slot;
            slot.template emplace<InputWaitCancel>(InputWaitCancel{watch, executor});
        }
    }
};

}  // namespace

void Transport::InputWatch::complete(error_code result) {
    if (!waiter) return;
    auto handler = std::move(*waiter);
    waiter.reset();
    if (waiter_slot.is_connected()) waiter_slot.clear();
    waiter_slot = {};
    std::move(handler)(result);
}

asio::awaitable<std::tuple<error_code, std::size_t>> Transport::read_some(asio::mutable_buffer buf) {
    if (auto* t = std::get_if<Tls>(&s_)) return t->async_read_some(buf, core::use_nothrow);
    return read_tcp(buf);
}

void Transport::watch_input() {
    InputWatch& w = *watch_;
    if (w.armed) return;
    w.armed = true;
    w.fired = false;
    w.ec = {};
    w.fd = socket().native_handle();
    if (w.reactor == nullptr)
        w.reactor = &asio::use_service<asio::detail::reactor>(asio::query(socket().get_executor(), asio::execution::context));
    start_readiness_op(socket(), *w.reactor, InputWatchDone{watch_});
}

asio::awaitable<std::tuple<error_code>> Transport::wait_input() {
    return asio::async_initiate<decltype(core::use_nothrow), void(error_code)>(
        StartInputWait{watch_, socket().get_executor()}, core::use_nothrow);
}

asio::awaitable<std::tuple<error_code, std::size_t>> Transport::read_tcp(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
    if (!watch_) watch_ = std::make_shared<InputWatch>();
    const std::shared_ptr<InputWatch> w = watch_;
    for (;;) {
        if (w->armed) {
            auto [ec] = co_await wait_input();
            if (ec) co_return std::tuple{ec, std::size_t{0}};
        }
        w->fired = false;
        Tcp& s = std::get<Tcp>(s_);
        if (!s.is_open()) co_return std::tuple{error_code(asio::error::bad_descriptor), std::size_t{0}};
        const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            // Less than asked for: the socket is drained now; from here the reactor says when
            // the next byte comes.
            if (static_cast<std::size_t>(n) < buf.size()) watch_input();
            co_return std::tuple{error_code{}, static_cast<std::size_t>(n)};
        }
        if (n == 0) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            watch_input();
            continue;
        }
        co_return std::tuple{error_code(err, asio::error::get_system_category()), std::size_t{0}};
    }
}

namespace {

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

bool Transport::looks_idle_and_open(bool ask_socket) noexcept {
    if (!socket().is_open()) return false;
    if (watch_ && !is_tls()) {
        if (watch_->fired) return false;
        if (watch_->armed && !ask_socket) return true;
    }
    char c;
    const ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<core::Result<std::size_t>> TransportByteStream::read_some(std::span<char> buf) {
    if (!pending_.empty()) {
        const std::size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_.erase(0, n);
        co_return n;
    }
    auto [ec, n] = co_await t_.read_some(asio::buffer(buf.data(), buf.size()));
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
