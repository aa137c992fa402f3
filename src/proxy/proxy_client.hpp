#pragma once
// The reverse proxy's way to backends: a `ProxyClient` (a general client and an HTTP/2-only
// one over one TLS policy) and `forward`, which rewrites a client request for its backend and
// sends it under the connect and send time limits. Upgrade requests and PROXY-header routes
// leave the ordinary path inside `forward`.
//
// Clients and their connection pools belong to the runtime thread that asked for them: a
// `ProxyClient` is used on that thread only. The table hands each thread its own clients; the
// TLS configuration of a policy is built once per worker and shared.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/header_config.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "proxy/forward_rules.hpp"
#include "router/vars.hpp"

namespace kirvo::router {

class UpstreamClient;
struct UpstreamTlsConfig;
struct ClientResponse;

// The PROXY protocol header a route sends at the start of its backend connections.
enum class ProxyProtocolVersion : std::uint8_t { V1, V2 };

// The validators of a stored response being revalidated.
struct Revalidation {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

// The inputs of one backend attempt; nothing survives the call.
struct ForwardRequest {
    std::string base;         // scheme://host:port of the backend
    core::Request request;    // its target already carries the backend path and the query
    std::vector<config::ProxyHeaderConfig> set_headers;  // site entries, then location entries
    VarMap vars;
    // The request's own variables, read in place of `vars` when nothing needs a copy of them
    // with `upstream_addr` added (no `proxy_set_header` entry: only the host ones are read).
    const VarMap* request_vars = nullptr;
    std::optional<std::string> proxy_client_addr;  // source of an outbound PROXY header
    std::optional<std::string> client_ip;          // added to x-forwarded-for
    std::optional<Revalidation> revalidate;
    std::uint64_t connect_timeout = 0;  // seconds, 0: none
    std::uint64_t send_timeout = 0;
    std::uint64_t tunnel_idle_timeout = 0;  // seconds without a byte that end an upgrade's tunnel, 0: none
    bool trusted_peer = false;
    bool is_tls = false;
    std::optional<ProxyProtocolVersion> proxy_protocol;
    core::HttpVersion version = core::HttpVersion::Http11;
    // The request may go out a second time (its method is idempotent or the retry conditions
    // allow any): a pooled connection that turns out closed before any answer is replaced.
    bool may_replay = false;

    const VarMap& template_vars() const noexcept { return request_vars != nullptr ? *request_vars : vars; }
};

// The upstream TLS policy a client is built for.
struct ProxyClientKey {
    bool verify = true;
    std::optional<std::vector<std::string>> ssl_protocols;  // as configured
    bool keepalive = true;

    bool operator==(const ProxyClientKey&) const = default;
    bool operator<(const ProxyClientKey& o) const {
        return std::tie(verify, ssl_protocols, keepalive) < std::tie(o.verify, o.ssl_protocols, o.keepalive);
    }
};

class ProxyClient {
public:
    ProxyClient(std::shared_ptr<UpstreamClient> http1, std::shared_ptr<UpstreamClient> http2)
        : http1_(std::move(http1)), http2_(std::move(http2)) {}

    // One backend attempt: the rewritten request under the time limit; the response head with
    // its body streaming, or the error.
    boost::asio::awaitable<core::Result<core::Response>> forward(ForwardRequest in) const;

    // The steps of `forward` on its ordinary road, for a caller that awaits the send itself (one
    // coroutine frame less): whether `in` takes that road (no PROXY header, no upgrade), the
    // rewriting of its request, the send (which takes the request), and the answer of the send.
    static bool takes_ordinary_road(const ForwardRequest& in) noexcept;
    static core::Status prepare_ordinary(ForwardRequest& in);
    boost::asio::awaitable<core::Result<ClientResponse>> send_prepared(ForwardRequest& in) const;
    static core::Result<core::Response> response_of(core::Result<ClientResponse>& sent);

