#pragma once
// The response cache around the attempts of a PHP location: the lookup before the first
// attempt (a fresh entry answers at once, an expired one may answer while a background refresh
// fetches its successor), the stale answers when the application fails or answers unwelcome,
// the answer after a 304, and the store of a kept answer once its key was asked for often
// enough.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/store.hpp"
#include "config/pages.hpp"
#include "config/route_config.hpp"
#include "core/cidr.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "php_fpm/cache_policy.hpp"
#include "pipeline/site_policy.hpp"
#include "router/route.hpp"
#include "router/site.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// What one request settled about the cache; lives as long as the PHP dispatch, and with it the
// fill lock.
struct FastcgiCacheState {
    const config::FastcgiCacheConfig* config = nullptr;  // the location's settings, when on
    bool method_cacheable = false;
    bool bypass = false;    // no lookup
    bool no_store = false;  // nothing stored, no background refresh
    std::optional<std::string> key;
    cache::CacheLockGuard lock;
    std::optional<cache::CachedResponse> held;  // an expired entry kept for stale use
    // The path the client asked for when the request was handed to a script that names
    // another; a background refresh asks the application for the same page.
    std::optional<std::string> rewritten_path;
};

// Decisions, fill lock, lookup and the stale answer while a refresh runs. A fresh entry gives
// the answer that goes on to the response road; a stale one gives a complete answer
// (`ctx.final_answer` set). Nothing: the road goes on, maybe holding an expired entry.
boost::asio::awaitable<std::optional<core::Response>> fastcgi_cache_lookup(
    RequestContext& ctx, const std::shared_ptr<boost::asio::thread_pool>& blocking, FastcgiCacheState& state);

// Whether the request's location caches its answers (else the lookup need not be awaited, and
// the state stays empty, so that the answer needs no `fastcgi_cache_after_response`).
bool fastcgi_cache_applies(const RequestContext& ctx) noexcept;

// No usable answer from the application: the held entry, when the stale rules and its window
// allow (a complete answer).
std::optional<core::Response> fastcgi_cache_stale_on_error(RequestContext& ctx, const FastcgiCacheState& state,
                                                           const core::KirvoError& error);

// The final application answer, its X-Accel headers consumed: a stale or revalidated answer
// from the held entry (then `ctx.final_answer` is set), or the response to go on with,
// collected and maybe stored when it may be kept.
boost::asio::awaitable<core::Result<core::Response>> fastcgi_cache_after_response(RequestContext& ctx,
                                                                                  boost::asio::thread_pool& blocking,
                                                                                  FastcgiCacheState& state,
                                                                                  core::Response response);

// Everything a background refresh needs, owned by it: the request that found the stale entry
// may end first.
struct FastcgiRefresh {
    std::shared_ptr<boost::asio::thread_pool> blocking;
    std::shared_ptr<cache::CacheStore> cache;
    std::shared_ptr<php_fpm::FastcgiCacheUses> uses;
    std::shared_ptr<const router::Site> site;
    std::shared_ptr<const router::Route> route;
    std::string method;
    std::string uri;
    core::HttpVersion version = core::HttpVersion::Http11;
    core::HeaderMap headers;
    std::optional<std::string> rewritten_path;
    std::string host;
    bool is_tls = false;
    std::shared_ptr<const config::Pages> pages;
    std::string request_id;
    core::HeaderMap request_headers;  // as received, for the site's header policy
    TimeoutPolicy timeouts;
    std::string cache_key;
    config::FastcgiCacheConfig cache_config;
    // The original request's addresses, so the application sees the same client.
    std::optional<std::string> client_addr;
    std::optional<std::uint16_t> client_port;
    std::optional<core::IpAddr> local_addr;
    std::optional<std::uint16_t> server_port;
};

// Starts the refresh as a detached task on `ex`; `mark` keeps other refreshes of the key out
// until the task ends.
void spawn_fastcgi_cache_refresh(const boost::asio::any_io_executor& ex, FastcgiRefresh refresh,
                                 php_fpm::FastcgiRefreshMark mark);

// Asks the application again and stores its answer when it qualifies. An answer that does not
// qualify ends it without error.
boost::asio::awaitable<core::Status> refresh_fastcgi_cache(FastcgiRefresh refresh);

}  // namespace kirvo::pipeline
