/*
 * Reads the first chunk of a request body ahead of time and puts it back in front of the rest.
 * `prime_request_body` races that read against a timer, then swaps the request's body for a
 * `PrefacedBodyStream`. It uses `req.body` without a check, so `needs_expect_continue_priming`,
 * which turns down a request without a body, has to hold first.
 */
#include "pipeline/expect_continue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/text.hpp"
#include "pipeline/forwarding.hpp"
#include "pipeline/request_context.hpp"

namespace kirvo::pipeline {

bool needs_expect_continue_priming(const core::Request& req) {
    if (!req.body) return false;
    if (req.version != core::HttpVersion::Http10 && req.version != core::HttpVersion::Http11) return false;
    if (!request_expects_continue(req.headers)) return false;
    if (auto cl = req.headers.get_text("content-length")) {
        // A length of 0 or one that does not parse settles nothing: Transfer-Encoding is still
        // looked at.
        if (auto n = core::parse_plain_u64(*cl); n && *n > 0) return true;
    }
    return req.headers.contains("transfer-encoding");
}

boost::asio::awaitable<core::Status> prime_request_body(core::Request& req, std::chrono::milliseconds wait) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A deadline past the clock's range means no deadline.
    const auto now = std::chrono::steady_clock::now();
    // Comparing with the time left avoids computing `now + wait`, which could overflow.
    if (wait >= std::chrono::steady_clock::time_point::max() - now)
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    else
        timer.expires_after(wait);
    auto which = co_await (req.body->next() || timer.async_wait(core::use_nothrow));
    if (which.index() == 1) co_return core::KirvoError::config("expect-continue body preface timeout");
    auto first = std::move(std::get<0>(which));
    if (!first.ok()) {
        const core::KirvoError& e = first.error();
        // Other kinds are wrapped with their text, so callers see a single kind for body errors.
        if (e.is(core::KirvoError::Kind::HttpEngine)) co_return e;
        co_return core::KirvoError::http_engine("http", e.display());
    }
    if (first.value()) req.body = std::make_unique<PrefacedBodyStream>(std::move(*first.value()), std::move(req.body));
    co_return core::Status{};
}

boost::asio::awaitable<StageResult> prime_expected_body(RequestContext& ctx) {
    core::Status primed = co_await prime_request_body(ctx.req, EXPECT_CONTINUE_WAIT);
    if (!primed.ok()) co_return std::move(primed).error();
    co_return go_on();
}

boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> PrefacedBodyStream::next() {
    if (first_) {
        // Moving out of an optional leaves it engaged; without the reset the rest would never be
        // reached.
        std::optional<core::BodyChunk> c = std::move(first_);
        first_.reset();
        co_return std::move(c);
    }
    co_return co_await rest_->next();
}

std::optional<std::uint64_t> PrefacedBodyStream::size_hint() const {
    auto rest = rest_->size_hint();
    if (!rest) return std::nullopt;
    // A held chunk of 4 bytes and a rest of 6 give 10, and 6 once the chunk is out.
    return *rest + (first_ ? first_->size() : 0);
}

}  // namespace kirvo::pipeline
