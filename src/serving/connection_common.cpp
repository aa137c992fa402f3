/*
 * Holds the steps that HTTP connections share: building and classifying errors, running a handler,
 * starting a connection's task and keeping a waiting connection small. A request goes through
 * serve_request to the plain or the step handler; a good response passes back as it is, while an
 * error or a standard exception becomes one failure that served_answer turns into a plain
 * response. Between requests ParkedSocket and ParkedFacts hold the descriptor and the facts; on
 * wake the socket is taken first, since it yields the local address that ParkedFacts::take needs.
 */
#include "serving/connection_common.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "config/pages.hpp"
#include "core/async.hpp"
#include "core/branding.hpp"
#include "core/http_date.hpp"
#include "core/pooled_alloc.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "pipeline/pages.hpp"
#include "serving/socket_options.hpp"
#include "core/status_reason.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

// Starts at 1 because next_connection_id returns the value from before its increment, so 0 is not
// the first id.
std::atomic<std::uint64_t> CONNECTION_COUNTER{1};

namespace {

// The given text stays in front and the cause follows it, so the prefix tests in caused_by_client
// still match a text that has a cause appended.
std::string with_cause(std::string_view text, const boost::system::error_code& cause) {
    if (!cause) return std::string(text);
    if (cause.category() == boost::system::system_category() ||
        cause.category() == boost::asio::error::get_misc_category()) {
        // Tested before the errno lookup: the value of eof is asio's own number, not an errno, and
        // would be given the message of an unrelated system error.
        if (cause == asio::error::eof) return fmt::format("{}: unexpected end of file", text);
        return fmt::format("{}: {}", text, core::IoError::from_errno(cause.value()).message);
    }
    return fmt::format("{}: {}", text, cause.message());
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// failing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

core::KirvoError http1_error(std::string_view text) { return core::KirvoError::http_engine("http1", std::string(text)); }
core::KirvoError http1_error(std::string_view text, const boost::system::error_code& cause) {
    return core::KirvoError::http_engine("http1", with_cause(text, cause));
}
core::KirvoError http2_error(std::string_view text) { return core::KirvoError::http_engine("h2", std::string(text)); }
core::KirvoError http2_error(std::string_view text, const boost::system::error_code& cause) {
    return core::KirvoError::http_engine("h2", with_cause(text, cause));
}

void tune_accepted_connection(const ServiceContext& ctx, int fd) noexcept {
    // Never corked here: with tcp_nopush the connection is corked only around its response
    // writes, so that nothing else it sends (a TLS handshake above all) waits for the cork's
    // timer. A new connection is not corked, so with the no-delay setting inherited from the
    // listener there is nothing to do.
    if (!ctx.listeners_carry_nodelay) apply_tcp_tuning(fd, ctx.settings.tcp_nodelay, false);
}

bool peer_went_away(const boost::system::error_code& ec) noexcept {
    // A TLS client that closes without close_notify (most do) ends the stream "truncated".
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

// A reset by the peer becomes the bare kEngineIncomplete text, without its cause, which
// caused_by_client recognises and log_connection_error then writes at DEBUG. An error such as
// ETIMEDOUT is not one of the peer's endings and keeps both text and cause.
core::KirvoError http1_io_error(std::string_view text, const boost::system::error_code& ec) {
    return peer_went_away(ec) ? http1_error(kEngineIncomplete) : http1_error(text, ec);
}

bool caused_by_client(const core::KirvoError& error) {
    // An error that carries an I/O error is judged by its code alone; the text tests below are not
    // reached for it.
    if (const core::IoError* io = error.io_error()) {
        switch (io->code) {
            case EACCES:
            case EPERM:
            case ECONNRESET:
            case ECONNABORTED:
            case EPIPE:
                return true;
            default:
                return false;
        }
    }
    if (error.is(core::KirvoError::Kind::HttpEngine)) {
        const std::string& t = error.text();
        if (starts_with(t, kEngineIncomplete) || starts_with(t, kEngineCanceled) ||
            starts_with(t, kEngineChannelClosed))
            return true;
        // Searched in a lower-cased copy, so "RST_STREAM" is found in upper or lower case and
        // anywhere in the text, not just at its start.
        std::string lower(t);
        core::ascii_lower_in_place(lower);
        return lower.find("rst_stream") != std::string::npos;
    }
    return false;
}

void log_connection_error(std::string_view label, const core::KirvoError& error) {
    if (caused_by_client(error)) {
        // The level is asked first so that a client's ordinary hang-up costs no formatting while
        // DEBUG is off.
        if (logging::enabled(logging::Level::Debug, "kirvo"))
            logging::debug("kirvo", fmt::format("{} connection closed: {}", label, error.display()));
    } else {
        logging::warn("kirvo", fmt::format("{} connection error: {}", label, error.display()));
    }
}

core::Response connection_error_page(const ServingSettings& settings, std::uint16_t status, std::string_view message) {
    // Used when settings.pages is null. Being static, it is built once, on the first call, and
    // shared by later ones.
    static const config::Pages no_templates;
    core::Response r = pages::build_error_response(settings.pages ? *settings.pages : no_templates, nullptr, status,
                                                   message, std::nullopt);
    r.headers.set("server", std::string(core::SERVER_HEADER_VALUE.get()));
    // Without a date text the field is left out rather than sent empty.
    if (const std::string_view date = core::http_date_now(); !date.empty()) r.headers.set("date", std::string(date));
    return r;
}

core::Response escaped_error_response(const core::KirvoError& error) {
    core::Response resp;
    resp.status = core::upstream_error_status(error).status;
    std::string_view reason = core::reason_phrase(resp.status);
    resp.body = core::Body(fmt::format("{} {}", resp.status, reason.empty() ? std::string_view("Error") : reason));
    return resp;
}

namespace {

// EIO is not among the codes that caused_by_client accepts, so an exception is not put down to the
// client.
core::KirvoError exception_failure(const std::exception& e) {
    return core::KirvoError::io(core::IoError::custom(EIO, e.what()));
}

}  // namespace

// abandoned silences the log line only. The answer is built either way, because the callers must
// return a response.
core::Response served_answer(core::Result<core::Response> result, bool abandoned) {
    if (result.ok()) return std::move(result).value();
    if (!abandoned) logging::warn("kirvo", fmt::format("request handler error: {}", result.error().display()));
    return escaped_error_response(result.error());
}

asio::awaitable<core::Response> serve_request(const RequestHandler& handler, core::Request req,
                                              const core::ConnInfo& info) {
    // Carries the error out of the try statement: C++ does not allow co_await inside a catch
    // handler, and request_abandoned below has to be awaited.
    std::optional<core::KirvoError> failure;
    try {
        // The handler is both called and awaited inside the try, so an exception thrown before it
        // returns its awaitable is caught like one thrown while that runs.
        core::Result<core::Response> r = co_await handler(std::move(req), info);
        if (r.ok()) co_return std::move(r).value();
        failure.emplace(std::move(r).error());
    } catch (const std::exception& e) {
        failure.emplace(exception_failure(e));
    }
    const bool abandoned = co_await core::request_abandoned();
    core::Response answer = served_answer(std::move(*failure), abandoned);
    co_return answer;
}

// The catch covers the call itself. If the step holds an operation to wait for, that runs later,
// and its exceptions are caught in serve_step.
RequestStep call_step_handler(const RequestStepHandler& handler, core::Request&& req, const core::ConnInfo& info,
                              std::uint64_t request_index) {
    try {
        return handler(std::move(req), info, request_index);
    } catch (const std::exception& e) {
        return core::Result<core::Response>(exception_failure(e));
    }
}

// The step is taken by value so that the coroutine's frame owns it, with its response or
// operation, for as long as the wait lasts.
asio::awaitable<core::Response> serve_step(RequestStep step) {
    std::optional<core::KirvoError> failure;
    try {
        // The answer goes out from where it stands: each move of it writes memory of its own.
        if (auto* waits = std::get_if<1>(&step)) {
            asio::awaitable<core::Result<core::Response>> op = std::move(*waits);
            core::Result<core::Response> waited = co_await std::move(op);
            if (waited.ok()) co_return std::move(waited).value();
            failure.emplace(std::move(waited).error());
        } else {
            core::Result<core::Response>& ready = std::get<0>(step);
            if (ready.ok()) co_return std::move(ready).value();
            failure.emplace(std::move(ready).error());
        }
    } catch (const std::exception& e) {
        failure.emplace(exception_failure(e));
    }
    const bool abandoned = co_await core::request_abandoned();
    core::Response answer = served_answer(std::move(*failure), abandoned);
    co_return answer;
}

// Not a coroutine itself: a step handler runs right here, before the caller awaits anything. The
// plain handler and info are passed on by reference, so ctx and info must outlive the returned
// awaitable.
asio::awaitable<core::Response> serve_request(const ServiceContext& ctx, core::Request req,
                                              const core::ConnInfo& info) {
    if (!ctx.step_handler) return serve_request(ctx.handler, std::move(req), info);
    return serve_step(call_step_handler(ctx.step_handler, std::move(req), info, info.request_index));
}

void spawn_connection_task(const asio::any_io_executor& ex, asio::awaitable<void> task,
                           std::shared_ptr<asio::cancellation_signal> hangup, const char* label) {
    auto slot = hangup->slot();
    // The completion handler holds a copy of hangup because the slot points into the signal: the
    // signal must live until the task ends. label is kept as a bare pointer, so its text must last
    // as long too, as a string literal does.
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, [hangup, label](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           logging::error("kirvo", fmt::format("{} connection task ended by an exception", label),
                                          {{"error", ex.what()}});
                       } catch (...) {
                       }
                   }));
}

