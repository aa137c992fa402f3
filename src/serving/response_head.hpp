#pragma once
// How a response is framed on the wire, and the HTTP/1.1 response head. Pure functions, shared
// by the HTTP/1.1 and HTTP/2 connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"

namespace kirvo::serving {

struct ResponseFraming {
    bool send_body = true;                       // false for HEAD, 1xx, 204, 304
    std::optional<std::uint64_t> content_length; // the value of the content-length field sent, if any
    std::optional<std::uint64_t> body_length;    // bytes the body must have when sent (known up front)
};

// Decides the framing of `resp`. The answer to a HEAD request keeps the length the GET would
// have (the handler's content-length, else the body's known length) and sends no body.
ResponseFraming frame_response(const core::Response& resp, bool head_request);

// Connection-specific fields that never travel as they are: the connection layer writes its
// own framing and persistence fields.
bool is_hop_field(std::string_view lower_name) noexcept;

// A field that cannot be written safely (empty or malformed name, CR, LF or NUL in the value).
bool is_unsafe_field(std::string_view name, std::string_view value) noexcept;

enum class Http1BodyMode : std::uint8_t { None, Length, Chunked, UntilClose };

struct Http1HeadOptions {
    bool request_http10 = false;  // the request was HTTP/1.0
    bool keep_alive = true;       // persistence wished by the connection (request and draining)
};

struct Http1Head {
    Http1BodyMode mode = Http1BodyMode::None;
    std::uint64_t length = 0;     // for Length
    bool keep_alive = true;       // what the head announced
};

// Appends the status line and fields of `resp` to `out`, ending with the blank line.
Http1Head write_http1_head(std::string& out, const core::Response& resp, const ResponseFraming& framing,
                           const Http1HeadOptions& opts);

// "HTTP/1.1 100 Continue\r\n\r\n".
inline constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace kirvo::serving
