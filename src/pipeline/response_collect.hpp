#pragma once
// Reading a backend answer's whole body into memory so that it can be kept in the response
// cache, within a size cap and a time limit. An answer larger than the cap still reaches the
// client whole: the bytes read so far, then the rest of its stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::pipeline {

struct CollectedAnswer {
    core::Response response;
    // The whole body when it fit within the cap (the response then carries it with its
    // Content-Length and without Transfer-Encoding); null when it did not (nothing to store).
    std::shared_ptr<const std::string> body;
};

// Collects the body of `response`: at most `cap` bytes, within `timeout_secs` (0: no limit;
// expiry is `ConfigError` "response body timeout"). A file body is read on `blocking`.
boost::asio::awaitable<core::Result<CollectedAnswer>> collect_answer(core::Response response, std::uint64_t cap,
                                                                     std::uint64_t timeout_secs,
                                                                     boost::asio::thread_pool& blocking);

}  // namespace kirvo::pipeline