std::string ip_text(const asio::ip::address& addr) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void set_local_address(core::ConnInfo& info, const asio::ip::tcp::endpoint& local) {
    info.set_local_addr(ip_text(local.address()));
    info.local_port = local.port();
}

core::ConnInfo make_conn_info(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::socket& sock,
                              std::string listener) {
    core::ConnInfo info;
    info.set_peer_addr(ip_text(peer.address()));
    info.peer_port = peer.port();
    boost::system::error_code ec;
    auto local = sock.local_endpoint(ec);
    // If the socket's address cannot be read, the local fields keep their defaults and the
    // connection's facts are still returned.
    if (!ec) set_local_address(info, local);
    info.listener = std::move(listener);
    return info;
}

namespace {

// kNone is 0, the value a fresh PackedIp starts with, so an unfilled one unpacks to an empty text.
enum : std::uint8_t { kNone = 0, kV4 = 4, kV6 = 6, kText = 0xff };

// Every listener name a parked connection has held, each kept once for the life of the process:
// there are as many as the configurations ever named.
const std::string* shared_listener_name(std::string&& name) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> names;
    std::lock_guard guard(lock);
    auto it = names.find(name);
    // The name is moved from only when it is new. Set nodes do not move on later inserts and none
    // is erased, so the returned pointer stays valid and can be read without the lock.
    if (it == names.end()) it = names.insert(std::move(name)).first;
    return &*it;
}

}  // namespace

