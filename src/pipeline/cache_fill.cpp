/*
 * Copies a response body into a cache entry by reading it through a `TeeBodyStream`. With a client
 * to serve, a streamed body is only wrapped, so the client's reading drives the store, while bytes
 * or a file range are pulled through the tee at once. Without a client the code reads the tee to
 * its end itself, against a timer, and reports what the fill's settle callback left behind.
 */
#include "pipeline/cache_fill.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>

#include "core/async.hpp"
#include "core/body_wrappers.hpp"
#include "core/text.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

namespace {

// A body that is already whole, given as one chunk.
class WholeBodyStream final : public core::BodyStream {
public:
    explicit WholeBodyStream(std::optional<core::BodyChunk> chunk) : chunk_(std::move(chunk)) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override { co_return take(); }
    std::optional<core::Result<std::optional<core::BodyChunk>>> next_now() override { return take(); }
    std::optional<std::uint64_t> size_hint() const override { return chunk_ ? chunk_->size() : 0; }

private:
    // Leaves an empty optional behind, so the first read gets the chunk and the next one the end
    // of the body.
    core::Result<std::optional<core::BodyChunk>> take() { return std::exchange(chunk_, std::nullopt); }
    std::optional<core::BodyChunk> chunk_;
};

// Stores a whole body through a tee, the body's bytes lent to it and given back.
asio::awaitable<void> fill_from_whole(core::Response& response, std::shared_ptr<cache::EntryFill> fill,
                                      std::uint64_t cap, asio::thread_pool& pool) {
    std::optional<core::BodyChunk> chunk;
    std::string* bytes = response.body.bytes();
    // The bytes are moved, not copied, so the response's body is empty until the loop below moves
    // them back. A file range is copied, so nothing has to be returned for it.
    if (bytes != nullptr)
        chunk.emplace(core::BodyChunk{std::move(*bytes)});
    else if (const core::FileRange* file = response.body.file())
        chunk.emplace(core::BodyChunk{*file});
    core::TeeBodyStream tee(std::make_shared<WholeBodyStream>(std::move(chunk)), std::move(fill), pool, cap);
    for (;;) {
        core::Result<std::optional<core::BodyChunk>> r = co_await tee.next();
        if (!r.ok() || !r->has_value()) co_return;
        if (std::string* lent = std::get_if<std::string>(&(*r)->data); lent != nullptr && bytes != nullptr)
            *bytes = std::move(*lent);
    }
}

asio::awaitable<core::Status> drain(core::BodyStream& body) {
    for (;;) {
        core::Result<std::optional<core::BodyChunk>> r = co_await body.next();
        if (!r.ok()) co_return std::move(r).error();
        if (!r->has_value()) co_return core::Status{};
    }
}

asio::awaitable<core::Status> drain_in_time(core::BodyStream& body, std::uint64_t timeout_secs) {
    using namespace asio::experimental::awaitable_operators;
    if (timeout_secs == 0) co_return co_await drain(body);
    // The cap is one year, 31536000 seconds; a far larger setting could overflow the clock when
    // added to the current time.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 365ull * 24 * 3600)));
    // The first to finish cancels the other. Body errors arrive as values, not exceptions, so a
    // failing body also wins the race and is reported at once.
    auto won = co_await (drain(body) || timer.async_wait(core::use_nothrow));
    if (won.index() == 1) co_return core::KirvoError::config("response body timeout");
    co_return std::move(std::get<0>(won));
}

}  // namespace

std::optional<std::uint64_t> answer_length(const core::HeaderMap& headers) {
    const std::optional<std::string_view> v = headers.get_text("content-length");
    if (!v) return std::nullopt;
    // Blanks around the number are accepted here, so " 120 " gives 120.
    return core::parse_plain_u64(core::trim_ascii(*v));
}

asio::awaitable<core::Response> fill_cache_entry(core::Response response, std::shared_ptr<cache::EntryFill> fill,
                                                 std::uint64_t cap, asio::thread_pool& pool) {
    if (const core::Body::Stream* stream = response.body.stream(); stream != nullptr && *stream) {
        // The tee is built from `*stream` before the assignment replaces the body that `stream`
        // points into.
        response.body =
            core::Body(core::Body::Stream(std::make_shared<core::TeeBodyStream>(*stream, std::move(fill), pool, cap)));
        co_return response;
    }
    co_await fill_from_whole(response, std::move(fill), cap, pool);
    co_return response;
}

asio::awaitable<core::Status> fill_cache_entry_unattended(core::Response response,
                                                          std::shared_ptr<cache::EntryFill> fill, std::uint64_t cap,
                                                          std::uint64_t timeout_secs, asio::thread_pool& pool) {
    auto outcome = std::make_shared<core::Status>();
    // Registered before the fill is moved away. The outcome is shared with the callback, so the
    // callback does not depend on this frame.
    fill->on_settled([outcome](const core::Status& settled) { *outcome = settled; });
    const core::Body::Stream* stream = response.body.stream();
    if (stream == nullptr || !*stream) {
        co_await fill_from_whole(response, std::move(fill), cap, pool);
        co_return *outcome;
    }
    core::TeeBodyStream tee(*stream, std::move(fill), pool, cap);
    core::Status drained = co_await drain_in_time(tee, timeout_secs);
    // A body error or a time-out takes precedence over the store's own result.
    if (!drained.ok()) co_return drained;
    co_return *outcome;
}

}  // namespace kirvo::pipeline
