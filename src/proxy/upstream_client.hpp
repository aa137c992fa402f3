#pragma once
// One pooled HTTP client towards backends: the general one (HTTP/1.1 on plain TCP; on TLS
// what the backend picks by ALPN) or the HTTP/2-only one (prior knowledge on plain TCP). A
// client and its pools belong to the runtime thread that made it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "core/message.hpp"
#include "proxy/forward_rules.hpp"
#include "proxy/http1_client.hpp"
#include "proxy/http2_client.hpp"
#include "proxy/idle_pool.hpp"
#include "proxy/upstream_tls.hpp"

namespace kirvo::router {

struct ClientSettings {
    std::shared_ptr<const UpstreamTlsConfig> tls;
    boost::asio::thread_pool* blocking = nullptr;  // name lookups
    bool keepalive = true;
    std::size_t idle_per_origin = 0;  // HTTP/1.x connections kept per origin on this thread
    std::chrono::steady_clock::duration idle_time = std::chrono::seconds(300);
    H2Settings h2;
};

class UpstreamClient {
public:
    enum class Kind { General, Http2Only };
    UpstreamClient(ClientSettings settings, Kind kind);
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // Sends the request (its target an absolute URI) and returns the response head with the
    // body streaming. A pooled connection found closed before the request was written is
    // replaced once by another. With `may_replay` (a request without body that the caller
    // would send twice) one that ends before any byte of the answer is replaced once as well,
    // and so is a pooled HTTP/2 connection that refuses the stream or ends before any frame of
    // its answer (GOAWAY, close).
    // Under `limit` the whole send (connection, request, response head) must end in time,
    // else it is abandoned with the limit's error.
    boost::asio::awaitable<core::Result<ClientResponse>> send(core::Request req,
                                                              std::optional<SendLimit> limit = std::nullopt,
                                                              bool may_replay = false);

    Kind kind() const noexcept { return kind_; }
    const ClientSettings& settings() const noexcept { return settings_; }
    std::size_t idle_http1(const std::string& origin_key) const { return h1_->idle_count(origin_key); }
    std::size_t http2_connections(const std::string& origin_key) { return h2_.count(origin_key); }

private:
    // A backend origin as parsed once: the pools' key is shared with the connections' way back.
    struct KnownOrigin {
        Origin origin;
        std::shared_ptr<const std::string> key;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    // The origin of an absolute target, from the ones seen before when its scheme and
    // authority were.
    core::Result<const KnownOrigin*> origin_for(std::string_view target);
    boost::asio::awaitable<core::Result<ClientResponse>> send_h2(std::shared_ptr<H2Connection> conn,
                                                                 core::Request req, const Origin& origin,
                                                                 std::optional<core::Request>* unanswered = nullptr);
    // The send on a connection of its own (new, or HTTP/2 from the pool).
    boost::asio::awaitable<core::Result<ClientResponse>> send_connecting(core::Request req, const KnownOrigin& known,
                                                                         bool h2_only, bool upgrade);

    ClientSettings settings_;
    Kind kind_;
    std::shared_ptr<H1IdlePool> h1_;
    H2Pool h2_;
    std::unordered_map<std::string, KnownOrigin, TextHash, std::equal_to<>> origins_;
};

}  // namespace kirvo::router
