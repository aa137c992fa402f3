#pragma once
// The state of one request inside `handle_request`: the request itself, the connection facts,
// the values the front phases settle once ("request facts") and the resources the request
// holds. It lives in the handler's coroutine frame, so everything it holds is given back when
// the handler returns and also when the frame is destroyed because the client went away.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/pages.hpp"
#include "config/site_config.hpp"
#include "core/cidr.hpp"
#include "core/headers.hpp"
#include "core/message.hpp"
#include "pipeline/limits/connection_limiter.hpp"
#include "pipeline/limits/load_shedder.hpp"
#include "pipeline/limits/zone_conn_guard.hpp"
#include "pipeline/request_body.hpp"
#include "pipeline/site_policy.hpp"
#include "router/router.hpp"
#include "router/vars.hpp"

namespace kirvo::pipeline {

struct AppState;

// The request headers as the front phases left them (after the forwarding-header clean-up).
// Most roads never change the request's own list, so this reads that list in place; a road
// that takes the request apart for its back end keeps a copy first (`keep`), so the answer's
// site headers still see the headers as received.
class FrontHeaders {
public:
    FrontHeaders() = default;
    // A copy outlives the request it was taken from, so it holds the list itself.
    FrontHeaders(const FrontHeaders& other) : kept_(other.list()) {}
    FrontHeaders& operator=(const FrontHeaders& other) {
        if (this != &other) {
            kept_ = other.list();
            live_ = nullptr;
        }
        return *this;
    }

    void track(const core::HeaderMap& live) noexcept { live_ = &live; }
    void keep() {
        if (!kept_ && live_ != nullptr) kept_ = *live_;
    }
    const core::HeaderMap& list() const noexcept {
        static const core::HeaderMap none;
        if (kept_) return *kept_;
        return live_ != nullptr ? *live_ : none;
    }
    operator const core::HeaderMap&() const noexcept { return list(); }  // NOLINT: reads as the list
    bool contains(std::string_view name) const noexcept { return list().contains(name); }

private:
    const core::HeaderMap* live_ = nullptr;
    std::optional<core::HeaderMap> kept_;
};

// Values settled once by the front phases; later phases read them, a few are replaced by
// re-routing (routing path, request URI text, match).
struct RequestFacts {
    bool debug_requests = false;
    bool trusted_peer = false;
    std::optional<core::IpAddr> peer_ip;
    std::optional<std::string> client_ip;
    std::string host_header;  // the Host header as text, trimmed; empty when absent
    std::string host_source;  // Host header, else URI authority host, else SNI
    std::string host;         // the normalised request host (letter case kept)
    std::string request_path;  // path of the URI as received
    std::string received_target;  // the request target as received, before any normalisation
    // The request's one path: percent-decoded, dot segments resolved, "/" runs merged. It chose
    // the location and names the files and the script; internal rewrites replace it, the
    // re-routing of a directory to its index file does not (that changes `routing_path` only).
    std::string working_path;
    std::string routing_path;  // the working path, or its directory's index file
    std::string request_uri;  // path and query as currently routed, in URI form
    std::shared_ptr<const config::Pages> pages;  // the templates; fixed for the worker's life
    std::string request_id;
    std::chrono::steady_clock::time_point start;
    std::optional<std::uint16_t> server_port;
    std::optional<std::uint16_t> remote_port;
    std::optional<std::string> trusted_proxy_addr;  // the peer, only when it is trusted
    FrontHeaders headers;  // the request headers after the forwarding-header cleanup
    std::optional<std::string> accept_encoding;
    core::HttpVersion version = core::HttpVersion::Http11;
    std::optional<core::IpAddr> server_addr;
    std::string scheme;  // "https" or "http"
    std::shared_ptr<const router::Site> pre_site;  // the site the host selects, before locations
    bool host_known = false;
    std::optional<router::MatchResult> match;

