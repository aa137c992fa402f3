#pragma once
// The body of an answer that is not buffered: once its header block is in, each STDOUT record
// goes to the client as the application writes it (progress pages, server-sent events), and
// the next record is read only when the client has taken the last one, so a slow client
// slows the application down instead of filling memory.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/body.hpp"
#include "php_fpm/fastcgi_stream.hpp"
#include "php_fpm/records.hpp"

namespace kirvo::php_fpm {

class UnbufferedAnswer final : public core::BodyStream {
public:
    // Reads from `stream`; STDOUT past `output_limit` in all fails the answer. Each wait for a
    // record after the header block is limited to `record_timeout`. `site` and `script` name
    // the events.
    UnbufferedAnswer(FastCgiStream stream, std::uint64_t output_limit, std::chrono::milliseconds record_timeout,
                     std::string site, std::string script);
    UnbufferedAnswer(const UnbufferedAnswer&) = delete;
    UnbufferedAnswer& operator=(const UnbufferedAnswer&) = delete;

    // Reads until the header block is in (or the answer is complete), all by `deadline`.
    boost::asio::awaitable<core::Status> read_head(std::chrono::steady_clock::time_point deadline);

    FastCgiStream& stream() noexcept { return stream_; }
    ResponseCollector& collector() noexcept { return collector_; }
    // The body bytes read so far and not yet handed out.
    std::string take_pending() noexcept { return std::exchange(pending_, std::string()); }

    // Keeps the connection under `key` for the next request once the answer has ended.
    void keep_when_done(std::string key) { keep_key_ = std::move(key); }

    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override;

private:
    // The error output that came after the header block: logged when the answer ends, never
    // a failure (the answer has begun).
    void log_late_stderr();

    FastCgiStream stream_;
    std::string pending_;
    ResponseCollector collector_;
    std::chrono::milliseconds record_timeout_;
    std::string site_;
    std::string script_;
    std::optional<std::string> keep_key_;
};

}  // namespace kirvo::php_fpm
