#include "php_fpm/fastcgi_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>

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

// The host (without the brackets of an IPv6 address) and the port text of "host:port" or
// "[v6]:port"; none without a colon.
struct HostPort {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
};
std::optional<HostPort> split_host_port(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    HostPort hp{text.substr(0, colon), text.substr(colon + 1)};
    hp.bracketed = hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']';
    if (hp.bracketed) hp.host = hp.host.substr(1, hp.host.size() - 2);
    return hp;
}

// The addresses to try for `target`, in order.
asio::awaitable<core::Result<std::vector<generic_stream::endpoint>>> target_endpoints(const FastcgiTarget& target,
                                                                                    asio::thread_pool* pool) {
    if (target.unix_socket) {
        auto ep = unix_endpoint(target.path_or_address);
        if (!ep.ok()) co_return std::move(ep).error();
        co_return std::vector<generic_stream::endpoint>{*ep};
    }
    const std::optional<HostPort> hp = split_host_port(target.path_or_address);
    if (!hp) co_return core::KirvoError::io(core::IoError::custom(EINVAL, "invalid socket address"));
    const std::string host(hp->host);
    const std::string port(hp->port);
    auto results = co_await resolve_target(pool, host, port);
    if (!results.ok()) co_return std::move(results).error();
    if (results->empty())
        co_return core::KirvoError::io(core::IoError::custom(EHOSTUNREACH, "could not resolve to any address"));
    std::vector<generic_stream::endpoint> out;
    out.reserve(results->size());
    for (const auto& ep : *results) out.emplace_back(ep.data(), ep.size(), IPPROTO_TCP);
    co_return out;
}

// Whether `target` names its addresses directly (no lookup that could outlast the time limit).
bool literal_target(const FastcgiTarget& target) {
    if (target.unix_socket) return true;
    const std::optional<HostPort> hp = split_host_port(target.path_or_address);
    if (!hp) return true;  // refused at once
    error_code ec;
    (void)asio::ip::make_address(hp->host, ec);
    return !ec;
}

// The one address of a target that names it as an IPv4 or IPv6 literal and a port (what every
// request of a location without kept connections connects to), parsed without a lookup; none for
// anything else (a Unix socket, a name, a malformed text), which goes the general way.
std::optional<generic_stream::endpoint> literal_ip_endpoint(const FastcgiTarget& target) {
    if (target.unix_socket) return std::nullopt;
    const std::optional<HostPort> hp = split_host_port(target.path_or_address);
    if (!hp || hp->port.empty()) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (perr != std::errc() || end != hp->port.data() + hp->port.size()) return std::nullopt;
    const std::string_view host = hp->host;
    char name[INET6_ADDRSTRLEN + 1];
    if (host.empty() || host.size() >= sizeof name) return std::nullopt;
    std::memcpy(name, host.data(), host.size());
    name[host.size()] = '\0';
    if (!hp->bracketed) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (::inet_pton(AF_INET, name, &sa.sin_addr) == 1)
            return generic_stream::endpoint(&sa, sizeof sa, IPPROTO_TCP);
    }
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, name, &sa6.sin6_addr) == 1)
        return generic_stream::endpoint(&sa6, sizeof sa6, IPPROTO_TCP);
    return std::nullopt;
}

core::KirvoError connect_timeout() { return core::KirvoError::php("php-fpm connect timeout"); }

// The outcome of a connection being made, once its socket is writable.
core::Status connect_outcome(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return io_error(error_code(err, boost::system::system_category()));
    return core::Status{};
}

}  // namespace

