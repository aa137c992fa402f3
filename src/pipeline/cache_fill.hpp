#pragma once
// Keeping a backend or application answer in the response cache while it goes on: its body is
// copied into the entry's temporary file as it passes (a tee), so that a fill holds a few
// buffers in memory whatever the body's size, and the entry is stored only once the body has
// ended cleanly within its cap. A body that fails, outgrows the cap or is left unread stores
// nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "cache/entry_fill.hpp"
#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::pipeline {

// The answer's own `content-length`, when it is a number.
std::optional<std::uint64_t> answer_length(const core::HeaderMap& headers);

// The response to send on, its body now also filling `fill` (at most `cap` bytes). A stream is
// stored when its end is passed on; a body that is already whole (bytes, a file range) is
// stored before the answer goes on.
boost::asio::awaitable<core::Response> fill_cache_entry(core::Response response, std::shared_ptr<cache::EntryFill> fill,
                                                        std::uint64_t cap, boost::asio::thread_pool& pool);

// With no client to pass the body to (a background refresh): the whole body goes into the
// entry within `timeout_secs` (0: no limit; expiry is `ConfigError` "response body timeout").
// The outcome is the body's error or the store's; a body over the cap is success with nothing
// stored.
boost::asio::awaitable<core::Status> fill_cache_entry_unattended(core::Response response,
                                                                 std::shared_ptr<cache::EntryFill> fill,
                                                                 std::uint64_t cap, std::uint64_t timeout_secs,
                                                                 boost::asio::thread_pool& pool);

}  // namespace kirvo::pipeline
