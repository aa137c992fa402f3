#include "proxy/upstream_client.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/text.hpp"
#include "core/upgrade_request.hpp"
#include "proxy/connector.hpp"
#include "proxy/send_limit.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

void wait_for_deadline(const std::shared_ptr<H1Connection>& conn, std::chrono::steady_clock::time_point at) {
    H1Connection& c = *conn;
    if (!c.deadline_timer_) c.deadline_timer_.emplace(c.transport().socket().get_executor());
    c.deadline_timer_->expires_at(at);  // a wait still pending ends as replaced
    c.deadline_timer_at_ = at;
    c.deadline_timer_waiting_ = true;
    const std::uint64_t wait = ++c.deadline_wait_;
    c.deadline_timer_->async_wait([weak = std::weak_ptr<H1Connection>(conn), wait](const boost::system::error_code& ec) {
        std::shared_ptr<H1Connection> c = weak.lock();
        if (!c || c->deadline_wait_ != wait) return;
        c->deadline_timer_waiting_ = false;
        if (ec || !c->deadline_armed_) return;  // no exchange to watch: the timer sleeps
        if (std::chrono::steady_clock::now() < c->deadline_at_) {
            // A later exchange moved the limit on.
            wait_for_deadline(c, c->deadline_at_);
            return;
        }
        c->deadline_armed_ = false;
        c->deadline_passed_ = true;
        c->abort();
    });
}

// Starts watching the exchange about to run on `conn`: the pending wait serves when it wakes no
// later than `at`.
void arm_send_deadline(const std::shared_ptr<H1Connection>& conn, std::chrono::steady_clock::time_point at) {
    conn->deadline_at_ = at;
    conn->deadline_armed_ = true;
    conn->deadline_passed_ = false;
    if (conn->deadline_timer_waiting_ && conn->deadline_timer_at_ <= at) return;
    wait_for_deadline(conn, at);
}

}  // namespace

UpstreamClient::UpstreamClient(ClientSettings settings, Kind kind)
    : settings_(std::move(settings)),
      kind_(kind),
      h1_(std::make_shared<H1IdlePool>(settings_.keepalive ? settings_.idle_per_origin : 0, settings_.idle_time)) {}

core::Result<const UpstreamClient::KnownOrigin*> UpstreamClient::origin_for(std::string_view target) {
    // The origin depends on the scheme and the authority only: the text before the path.
    const std::size_t sep = target.find("://");
    const std::string_view prefix =
        sep == std::string_view::npos ? target : target.substr(0, core::uri_authority_end(target, sep + 3));
    if (auto it = origins_.find(prefix); it != origins_.end()) return &it->second;
    auto origin = origin_of(target);
    if (!origin.ok()) return origin.error();
    // The bases come from the configured backend URLs, so the table stays small.
    auto key = std::make_shared<const std::string>(origin->key());
    auto [it, added] = origins_.try_emplace(std::string(prefix), KnownOrigin{std::move(*origin), std::move(key)});
    (void)added;
    return &it->second;
}

asio::awaitable<core::Result<ClientResponse>> UpstreamClient::send_h2(std::shared_ptr<H2Connection> conn,
                                                                      core::Request req, const Origin& origin,
                                                                      std::optional<core::Request>* unanswered) {
    co_return co_await conn->send(std::move(req), origin, unanswered);
}

asio::awaitable<core::Result<ClientResponse>> UpstreamClient::send(core::Request req, std::optional<SendLimit> limit,
                                                                   bool may_replay) {
    auto found = origin_for(req.target);
    if (!found.ok()) co_return found.error();
    const KnownOrigin& known = **found;
    const bool h2_only = kind_ == Kind::Http2Only || known.origin.h2_only;
    // An upgrade exists only in HTTP/1.1: such a request never goes out over HTTP/2.
    const bool upgrade = !h2_only && core::is_upgrade_request(req.headers);
    // A request that may go out twice is sent again on a new connection when the pooled one
    // ends before any byte of the answer (the backend gave it up while the request was on its way).
    const bool replay = may_replay && !req.body;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::shared_ptr<H2Connection> pooled_h2;
    if (settings_.keepalive && (h2_only || (known.origin.tls && !upgrade))) pooled_h2 = h2_.find(*known.key);
    if (pooled_h2 && !replay)
        co_return co_await with_send_limit(send_h2(std::move(pooled_h2), std::move(req), known.origin), limit);
    if (limit) deadline = send_deadline(*limit);
    if (pooled_h2) {
        // The stream refused, or the connection gone, before any frame of the answer: the
        // request comes back whole and goes out once more on a new connection.
        std::optional<core::Request> unanswered;
        auto sending = send_h2(std::move(pooled_h2), std::move(req), known.origin, &unanswered);
        std::optional<core::Result<ClientResponse>> r;
        if (deadline) r.emplace(co_await with_send_deadline(std::move(sending), *deadline, *limit));
        else r.emplace(co_await std::move(sending));
        if (!unanswered) co_return std::move(*r);
        req = std::move(*unanswered);
    } else if (std::shared_ptr<H1Connection> conn = h2_only ? nullptr : h1_->take(*known.key)) {
        // The limit on a pooled connection is its timer closing it: no race of two spawned
        // tasks per request.
        if (deadline) arm_send_deadline(conn, *deadline);
        // Named: GCC 12 destroys a braced temporary inside a co_await expression twice.
        const ReuseFn reuse{h1_, known.key};
        auto r = co_await http1_exchange(conn, req, known.origin, reuse, replay);
        conn->deadline_armed_ = false;
        if (conn->deadline_passed_) co_return send_limit_error(*limit);
        // Unless the connection was found closed before the request went out (or, for a request
        // that may be replayed, before any answer came): then once more on a new one.
        if (!r.retry) co_return std::move(r.result);
    }
    if (!deadline) co_return co_await send_connecting(std::move(req), known, h2_only, upgrade);
    co_return co_await with_send_deadline(send_connecting(std::move(req), known, h2_only, upgrade), *deadline, *limit);
}

asio::awaitable<core::Result<ClientResponse>> UpstreamClient::send_connecting(core::Request req,
                                                                              const KnownOrigin& known, bool h2_only,
                                                                              bool upgrade) {
    ConnectOptions opts;
    opts.blocking = settings_.blocking;
    opts.tls = settings_.tls;
    opts.h2_only = h2_only;
    opts.http1_only = upgrade;
    auto connected = co_await connect_origin(known.origin, opts);
    if (!connected.ok()) co_return connected.error();
    if (connected->h2) {
        auto h2 = co_await H2Connection::start(std::move(connected->transport), settings_.h2, !settings_.keepalive);
        if (!h2.ok()) co_return h2.error();
        if (settings_.keepalive) h2_.add(*known.key, *h2);
        co_return co_await send_h2(std::move(*h2), std::move(req), known.origin);
    }
    auto conn = std::make_shared<H1Connection>(std::move(connected->transport));
    const ReuseFn reuse{h1_, known.key};
    auto r = co_await http1_exchange(conn, req, known.origin, reuse);
    co_return std::move(r.result);
}

}  // namespace kirvo::router
