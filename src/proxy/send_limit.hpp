#pragma once
// Running a backend send under its time limit: when the limit passes first, the send is
// abandoned (its connection closed, its stream reset) and the limit's text is the error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "proxy/forward_rules.hpp"

namespace kirvo::router {

// The end of a send that starts now under `limit`. Ten years stands in for longer limits,
// which the clock cannot hold.
inline std::chrono::steady_clock::time_point send_deadline(const SendLimit& limit) noexcept {
    constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
    return std::chrono::steady_clock::now() + std::chrono::seconds(std::min(limit.seconds, kLongest));
}

// The error of a send that ran out of its limit.
inline core::KirvoError send_limit_error(const SendLimit& limit) {
    return core::KirvoError::config(std::string(limit.text));
}

// Runs `op` until `deadline`; past it the operation is cancelled and the limit's error returned.
template <class T>
boost::asio::awaitable<core::Result<T>> with_send_deadline(boost::asio::awaitable<core::Result<T>> op,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           const SendLimit& limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (std::move(op) || timer.async_wait(core::use_nothrow));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return send_limit_error(limit);
}

template <class T>
boost::asio::awaitable<core::Result<T>> with_send_limit(boost::asio::awaitable<core::Result<T>> op,
                                                        std::optional<SendLimit> limit) {
    if (!limit) co_return co_await std::move(op);
    co_return co_await with_send_deadline(std::move(op), send_deadline(*limit), *limit);
}

}  // namespace kirvo::router