    // Rewrites the request for its backend: target, host, forwarding headers, hop-by-hop
    // headers, `proxy_set_header` entries, cookies.
    static core::Status decorate_request(std::string_view base, core::Request& request,
                                         const std::optional<std::string>& client_ip, bool trusted_peer, bool is_tls,
                                         core::HttpVersion version,
                                         const std::vector<config::ProxyHeaderConfig>& set_headers,
                                         const VarMap& vars);

    // Sends a decorated request through the HTTP/2-only client (version HTTP/2) or the general
    // one, under the send limit when there is one.
    boost::asio::awaitable<core::Result<core::Response>> request_with_version(
        core::Request request, std::optional<SendLimit> limit = std::nullopt) const;

    // A `connection` value containing "upgrade" (any case) and a non-empty text `upgrade` value.
    static bool is_upgrade(const core::HeaderMap& headers) noexcept;

    // The upgrade path: the backend's 101 joins client and backend in a tunnel.
    boost::asio::awaitable<core::Result<core::Response>> forward_upgrade(ForwardRequest in) const;

    // A gRPC call: the request asks for trailers and goes to the backend over HTTP/2 (on a
    // connection of its own when the route sends a PROXY header), under the send time limit.
    boost::asio::awaitable<core::Result<core::Response>> forward_grpc(ForwardRequest in) const;

    // A connection of its own that starts with a PROXY header; nothing is pooled.
    boost::asio::awaitable<core::Result<core::Response>> forward_with_proxy_header(ForwardRequest in) const;

    UpstreamClient& general() const noexcept { return *http1_; }
    // The HTTP/2-only client for a request of that version, else the general one.
    UpstreamClient& client_for(core::HttpVersion version) const noexcept {
        return version == core::HttpVersion::Http2 ? *http2_ : *http1_;
    }
    UpstreamClient& http2_only() const noexcept { return *http2_; }

private:
    std::shared_ptr<UpstreamClient> http1_;
    std::shared_ptr<UpstreamClient> http2_;
};

}  // namespace kirvo::router

namespace kirvo::proxy {

// What the clients of a worker are built with.
struct ProxyClientSettings {
    std::size_t cpus = 1;             // processors available to the worker
    std::size_t runtime_threads = 1;  // the idle limit is shared out among them
    boost::asio::thread_pool* blocking = nullptr;  // the worker's blocking pool (name lookups)
};

// Idle connections kept per backend origin and client: clamp(64 x CPUs, 256, 4096).
std::size_t idle_connection_limit(std::size_t cpus) noexcept;
// Each runtime thread's share of it: ceil(limit / threads).
std::size_t idle_limit_per_thread(std::size_t limit, std::size_t threads) noexcept;

// The worker's clients by policy. TLS configurations are built once per key under a mutex
// (so a policy's warnings come once per worker); each runtime thread keeps its own clients
// and pools, found without a lock.
class ProxyClientTable {
public:
    explicit ProxyClientTable(ProxyClientSettings settings);
    ~ProxyClientTable();
    ProxyClientTable(const ProxyClientTable&) = delete;
    ProxyClientTable& operator=(const ProxyClientTable&) = delete;

    // The calling thread's client for the key, built on first use.
    router::ProxyClient client_for(const router::ProxyClientKey& key);
    const ProxyClientSettings& settings() const noexcept { return settings_; }

private:
    std::shared_ptr<const router::UpstreamTlsConfig> tls_for(const router::ProxyClientKey& key);

    ProxyClientSettings settings_;
    std::uint64_t id_;
    std::mutex mutex_;
    std::map<router::ProxyClientKey, std::shared_ptr<const router::UpstreamTlsConfig>> tls_;
};

// The client for a route's upstream TLS policy, from the calling thread's share of the table.
router::ProxyClient proxy_client_for_route(ProxyClientTable& table, bool verify,
                                           const std::optional<std::vector<std::string>>& ssl_protocols,
                                           bool keepalive);

}  // namespace kirvo::proxy