std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds limit,
                                                  std::chrono::steady_clock::time_point now) {
    using Clock = std::chrono::steady_clock;
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// The time limit of a stream's steps; while a step runs it is listed with its event loop's.
struct FastCgiStream::Limit {
    generic_stream::socket* sock = nullptr;  // the stream's
    StepDeadlines* home = nullptr;           // the event loop's list, once looked up
    bool listed = false;
    Limit* prev = nullptr;
    Limit* next = nullptr;
    std::chrono::steady_clock::time_point deadline{};
    bool expired = false;
};

// The time limits of an event loop's FastCGI steps. One timer looks over every step that waits,
// every `kTick`, instead of a timer armed and cancelled for each step of each request (each a
// lock of the loop's timer queue, and a cancellation whose handler is posted and run). A step
// ends late by up to a tick, which nothing notices beside limits of seconds and the 20 ms wait
// for a child. The timer stops once no step waits.
class StepDeadlines final : public asio::execution_context::service {
public:
    using key_type = StepDeadlines;
    static inline asio::execution_context::id id;
    static constexpr std::chrono::milliseconds kTick{10};

    explicit StepDeadlines(asio::execution_context& owner) : asio::execution_context::service(owner) {}
    ~StepDeadlines() override { shutdown(); }

    static StepDeadlines& of(const asio::any_io_executor& ex) {
        return asio::use_service<StepDeadlines>(asio::query(ex, asio::execution::context));
    }

    void add(FastCgiStream::Limit& l, const asio::any_io_executor& ex) {
        if (shut_) return;
        l.listed = true;
        l.prev = nullptr;
        l.next = head_;
        if (head_ != nullptr) head_->prev = &l;
        head_ = &l;
        if (!armed_) arm(ex);
    }

    void remove(FastCgiStream::Limit& l) noexcept {
        if (!l.listed) return;
        if (l.prev != nullptr) l.prev->next = l.next;
        else head_ = l.next;
        if (l.next != nullptr) l.next->prev = l.prev;
        l.listed = false;
        l.prev = l.next = nullptr;
    }

private:
    // The event loop is going: no step is looked over any more.
    void shutdown() override {
        shut_ = true;
        ticker_.reset();
        while (head_ != nullptr) remove(*head_);
    }

    void arm(const asio::any_io_executor& ex) {
        if (!ticker_) ticker_.emplace(ex);
        ticker_->expires_after(kTick);
        armed_ = true;
        ticker_->async_wait([this](const error_code& ec) {
            armed_ = false;
            if (ec || shut_) return;
            look();
        });
    }

    // Steps past their deadline end: their stream's pending operation is cancelled (it then
    // fails, and the stream says it timed out).
    void look() {
        const auto now = std::chrono::steady_clock::now();
        for (FastCgiStream::Limit* l = head_; l != nullptr;) {
            FastCgiStream::Limit* next = l->next;
            if (l->deadline <= now) {
                remove(*l);
                l->expired = true;
                error_code ignored;
                l->sock->cancel(ignored);
            }
            l = next;
        }
        if (head_ != nullptr) arm(ticker_->get_executor());
    }

    FastCgiStream::Limit* head_ = nullptr;
    std::optional<asio::steady_timer> ticker_;
    bool armed_ = false;
    bool shut_ = false;
};

FastCgiStream::FastCgiStream(const asio::any_io_executor& ex) : sock_(ex), limit_(std::make_unique<Limit>()) {
    limit_->sock = &sock_;
}

FastCgiStream::FastCgiStream(generic_stream::socket s) : sock_(std::move(s)), limit_(std::make_unique<Limit>()) {
    limit_->sock = &sock_;
}

FastCgiStream::FastCgiStream(FastCgiStream&& other) noexcept
    : sock_(std::move(other.sock_)),
      limit_(std::move(other.limit_)),
      buf_(std::move(other.buf_)),
      cap_(other.cap_),
      pos_(other.pos_),
      end_(other.end_),
      received_any_(other.received_any_),
      connect_pending_(other.connect_pending_),
      connect_deadline_(other.connect_deadline_) {
    // A step still running cancels this socket now.
    if (limit_) limit_->sock = &sock_;
}

FastCgiStream::~FastCgiStream() {
    if (limit_ && limit_->listed) limit_->home->remove(*limit_);
}

bool FastCgiStream::timed_out() const noexcept { return limit_->expired; }

void FastCgiStream::end_step() noexcept {
    if (limit_->listed) limit_->home->remove(*limit_);
}

void FastCgiStream::limit_step(std::chrono::steady_clock::time_point deadline) {
    Limit& l = *limit_;
    l.expired = false;
    l.deadline = deadline;  // a step still listed (the one before) goes on under the new one
    if (l.listed) return;
    if (l.home == nullptr) l.home = &StepDeadlines::of(sock_.get_executor());
    l.home->add(l, sock_.get_executor());
}

asio::awaitable<core::Status> FastCgiStream::connect(const generic_stream::endpoint& ep,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     bool confirm_by_first_write) {
    error_code ec;
    if (sock_.is_open()) sock_.close(ec);
    connect_pending_ = false;
    // Made non-blocking from the start, and connected by hand: a connection to a local php-fpm
    // is usually complete when `connect` returns, and then needs no turn of the event loop.
    const int fd = ::socket(ep.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ep.protocol().protocol());
    if (fd < 0) co_return io_error(error_code(errno, boost::system::system_category()));
    sock_.assign(ep.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return io_error(ec);
    }
    core::adopt_own_descriptor(sock_);
    // Nothing can be read from a socket not yet connected, and whatever comes once it is brings a
    // readiness event: the first wait for the answer then waits without a receive that finds
    // nothing (php-fpm's answer is never there as soon as the request went).
    core::found_empty(sock_);
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return core::Status{};
    if (errno != EINPROGRESS && errno != EAGAIN)
        co_return io_error(error_code(errno, boost::system::system_category()));
    if (confirm_by_first_write && errno == EINPROGRESS) {
        connect_pending_ = true;
        connect_deadline_ = deadline;
        co_return core::Status{};
    }
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1) co_return co_await wait_connected(deadline);
    // Writable and nothing wrong: connected, without asking for the outcome.
    if ((ready.revents & (POLLERR | POLLHUP)) == 0) co_return core::Status{};
    co_return connect_outcome(fd);
}