struct ParkedFacts::Rare {
    std::optional<core::TlsInfo> tls_info;
    std::string peer_text;
};

ParkedFacts::ParkedFacts(core::ConnInfo&& info)
    : connection_id_(info.connection_id),
      listener_(shared_listener_name(std::move(info.listener))),
      tls_(info.tls) {
    // The block is allocated only when there are TLS facts to keep; otherwise rare_ stays null
    // unless pack needs it for a text.
    if (info.tls_info) rare().tls_info = std::move(info.tls_info);
    pack(std::string(info.peer_addr()), info.peer_port, peer_);
}

// Defined here, where Rare is a complete type, as the unique_ptr needs to delete it.
ParkedFacts::~ParkedFacts() = default;

ParkedFacts::Rare& ParkedFacts::rare() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
}

void ParkedFacts::pack(std::string&& text, std::uint16_t port, PackedIp& into) {
    // Stored before the text is looked at, so the port survives even when the address is empty or
    // kept as text.
    into.port = port;
    if (text.empty()) {
        into.kind = kNone;
        return;
    }
    // Only an address whose text comes back the same goes in as bytes (not one with a zone).
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(text, ec);
    if (!ec && (addr.is_v4() || addr.to_v6().scope_id() == 0) && ip_text(addr) == text) {
        if (addr.is_v4()) {
            const auto b = addr.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), into.bytes.begin());
            into.kind = kV4;
        } else {
            into.bytes = addr.to_v6().to_bytes();
            into.kind = kV6;
        }
        return;
    }
    into.kind = kText;
    rare().peer_text = std::move(text);
}

