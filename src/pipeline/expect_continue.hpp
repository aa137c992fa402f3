#pragma once
// A client that sends "Expect: 100-continue" holds its body back until it sees the interim
// answer. The pipeline asks for the first chunk before the back end runs (which makes the
// connection send "100 Continue"), so that a client that never sends fails fast instead of
// tying up a backend; and only after the request's checks, so that a request refused anyway
// (a declared length over the limit) is answered without its body.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

struct RequestContext;

inline constexpr std::chrono::seconds EXPECT_CONTINUE_WAIT{5};

// HTTP/1.0 or 1.1, an Expect item "100-continue", a body announced by a Content-Length above
// zero or by any Transfer-Encoding, and a body to read.
bool needs_expect_continue_priming(const core::Request& req);

// Waits at most `wait` for the first chunk. A chunk: the request's body becomes one that
// yields that chunk, then the rest. The end: the body is kept. A body error: HttpEngine error;
// no chunk in time: ConfigError "expect-continue body preface timeout".
boost::asio::awaitable<core::Status> prime_request_body(core::Request& req, std::chrono::milliseconds wait);

// The priming of `ctx`'s request: its errors end the request as they are.
boost::asio::awaitable<StageResult> prime_expected_body(RequestContext& ctx);

// A body that yields `first`, then every chunk of `rest`.
class PrefacedBodyStream final : public core::BodyStream {
public:
    PrefacedBodyStream(core::BodyChunk first, core::BodyStreamPtr rest)
        : first_(std::move(first)), rest_(std::move(rest)) {}
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override;
    std::optional<std::uint64_t> size_hint() const override;
    const core::HeaderMap* trailers() const override { return rest_->trailers(); }

private:
    std::optional<core::BodyChunk> first_;
    core::BodyStreamPtr rest_;
};

}  // namespace kirvo::pipeline
