/*
 * Takes an accepted socket through the TLS handshake and hands the encrypted stream to the same
 * HTTP entry point that plain connections use. The handshake races a timer, and its failures are
 * sorted into those the client caused, logged at debug, and the rest, logged as warnings. Each
 * early return destroys the socket or stream held by the task, which closes the connection.
 */
#include "serving/tls_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "serving/tls_stream.hpp"
#include "tls/connection_info.hpp"
#include "tls/handshake_note.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

HandshakeFailure classify_handshake_error(const boost::system::error_code& ec, const char* note) {
    HandshakeFailure f;
    // A refusal by this program is not the client's doing, so by_client stays false and the caller
    // logs a warning.
    if (note) {
        f.text = note;
        return f;
    }
    // A peer that leaves in mid-handshake shows up as either of these, depending on whether the
    // TLS layer saw the cut, so both get one text.
    const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (eof) {
        f.text = "tls handshake eof";
    } else if (ec.category() == boost::system::system_category()) {
        f.text = core::IoError::from_errno(ec.value()).message;
    } else {
        f.text = ec.message();
    }
    // The errno values are compared only within the system category, because the same number means
    // something else in another one.
    const bool by_kind = eof || (ec.category() == boost::system::system_category() &&
                                 (ec.value() == ECONNRESET || ec.value() == ECONNABORTED || ec.value() == EPIPE ||
                                  ec.value() == ETIMEDOUT));
    // Some client hang-ups arrive as TLS library errors without an errno, such as OpenSSL's
    // "unexpected eof while reading", and can be recognised only by their text. Lower case makes
    // the search independent of the library's spelling.
    const std::string lower = core::to_ascii_lower(f.text);
    f.by_client = by_kind || lower.find("tls handshake eof") != std::string::npos ||
                  lower.find("unexpected eof") != std::string::npos ||
                  lower.find("connection reset") != std::string::npos || lower.find("rst_stream") != std::string::npos;
    return f;
}

namespace {

asio::awaitable<void> run_tls_connection(tcp::socket socket, tcp::endpoint peer, std::string listener,
                                         std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags,
                                         std::shared_ptr<const HttpsListenerTls> tls,
                                         std::shared_ptr<asio::cancellation_signal> hangup, DrainGuard guard) {
    using namespace asio::experimental::awaitable_operators;
    // Made first, so that the drain guard lives through the handshake and is let go on each early
    // return.
    ConnectionHold hold{std::move(guard), nullptr, true};
    core::ConnInfo base = make_conn_info(peer, socket, std::move(listener));
    tune_accepted_connection(*ctx, socket.native_handle());
    if (!tls || !tls->config) {
        logging::error("kirvo", "TLS configuration unavailable for HTTPS listener");
        co_return;
    }
    SSL* native = tls->config->new_connection(&tls->alpn_wire);
    if (!native) {
        logging::warn("kirvo", "TLS accept error: cannot create a TLS connection");
        co_return;
    }
    // The connection keeps its listener's configuration alive for as long as it exists.
    hold.keep = tls;
    // The stream now owns both the socket and the TLS object and frees them when the task returns.
    TlsStream stream(std::move(socket), native);

    const auto limit = ctx->settings.tls_handshake_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    // Whichever side finishes first cancels the other. Errors come back as values and not as
    // exceptions, so a failed handshake also ends the race, with index 0 and its error code in the
    // tuple; index 1 means the time ran out.
    auto outcome = co_await (stream.async_handshake(asio::ssl::stream_base::server, core::use_nothrow) ||
                             timer.async_wait(core::use_nothrow));
    if (outcome.index() == 1) {
        // The handshake was cancelled half-way: the stream is closed, never used again.
        logging::debug("kirvo", "dropping TLS client: handshake timeout",
                       {{"timeout_ms", static_cast<std::uint64_t>(limit.count())}});
        co_return;
    }
    if (auto [ec] = std::get<0>(outcome); ec) {
        // The note is read from the TLS object, so this must happen while the stream still exists.
        const HandshakeFailure f = classify_handshake_error(ec, tls::handshake_note(stream.native_handle()));
        if (f.by_client) logging::debug("kirvo", "TLS handshake closed before completion", {{"error", f.text}});
        else logging::warn("kirvo", fmt::format("TLS accept error: {}", f.text));
        co_return;
    }
    base.tls = true;
    base.tls_info = tls::tls_info_of(stream.native_handle());
    base.connection_id = next_connection_id();
    // A client that chose h2 in the handshake speaks HTTP/2 from its first byte: a bad preface
    // is then a connection error it is told about with a GOAWAY, not an HTTP/1 request.
    const unsigned char* chosen = nullptr;
    unsigned chosen_len = 0;
    // The pointer refers to memory of the TLS object and is not to be freed. Without a negotiated
    // protocol the length is 0, the comparison fails, and the listener's flags stay as they were.
    SSL_get0_alpn_selected(stream.native_handle(), &chosen, &chosen_len);
    if (flags.http2 && std::string_view(reinterpret_cast<const char*>(chosen), chosen_len) == "h2")
        flags.http1 = false;
    co_await start_http_conn(std::move(stream), std::move(ctx), std::move(base), flags, std::move(hangup),
                             std::move(hold));
}

}  // namespace

void spawn_tls_connection(tcp::socket socket, tcp::endpoint peer, std::string listener,
                          std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags,
                          std::shared_ptr<const HttpsListenerTls> tls) {
    // The signal through which a client's hang-up cancels the request it is waiting for.
    auto hangup = std::make_shared<asio::cancellation_signal>();
    // Taken before the socket is moved into the task; the guard below likewise needs ctx before it
    // is moved.
    auto ex = socket.get_executor();
    // Counted for the drain from its accept (see spawn_tcp_connection).
    DrainGuard guard(ctx->tracker);
    spawn_connection_task(ex,
                          run_tls_connection(std::move(socket), peer, std::move(listener), std::move(ctx), flags,
                                             std::move(tls), hangup, std::move(guard)),
                          hangup, "HTTPS");
}

}  // namespace kirvo::serving
