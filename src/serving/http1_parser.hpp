#pragma once
// The HTTP/1.x request parser: Beast's parser recording straight into our request types.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/headers.hpp"
#include "core/message.hpp"

namespace kirvo::serving {

// One request: construct afresh for every request of a connection. After the head is parsed,
// `put` is fed the bytes that follow and body bytes land in the sink set by `set_body_sink`.
class Http1RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    using error_code = boost::beast::error_code;

    explicit Http1RequestParser(std::uint32_t header_limit);

    std::string method;
    std::string target;
    int version = 11;
    core::HeaderMap headers;
    core::HeaderMap trailers;
    // Bytes of the head taken so far (see `core::put_within_head_limit`).
    std::size_t head_seen = 0;

    // While the body is parsed: bytes are appended to `*sink`, at most `room` of them per call.
    void set_body_sink(std::string* sink, std::size_t room) noexcept {
        sink_ = sink;
        room_ = room;
    }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_str,
                         boost::beast::string_view target_str, int ver, error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, error_code&) override;
    void on_header_impl(error_code&) override { head_done_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    std::size_t take(boost::beast::string_view body, error_code& ec);

    bool head_done_ = false;
    std::string* sink_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace kirvo::serving
