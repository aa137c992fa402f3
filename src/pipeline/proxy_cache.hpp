#pragma once
// The response cache around the attempts of a proxy location: the lookup before the first
// attempt (a fresh entry answers at once), the validators of a held expired entry, the stale
// answers when the backend fails or answers unwelcome, the answer after a 304, and the store
// of a cacheable 200.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>

#include "cache/store.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "proxy/proxy_client.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// What one request settled about the cache; lives as long as the proxy dispatch, and with it
// the fill lock.
struct ProxyCacheState {
    bool enabled = false;
    bool cacheable = false;  // the request may be answered from and stored in the cache
    bool revalidate = true;
    std::string key;
    cache::CacheLockGuard lock;
    std::optional<cache::CachedResponse> held;  // an expired entry kept for revalidation and stale use
};

// Decisions, fill lock and lookup (on `blocking` only when the entry is not in memory). A fresh
// entry gives the complete answer; otherwise the road goes on, maybe holding an expired entry.
// Does nothing without a cache on the location.
boost::asio::awaitable<std::optional<core::Response>> proxy_cache_lookup(RequestContext& ctx,
                                                                         boost::asio::thread_pool& blocking,
                                                                         bool upgrade, ProxyCacheState& state);

// The validators sent with every attempt while an expired entry is held (and revalidation is on).
std::optional<router::Revalidation> proxy_cache_revalidation(const ProxyCacheState& state);

// No backend answered: the held entry, when the location's stale rules and its window allow.
std::optional<core::Response> proxy_cache_stale_on_error(RequestContext& ctx, const ProxyCacheState& state,
                                                         const std::optional<core::KirvoError>& error);

// The final backend answer (its redirects already rewritten, its body reads limited): a stale
// or revalidated answer from the held entry (then `ctx.final_answer` is set), or the response to
// go on with, its body filling the entry when it is a cacheable 200 (the fill lock then goes
// with the fill).
boost::asio::awaitable<core::Result<core::Response>> proxy_cache_after_response(RequestContext& ctx,
                                                                                boost::asio::thread_pool& blocking,
                                                                                ProxyCacheState& state,
                                                                                core::Response response);

}  // namespace kirvo::pipeline
