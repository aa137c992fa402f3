#pragma once
// The FastCGI 1.0 wire format as this client speaks it (responder role, request id 1): record
// headers, the name-value length prefix, the cutting of a stream into records and the state of
// a response being read record by record. No I/O here: the exchange writes and reads the bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kirvo::php_fpm {

inline constexpr std::uint8_t FCGI_VERSION = 1;
inline constexpr std::uint8_t FCGI_BEGIN_REQUEST = 1;
inline constexpr std::uint8_t FCGI_END_REQUEST = 3;
inline constexpr std::uint8_t FCGI_PARAMS = 4;
inline constexpr std::uint8_t FCGI_STDIN = 5;
inline constexpr std::uint8_t FCGI_STDOUT = 6;
inline constexpr std::uint8_t FCGI_STDERR = 7;
inline constexpr std::uint16_t FCGI_REQUEST_ID = 1;
inline constexpr std::size_t FCGI_HEADER_LEN = 8;
inline constexpr std::size_t FCGI_MAX_CONTENT = 65535;
// A PARAMS record's content plus its padding stays within 65535 bytes: the largest content
// whose padding keeps it there is 65528 (a multiple of 8).
inline constexpr std::size_t FCGI_MAX_PARAMS_CONTENT = 65528;

// Padding that brings `content_len` to a multiple of 8.
constexpr std::uint8_t padding_for(std::size_t content_len) noexcept {
    return static_cast<std::uint8_t>((8 - (content_len % 8)) % 8);
}

// Appends the 8-byte header of a record of `type` with `content_len` bytes of content.
void append_record_header(std::string& out, std::uint8_t type, std::uint16_t request_id, std::size_t content_len);

// Appends a whole record: header, content, zero padding. Content over 65535 bytes gives
// Php "fastcgi record payload exceeds protocol limit" and appends nothing.
core::Status append_record(std::string& out, std::uint8_t type, std::uint16_t request_id, std::string_view content);

// BEGIN_REQUEST for the responder role, flag 1 when the connection is to be kept.
std::string begin_request_record(bool keep_conn);

// The one- or four-byte length prefix of the name-value encoding.
void write_len(std::string& out, std::size_t len);

// One encoded name-value pair.
std::string encode_pair(std::string_view name, std::string_view value);

// The PARAMS stream as records that each hold whole pairs (the application parses every
// PARAMS record on its own), content and padding within 65535 bytes, then the empty record
// that ends the stream. A pair that cannot fit one record gives ConfigError "request header
// fields too large".
// The pairs are encoded straight into the records (no string of their own per pair).
core::Result<std::string> params_records_of(std::span<const std::pair<std::string, std::string>> params);

// The same, pair by pair as they come: `add` each, then `finish` once.
class ParamsWriter {
public:
    // `expected` bytes of names and values: room made once.
    explicit ParamsWriter(std::size_t expected = 0);
    // False (and nothing added) for a pair that cannot fit one record.
    bool add(std::string_view name, std::string_view value);
    // The records, the last one the empty end of the stream.
    std::string finish() &&;

private:
    // `n` more bytes at the end of what is written, the buffer grown when it must be (inline:
    // it runs a few times for each of some thirty parameters a request).
    char* room(std::size_t n) {
        if (out_.size() - used_ < n) grow(used_ + n);
        char* p = out_.data() + used_;
        used_ += n;
        return p;
    }
    void grow(std::size_t need);
    void put_header(std::size_t at, std::size_t content_len);
    void close();
    std::string out_;  // its first `used_` bytes are written
    std::size_t used_ = 0;
    std::size_t open_ = std::string::npos;  // where the header of the record being filled starts
};
inline core::Result<std::string> params_records(const std::vector<std::pair<std::string, std::string>>& params) {
    return params_records_of(params);
}

// Records of `type` holding `data` in pieces of at most 65535 bytes (no record for empty data;
// the caller writes the empty end marker itself).
std::string stream_records(std::uint8_t type, std::string_view data);

struct RecordHeader {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint16_t request_id = 0;
    std::uint16_t content_length = 0;
    std::uint8_t padding_length = 0;
};

RecordHeader parse_record_header(const unsigned char* bytes) noexcept;

// Kept STDERR is capped: a misbehaving script must not fill memory with its error output.
inline constexpr std::size_t STDERR_KEEP_LIMIT = 64 * 1024;
// STDOUT without an operator limit is capped as well, so that one answer cannot fill the disk
// that holds its temporary file.
inline constexpr std::uint64_t DEFAULT_OUTPUT_LIMIT = 1024ull * 1024 * 1024;
inline constexpr std::string_view STDERR_TRUNCATED_MARK = " [stderr truncated]";
// The longest CGI header block looked for: output without its end within this many bytes is
// all body (as output without a header block is).
inline constexpr std::size_t CGI_HEAD_LIMIT = 128 * 1024;

// The response collected so far, record by record.
class ResponseCollector {
public:
    // Where the STDOUT bytes after the header block go, in order.
    using BodySink = std::function<core::Status(std::string_view)>;

    // Keeps the whole STDOUT.
    explicit ResponseCollector(std::uint64_t output_limit) : output_limit_(output_limit) {}
    // Keeps STDOUT only until its header block has ended (the first CR LF CR LF, or
    // `CGI_HEAD_LIMIT` bytes without one); the bytes after it go to `body`. An output that
    // ends without a header block goes to `body` whole when END_REQUEST arrives.
    ResponseCollector(std::uint64_t output_limit, BodySink body)
        : output_limit_(output_limit), body_(std::move(body)) {}

    // Takes the content of one record of `type`. Php "fastcgi response exceeded buffer limit"
    // when STDOUT would pass the limit (reaching it exactly is fine); the error of the body
    // sink. END_REQUEST completes the response; other types are ignored.
    core::Status take(std::uint8_t type, std::string_view content);

    bool complete() const noexcept { return complete_; }
    // Without a body sink: all of STDOUT. With one: the header block, or what there is of it.
    std::string& stdout_bytes() noexcept { return out_; }
    const std::string& stdout_bytes() const noexcept { return out_; }
    std::uint64_t stdout_total() const noexcept { return out_total_; }
    // With a body sink: whether the header block has ended (the body then flows to the sink),
    // and whether the output had one at all.
    bool head_done() const noexcept { return head_done_; }
    bool has_header_block() const noexcept { return has_header_block_; }
    // The kept error output, " [stderr truncated]" appended when some was dropped.
    std::string stderr_bytes() const;
    std::uint64_t stderr_total() const noexcept { return err_total_; }
    // `stderr_bytes()`, after which the collector starts on its error output afresh.
    std::string take_stderr();

private:
    core::Status take_stdout(std::string_view content);

    std::uint64_t output_limit_;
    BodySink body_;
    std::string out_;
    std::uint64_t out_total_ = 0;
    std::string err_;
    std::uint64_t err_total_ = 0;
    bool complete_ = false;
    bool head_done_ = false;
    bool has_header_block_ = false;
};

}  // namespace kirvo::php_fpm
