/*
 * Hands a request's body to its handler by forwarding reads to the connection through a shared
 * link, whose source is nulled when the exchange ends.
 */
#include "serving/http1_connection.hpp"

namespace kirvo::serving {

boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> Http1BodyStream::next() {
    // After the exchange, a body already read to its end still reports that end; an unfinished one
    // gives an error.
    if (link_->ended && !link_->source) co_return std::optional<core::BodyChunk>{};
    if (!link_->source) {
        co_return core::KirvoError::io(core::IoError::custom(ECONNABORTED, "request body is no longer available"));
    }
    co_return co_await link_->source->next_body_chunk();
}

std::optional<std::uint64_t> Http1BodyStream::size_hint() const {
    if (!link_->declared) return std::nullopt;
    // Bytes still to come: 10 declared, 4 yielded gives 6.
    return *link_->declared - link_->yielded;
}

const core::HeaderMap* Http1BodyStream::trailers() const {
    return link_->ended && !link_->trailers.empty() ? &link_->trailers : nullptr;
}

// Matches the header's `extern template`.
template class Http1Connection<boost::asio::ip::tcp::socket>;

}  // namespace kirvo::serving
