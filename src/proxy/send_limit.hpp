#pragma once
// Running a backend send under its time limit: when the limit passes first, the send is
// abandoned (its connection closed, its stream reset) and the limit's text is the error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "proxy/forward_rules.hpp"

namespace kirvo::router {

template <class T>
boost::asio::awaitable<core::Result<T>> with_send_limit(boost::asio::awaitable<core::Result<T>> op,
                                                        std::optional<SendLimit> limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    if (!limit) co_return co_await std::move(op);
    // Ten years stands in for longer limits, which the clock cannot hold.
    constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(std::min(limit->seconds, kLongest)));
    auto r = co_await (std::move(op) || timer.async_wait(core::use_nothrow));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return core::KirvoError::config(std::string(limit->text));
}

}  // namespace kirvo::router
