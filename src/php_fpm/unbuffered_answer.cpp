/*
 * Passes a FastCGI answer on to the client while it is still being produced. read_head comes first
 * and reads up to the end of the header block; next() is then called until it gives an empty chunk
 * or an error. Both feed the collector, whose callback appends body bytes to pending_, and next()
 * empties that before it reads again.
 */
#include "php_fpm/unbuffered_answer.hpp"

#include "logging/log.hpp"
#include "php_fpm/kept_connections.hpp"
#include "router/log_lines.hpp"
#include "router/utf8.hpp"

namespace kirvo::php_fpm {

namespace asio = boost::asio;

UnbufferedAnswer::UnbufferedAnswer(FastCgiStream stream, std::uint64_t output_limit,
                                   std::chrono::milliseconds record_timeout, std::string site, std::string script)
    : stream_(std::move(stream)),
      collector_(output_limit,
                 [this](std::string_view bytes) {
                     // The callback holds this, so the object has to stay at its address.
                     pending_.append(bytes);
                     return core::Status{};
                 }),
      record_timeout_(record_timeout),
      site_(std::move(site)),
      script_(std::move(script)) {}

asio::awaitable<core::Status> UnbufferedAnswer::read_head(std::chrono::steady_clock::time_point deadline) {
    return stream_.read_until(collector_, deadline, FastCgiStream::ReadGoal::HeadDone);
}

void UnbufferedAnswer::log_late_stderr() {
    if (collector_.stderr_total() == 0) return;
    const std::string text = "php-fpm stderr: " + router::utf8_lossy(collector_.take_stderr());
    logging::warn("kirvo::php_fpm", text);
    router::log_site_error(site_, text);
}

asio::awaitable<core::Result<std::optional<core::BodyChunk>>> UnbufferedAnswer::next() {
    using Out = std::optional<core::BodyChunk>;
    for (;;) {
        // Checked before completion, so that the last bytes go out before the end is reported.
        if (!pending_.empty()) co_return Out(core::BodyChunk{take_pending()});
        if (collector_.complete()) {
            log_late_stderr();
            if (keep_key_ && stream_.reusable())
                KeptConnections::of(co_await asio::this_coro::executor).put(*keep_key_, stream_.release_socket());
            // Cleared so that another call after the end cannot hand the socket over twice.
            keep_key_.reset();
            co_return Out{};
        }
        // The deadline is new for every record, so a long answer may exceed record_timeout in
        // total. A record without body bytes just leads to another round.
        core::Status st = co_await stream_.read_until(collector_, deadline_in(record_timeout_),
                                                      FastCgiStream::ReadGoal::OneRecord);
        if (!st.ok()) {
            if (stream_.timed_out())
                logging::warn("kirvo::php_fpm", "php-fpm read timeout", {{"site", site_}, {"script", script_}});
            log_late_stderr();
            co_return std::move(st).error();
        }
    }
}

}  // namespace kirvo::php_fpm