    // The routing path as access lines show it: in URI form again, so a decoded blank or a
    // byte of another script never splits or garbles the line's fields.
    std::string access_path() const;
};

struct RequestContext;

// The request variables of one request, built when first read: most requests (no rule, no
// zone key, no header template) read none, and building every variable costs each of them a
// few dozen small strings. Reads as the `router::VarMap` it stands for. `RequestContext::
// build_vars` marks it out of date; the next read builds it from the facts as they are then,
// so the inputs must not change in between without another `build_vars` (the handler builds it
// at once before any road that rewrites the request it reads).
class RequestVars {
public:
    explicit RequestVars(const RequestContext& owner) noexcept : owner_(&owner) {}
    RequestVars(const RequestVars&) = delete;
    RequestVars& operator=(const RequestVars&) = delete;

    const router::VarMap& get() const;
    operator const router::VarMap&() const { return get(); }  // NOLINT: reads as the map
    const std::string* find(std::string_view name) const { return get().find(name); }
    std::string_view value_or_empty(std::string_view name) const { return get().value_or_empty(name); }
    bool contains(std::string_view name) const { return get().contains(name); }

    // The next read builds the map again from the request's current facts.
    void invalidate() noexcept { built_ = false; }
    // Builds the map now if it is out of date.
    void settle() const { (void)get(); }
    bool built() const noexcept { return built_; }

private:
    const RequestContext* owner_;
    mutable router::VarMap map_;
    mutable bool built_ = false;
};

struct RequestContext {
    RequestContext(core::Request r, const core::ConnInfo& c, const AppState& s)
        : RequestContext(std::move(r), c, s, c.request_index) {}
    // `index` in place of `c.request_index`: one `ConnInfo` may serve all of a connection's requests.
    RequestContext(core::Request&& r, const core::ConnInfo& c, const AppState& s, std::uint64_t index)
        : req(std::move(r)), conn(c), state(s), request_index(index), vars(*this) {}
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    core::Request req;
    const core::ConnInfo& conn;
    const AppState& state;
    std::uint64_t request_index;  // requests on the connection so far, this one included
    RequestFacts facts;

    // Set by a dispatcher whose answer is already complete (a cache hit, a failure page): it
    // leaves as it is, without the response-finishing road.
    bool final_answer = false;

    // Values of a matched location, set on its way to the back end.
    TimeoutPolicy timeouts;
    std::optional<std::uint64_t> body_limit;  // the effective request body limit
    RequestVars vars;                         // the request variables, rebuilt on re-routing

    // Resources the request holds; each gives itself back once, on every way out.
    limits::OptionalShedGuard shed_guard;
    limits::ConnectionSlots connection_slots;
    limits::ZoneConnGuard zone_slots;
    // The body read in full for the back end, and the spill file it may live in.
    std::optional<BufferedRequestBody> buffered_body;
    std::optional<TempBodyFileGuard> body_file_guard;

    // The site whose error pages an answer uses: the matched one, else the pre-routing one.
    const router::Site* site() const noexcept {
        if (facts.match && facts.match->site) return facts.match->site.get();
        return facts.pre_site.get();
    }
    const config::SiteErrorPages* site_error_pages() const noexcept;

    // An error page with the request's templates, the given site pages and the request id,
    // finished with the common headers: the shape of every early answer.
    core::Response error_page(std::uint16_t status, std::string_view message,
                              const config::SiteErrorPages* site_pages) const;
    // The same with the error pages of the request's site (matched, else pre-routing).
    core::Response site_error_page(std::uint16_t status, std::string_view message) const {
        return error_page(status, message, site_error_pages());
    }
    // A refusal after the connection slots were taken: they are given back, then the page.
    core::Response refuse(std::uint16_t status, std::string_view message) {
        connection_slots.release();
        return site_error_page(status, message);
    }

    // Before a road takes the request apart for its back end: the variables are built (unless
    // the road reads none of them) and the received headers kept while the request is still whole.
    void settle_for_back_end(bool road_reads_vars = true) {
        if (road_reads_vars) vars.settle();
        facts.headers.keep();
    }

    // The request variables follow the current request facts from now on (built when read).
    void build_vars() noexcept { vars.invalidate(); }
    // The request variables as of the current facts, every one built.
    router::VarMap make_variables() const;
};

}  // namespace kirvo::pipeline