asio::awaitable<core::Status> FastCgiStream::wait_connected(std::chrono::steady_clock::time_point deadline) {
    connect_pending_ = false;
    limit_step(deadline);
    auto [wec] = co_await sock_.async_wait(generic_stream::socket::wait_write, core::use_nothrow);
    end_step();
    if (wec && limit_->expired) co_return connect_timeout();
    if (wec) co_return io_error(wec);
    co_return connect_outcome(sock_.native_handle());
}

namespace {

// A target written as an address: one connection, in a coroutine of its own (the road of nearly
// every request, kept apart from the frame the lookup of a name needs).
asio::awaitable<core::Result<FastCgiStream>> connect_endpoint(generic_stream::endpoint ep,
                                                              std::chrono::steady_clock::time_point deadline) {
    FastCgiStream stream(co_await asio::this_coro::executor);
    core::Status st = co_await stream.connect(ep, deadline, true);
    if (!st.ok()) co_return std::move(st).error();
    co_return std::move(stream);
}

asio::awaitable<core::Result<FastCgiStream>> connect_by_name(FastcgiTarget target,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             asio::thread_pool* pool) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    core::Result<std::vector<generic_stream::endpoint>> eps = core::KirvoError::php("php-fpm connect timeout");
    if (literal_target(target)) {
        eps = co_await target_endpoints(target, pool);
    } else {
        // A lookup cannot be cancelled: past the limit it is left to finish on its own.
        asio::steady_timer timer(ex, deadline);
        auto won = co_await (target_endpoints(target, pool) || timer.async_wait(core::use_nothrow));
        if (won.index() == 1) co_return connect_timeout();
        eps = std::move(std::get<0>(won));
    }
    if (!eps.ok()) co_return std::move(eps).error();
    FastCgiStream stream(ex);
    std::optional<core::KirvoError> last;
    for (const auto& ep : *eps) {
        core::Status st = co_await stream.connect(ep, deadline);
        if (st.ok()) co_return std::move(stream);
        if (stream.timed_out()) co_return std::move(st).error();
        last = std::move(st).error();
    }
    co_return std::move(*last);
}

}  // namespace

asio::awaitable<core::Result<FastCgiStream>> connect_fastcgi(const FastcgiTarget& target,
                                                             std::chrono::milliseconds timeout,
                                                             asio::thread_pool* pool) {
    const auto deadline = deadline_in(timeout);
    if (std::optional<generic_stream::endpoint> ep = literal_ip_endpoint(target))
        return connect_endpoint(std::move(*ep), deadline);
    return connect_by_name(target, deadline, pool);
}

core::Status FastCgiStream::send_now(std::span<const asio::const_buffer> buffers, std::size_t& sent) {
    sent = 0;
    if (buffers.empty() || buffers.size() > 64) return core::Status{};
    iovec iov[64];
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        iov[i].iov_base = const_cast<void*>(buffers[i].data());
        iov[i].iov_len = buffers[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = buffers.size();
    ssize_t n;
    do {
        n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Status{};
        return io_error(error_code(errno, boost::system::system_category()));
    }
    connect_pending_ = false;
    sent = static_cast<std::size_t>(n);
    return core::Status{};
}

asio::awaitable<core::Status> FastCgiStream::write_rest(std::span<const asio::const_buffer> buffers, std::size_t sent,
                                                        std::chrono::milliseconds timeout) {
    std::vector<asio::const_buffer> rest;
    rest.reserve(buffers.size());
    for (const asio::const_buffer& b : buffers) {
        if (sent >= b.size()) {
            sent -= b.size();
            continue;
        }
        rest.push_back(b + sent);
        sent = 0;
    }
    if (rest.empty()) co_return core::Status{};
    if (connect_pending_)
        if (core::Status st = co_await wait_connected(connect_deadline_); !st.ok()) co_return st;
    limit_step(deadline_in(timeout));
    auto [ec, n] = co_await asio::async_write(sock_, rest, core::use_nothrow);
    end_step();
    if (!ec) co_return core::Status{};
    if (limit_->expired) co_return core::KirvoError::php("php-fpm send timeout");
    co_return io_error(ec);
}

asio::awaitable<core::Status> FastCgiStream::write_all(std::vector<asio::const_buffer> buffers,
                                                       std::chrono::milliseconds timeout) {
    std::size_t sent = 0;
    if (core::Status st = send_now(buffers, sent); !st.ok()) co_return st;
    if (sent == asio::buffer_size(buffers)) co_return core::Status{};
    co_return co_await write_rest(buffers, sent, timeout);
}

void ReadBufferRelease::operator()(char* p) const noexcept {
    if (size == READ_BUFFER && !t_spare_buffer) {
        t_spare_buffer.reset(p);
        return;
    }
    delete[] p;
}

asio::awaitable<core::Result<bool>> FastCgiStream::fill(std::size_t n, LazyLimit* lazy) {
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
        // The time may have run out while no read was waiting (between two of them).
        if (limit_->expired) co_return io_error(asio::error::operation_aborted);
        if (lazy && !lazy->armed) {
            limit_step(lazy->deadline);
            lazy->armed = true;
        }
        // Read by a plain call unless the socket is known to be empty (php-fpm's answer is seldom
        // there so soon), else once the socket says something came.
        const asio::mutable_buffer room(buf_.get() + end_, cap_ - end_);
        boost::system::error_code ec;
        std::size_t got = 0;
        if (!core::try_receive(sock_, room, ec, got)) std::tie(ec, got) = co_await core::recv_when_ready(sock_, room);
        if (ec == asio::error::eof) co_return false;
        if (ec) co_return io_error(ec);
        end_ += got;
        received_any_ = true;
    }
    co_return true;
}