std::string ParkedFacts::unpack(const PackedIp& from) {
    switch (from.kind) {
    case kV4: {
        asio::ip::address_v4::bytes_type b;
        // An IPv4 address fills just the first 4 of the 16 bytes; kind tells how many to read
        // back.
        std::copy_n(from.bytes.begin(), b.size(), b.begin());
        return ip_text(asio::ip::address_v4(b));
    }
    case kV6:
        return ip_text(asio::ip::address_v6(from.bytes));
    case kText:
        // kText is set only by pack, which then fills the rare block, so rare_ is not null here.
        // The text is moved out, not copied.
        return std::move(rare_->peer_text);
    default:
        return {};
    }
}

// Meant to be called once for each parking: the TLS facts and a text address are moved out, and a
// second call would not find them.
core::ConnInfo ParkedFacts::take(const asio::ip::tcp::endpoint& local) {
    core::ConnInfo info;
    info.set_peer_addr(unpack(peer_));
    info.peer_port = peer_.port;
    set_local_address(info, local);
    // Copied, not moved: the name belongs to the shared set and other connections point to it.
    info.listener = *listener_;
    info.tls = tls_;
    if (rare_ && rare_->tls_info) info.tls_info = std::move(rare_->tls_info);
    info.connection_id = connection_id_;
    return info;
}

ParkedSocket::ParkedSocket(asio::ip::tcp::socket&& s) noexcept {
    boost::system::error_code ec;
    const int fd = s.release(ec);
    // On failure fd_ stays -1, which the destructor takes as nothing to close.
    if (!ec) fd_ = fd;
}

ParkedSocket::~ParkedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

asio::ip::tcp::socket ParkedSocket::take(const asio::any_io_executor& ex, asio::ip::tcp::endpoint& local,
                                         boost::system::error_code& ec) {
    asio::ip::tcp::socket s(ex);
    // The socket's own address tells its family too, which the event loop needs.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // With fd_ at -1 this fails with EBADF, so taking from an empty object reports an error
    // through ec.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return s;
    }
    // Checked before the copy, which would otherwise run past the endpoint's storage; resize would
    // also throw on such a length.
    if (len > local.capacity()) {
        ec = boost::asio::error::address_family_not_supported;
        return s;
    }
    std::memcpy(local.data(), &ss, len);
    local.resize(len);
    {
        // The event loop's record of the socket lasts as long as the connection, as at accept.
        core::pooled::LongLivedScope long_lived;
        s.assign(local.protocol(), fd_, ec);
    }
    // The new socket owns the descriptor from here on. Without this the destructor would close it
    // a second time, perhaps after its number had gone to another connection.
    if (!ec) fd_ = -1;
    return s;
}

}  // namespace kirvo::serving
