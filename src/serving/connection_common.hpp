#pragma once
// What every HTTP connection shares: the service context handed to it by its accept loop,
// connection ids, the per-request service with its answer to an escaped error, endpoint texts
// and the classification of a connection's ending error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/message.hpp"
#include "serving/drain.hpp"
#include "serving/handler.hpp"
#include "serving/settings.hpp"

namespace kirvo::serving {

// Shared by an accept loop and every connection it starts.
struct ServiceContext {
    ServingSettings settings;
    RequestHandler handler;
    // The same handler as a plain call, where the program has one (tests may set only `handler`).
    RequestStepHandler step_handler;
    std::shared_ptr<DrainTracker> tracker;
    // Every listener carries `settings.tcp_nodelay` itself, and accepted connections inherit it.
    bool listeners_carry_nodelay = false;
};

// The per-connection TCP options of an accepted connection.
void tune_accepted_connection(const ServiceContext& ctx, int fd) noexcept;

// Process-wide connection ids; the first id taken is 1.
extern std::atomic<std::uint64_t> CONNECTION_COUNTER;
inline std::uint64_t next_connection_id() noexcept { return CONNECTION_COUNTER.fetch_add(1); }

// The HTTP engine's own error texts; the first three are the classes caused by the client.
inline constexpr std::string_view kEngineIncomplete = "connection closed before message completed";
inline constexpr std::string_view kEngineCanceled = "operation was canceled";
inline constexpr std::string_view kEngineChannelClosed = "channel closed";

core::KirvoError http1_error(std::string_view text);
core::KirvoError http1_error(std::string_view text, const boost::system::error_code& cause);
core::KirvoError http2_error(std::string_view text);
core::KirvoError http2_error(std::string_view text, const boost::system::error_code& cause);

// Whether `ec` says the peer closed or reset the connection.
bool peer_went_away(const boost::system::error_code& ec) noexcept;
// The engine error of a failed read or write on the client connection. A peer that closed or
// reset the connection ended it before the message was complete: the engine's incomplete
// class, the client's doing, not a fault of ours.
core::KirvoError http1_io_error(std::string_view text, const boost::system::error_code& ec);

// Whether the end of a connection with `error` was the client's doing.
bool caused_by_client(const core::KirvoError& error);

// DEBUG "{label} connection closed: {}" when the client caused it, else WARN
// "{label} connection error: {}".
void log_connection_error(std::string_view label, const core::KirvoError& error);

// An error page a connection answers with on its own, before any site is known: the operator's
// error template of `settings.pages` or the built-in page, with the `server` and `date` fields.
core::Response connection_error_page(const ServingSettings& settings, std::uint16_t status, std::string_view message);

// The plain answer to an error that escaped the pipeline: the status of
// `upstream_error_status`, a body "{code} {reason}" ("Error" without a reason) and no field.
core::Response escaped_error_response(const core::KirvoError& error);

// Calls the handler; an escaped error (or exception) is logged as WARN "request handler error: {}"
// and answered with `escaped_error_response`. Never fails. A request whose task was cancelled
// because the client went away is not logged.
boost::asio::awaitable<core::Response> serve_request(const RequestHandler& handler, core::Request req,
                                                     const core::ConnInfo& info);

// The same through the context's step handler when it has one (`info.request_index` numbers the
// request), else through its handler.
boost::asio::awaitable<core::Response> serve_request(const ServiceContext& ctx, core::Request req,
                                                     const core::ConnInfo& info);

// Calls the step handler; an exception it throws comes back as an escaped error.
RequestStep call_step_handler(const RequestStepHandler& handler, core::Request&& req, const core::ConnInfo& info,
                              std::uint64_t request_index);
// The answer of a finished request: the response, or the answer to the error that escaped
// (logged as by `serve_request` unless `abandoned`: its client went away).
core::Response served_answer(core::Result<core::Response> result, bool abandoned = false);
// Awaits a step's operation (if any) and answers as `serve_request`.
boost::asio::awaitable<core::Response> serve_step(RequestStep step);

// Starts a connection's task detached on `ex`, cancelled through `hangup` when its client hangs
// up. An exception that escapes it is logged as ERROR "{label} connection task ended by an
// exception".
void spawn_connection_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                           std::shared_ptr<boost::asio::cancellation_signal> hangup, const char* label);

// A connection's facts while it waits between requests, in less room than `core::ConnInfo`
// (whose texts and TLS facts are held inline for every request's copy): the client's address as
// its bytes, written back as text on wake exactly as it was; the listener's name shared with
// every other connection of that name; the rare rest (TLS facts, an address text that its bytes
// would not give back) in a block of its own. The local address is not kept: the socket still
// has it, and it is read from there on wake as at accept.
class ParkedFacts {
public:
    explicit ParkedFacts(core::ConnInfo&& info);
    ParkedFacts(ParkedFacts&&) noexcept = default;
    ParkedFacts& operator=(ParkedFacts&&) noexcept = default;
    ~ParkedFacts();

    // The facts again, with `local` (the socket's own address) as the local address.
    core::ConnInfo take(const boost::asio::ip::tcp::endpoint& local);

private:
    struct PackedIp {
        std::array<unsigned char, 16> bytes{};
        std::uint16_t port = 0;
        std::uint8_t kind = 0;  // kNone, kV4, kV6 or kText
    };
    struct Rare;

    void pack(std::string&& text, std::uint16_t port, PackedIp& into);
    std::string unpack(const PackedIp& from);
    Rare& rare();

    std::uint64_t connection_id_;
    std::unique_ptr<Rare> rare_;
    const std::string* listener_;
    PackedIp peer_;
    bool tls_;
};

// A plain socket between requests, as its bare descriptor: out of the event loop's own
// readiness set, so that its record there goes back to the event loop's pool while the
// connection waits. The descriptor is closed with this unless taken.
class ParkedSocket {
public:
    explicit ParkedSocket(boost::asio::ip::tcp::socket&& s) noexcept;
    ParkedSocket(const ParkedSocket&) = delete;
    ParkedSocket& operator=(const ParkedSocket&) = delete;
    ~ParkedSocket();

    // -1 when the socket could not be taken out of the event loop (it is closed then).
    int fd() const noexcept { return fd_; }
    // A socket on `ex` around the descriptor, registered with its event loop again, and the
    // socket's own address in `local`. On failure `ec` is set and the descriptor stays here
    // (and closes with this).
    boost::asio::ip::tcp::socket take(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::endpoint& local,
                                      boost::system::error_code& ec);

private:
    int fd_ = -1;
};

// The IP text of an address, an IPv4-mapped IPv6 address given as plain IPv4.
std::string ip_text(const boost::asio::ip::address& addr);
// "a.b.c.d:port" or "[v6]:port", as the system reports the address.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

// Writes `local`, the accepting socket's own address, into `info` as its local address.
void set_local_address(core::ConnInfo& info, const boost::asio::ip::tcp::endpoint& local);

// The facts of one accepted TCP connection (no request yet).
core::ConnInfo make_conn_info(const boost::asio::ip::tcp::endpoint& peer,
                              const boost::asio::ip::tcp::socket& sock, std::string listener);

}  // namespace kirvo::serving