asio::awaitable<core::Status> FastCgiStream::await_answer(std::chrono::steady_clock::time_point deadline) {
    limit_step(deadline);
    auto have = co_await fill(1);
    end_step();
    if (have.ok() && *have) co_return core::Status{};
    if (have.ok()) co_return core::KirvoError::php("fastcgi response ended before END_REQUEST");
    if (limit_->expired) co_return core::KirvoError::php("php-fpm read timeout");
    co_return std::move(have).error();
}

generic_stream::socket FastCgiStream::release_socket() {
    buf_.reset();
    cap_ = pos_ = end_ = 0;
    return std::move(sock_);
}

bool FastCgiStream::take_records(ResponseCollector& out, ReadGoal goal, std::size_t& taken, std::size_t& need,
                                 core::Status& st) {
    st = core::Status{};
    for (;;) {
        if (out.complete() || (goal == ReadGoal::HeadDone && out.head_done()) ||
            (goal == ReadGoal::OneRecord && taken > 0))
            return true;
        if (end_ - pos_ < FCGI_HEADER_LEN) {
            need = FCGI_HEADER_LEN;
            return false;
        }
        const RecordHeader h = parse_record_header(reinterpret_cast<const unsigned char*>(buf_.get() + pos_));
        if (h.version != FCGI_VERSION) {
            st = core::KirvoError::php(fmt::format("unsupported fastcgi record version {}", h.version));
            return true;
        }
        const std::size_t total = FCGI_HEADER_LEN + h.content_length + h.padding_length;
        if (end_ - pos_ < total) {
            need = total;
            return false;
        }
        const std::string_view content(buf_.get() + pos_ + FCGI_HEADER_LEN, h.content_length);
        pos_ += total;
        ++taken;
        if (core::Status took = out.take(h.type, content); !took.ok()) {
            st = std::move(took);
            return true;
        }
    }
}

bool FastCgiStream::read_received(ResponseCollector& out, ReadGoal goal, core::Status& st) {
    std::size_t taken = 0;
    std::size_t need = 0;
    return take_records(out, goal, taken, need, st);
}

asio::awaitable<core::Status> FastCgiStream::read_until(ResponseCollector& out,
                                                        std::chrono::steady_clock::time_point deadline, ReadGoal goal) {
    const auto ended = [] { return core::KirvoError::php("fastcgi response ended before END_REQUEST"); };
    // The limit is armed by the first read that must wait: an answer already received (the
    // usual small one, taken whole by the wait for its first byte) is read without it.
    LazyLimit lazy{deadline};
    limit_->expired = false;
    struct StepEnd {
        FastCgiStream* stream;
        const LazyLimit& lazy;
        ~StepEnd() {
            if (lazy.armed) stream->end_step();
        }
    } step_end{this, lazy};
    const auto failed = [this](core::Result<bool>& have) {
        return limit_->expired ? core::KirvoError::php("php-fpm read timeout") : std::move(have).error();
    };
    std::size_t taken = 0;
    for (;;) {
        // Records already in the buffer (a small answer arrives whole) need no read.
        std::size_t need = 0;
        core::Status st;
        if (take_records(out, goal, taken, need, st)) co_return st;
        auto have = co_await fill(need, &lazy);
        if (!have.ok()) co_return failed(have);
        if (!*have) co_return ended();
    }
}

}  // namespace kirvo::php_fpm
