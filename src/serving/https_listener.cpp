/*
 * Picks the ALPN list and TLS configuration of an HTTPS listener and starts a TLS connection for
 * each accepted socket. The accept loop gets a factory that, given the listener's address text,
 * resolves the configuration and returns the starter; connections then share that one read-only
 * result.
 */
#include "serving/https_listener.hpp"

#include "serving/accept_loop.hpp"
#include "serving/tls_connection.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<std::string> listener_alpn(ProtocolFlags flags) {
    // `http1` is not consulted here, so the list is never empty, even with both flags off.
    if (!flags.http2) return {"http/1.1"};
    if (flags.http1) return {"h2", "http/1.1"};
    return {"h2"};
}

std::shared_ptr<const HttpsListenerTls> https_listener_tls(const tls::ListenerTlsConfigs* configs,
                                                           const std::string& listener, const std::string& planned,
                                                           const std::vector<std::string>& alpn) {
    auto out = std::make_shared<HttpsListenerTls>();
    out->alpn_wire = tls::alpn_wire(alpn);
    if (configs) {
        auto it = configs->find(listener);
        // A planned port of 0 becomes a real one at bind, so the two texts can differ.
        if (it == configs->end()) it = configs->find(planned);
        if (it != configs->end()) out->config = it->second;
    }
    return out;
}

asio::awaitable<void> run_https_listener(ShutdownReceiver shutdown, std::shared_ptr<tcp::acceptor> acceptor,
                                         std::vector<asio::any_io_executor> conn_executors,
                                         std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags,
                                         std::vector<std::string> alpn, std::string planned_address,
                                         std::shared_ptr<const tls::ListenerTlsConfigs> configs) {
    // Capturing by reference works because the parameters live in this coroutine's frame,
    // suspended until the accept loop ends.
    std::function<ConnectionStarter(const std::string&)> make_starter = [&](const std::string& listener) {
        std::shared_ptr<const HttpsListenerTls> tls =
            https_listener_tls(configs.get(), listener, planned_address, alpn);
        // A second call would therefore find no configuration.
        configs.reset();  // only this listener's entry is kept
        // Copies, because the starter outlives this call's locals.
        return ConnectionStarter([listener, ctx, flags, tls](tcp::socket socket, tcp::endpoint peer) {
            spawn_tls_connection(std::move(socket), peer, listener, ctx, flags, tls);
        });
    };
    co_await run_accept_loop(std::move(shutdown), std::move(acceptor), std::move(conn_executors),
                             AcceptLoopLabels{"HTTPS listener failed", "HTTPS accept error"}, std::move(make_starter));
}

}  // namespace kirvo::serving
