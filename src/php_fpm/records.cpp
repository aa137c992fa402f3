/*
 * Builds the outgoing records of a request and interprets the incoming ones.
 * `begin_request_record` and `stream_records` go through `append_record`, which enforces the
 * content limit, while `ParamsWriter` fills one buffer in place and goes back to write a record's
 * header once its length is known. In the other direction `parse_record_header` decodes a header,
 * and `ResponseCollector::take` receives the content, moving from header block to body and never
 * back.
 */
#include "php_fpm/records.hpp"

#include <algorithm>
#include <cstring>

namespace kirvo::php_fpm {

namespace {

// A record's header, FCGI_HEADER_LEN bytes at `h`.
void write_record_header(char* h, std::uint8_t type, std::uint16_t request_id, std::size_t content_len) noexcept {
    h[0] = static_cast<char>(FCGI_VERSION);
    h[1] = static_cast<char>(type);
    h[2] = static_cast<char>(request_id >> 8);
    h[3] = static_cast<char>(request_id & 0xff);
    // Lengths go high byte first and only 16 bits are written, so callers must keep `content_len`
    // within 65535. 300 gives 1, 44 and a padding of 4.
    h[4] = static_cast<char>((content_len >> 8) & 0xff);
    h[5] = static_cast<char>(content_len & 0xff);
    h[6] = static_cast<char>(padding_for(content_len));
    h[7] = 0;
}

}  // namespace

void append_record_header(std::string& out, std::uint8_t type, std::uint16_t request_id, std::size_t content_len) {
    char header[FCGI_HEADER_LEN];
    write_record_header(header, type, request_id, content_len);
    out.append(header, sizeof header);
}

core::Status append_record(std::string& out, std::uint8_t type, std::uint16_t request_id, std::string_view content) {
    // Checked before anything is appended, since a longer length would be cut to 16 bits and the
    // reader would lose the record boundaries.
    if (content.size() > FCGI_MAX_CONTENT) return core::KirvoError::php("fastcgi record payload exceeds protocol limit");
    append_record_header(out, type, request_id, content.size());
    out.append(content);
    out.append(padding_for(content.size()), '\0');
    return {};
}

std::string begin_request_record(bool keep_conn) {
    std::string out;
    const char body[8] = {0, 1, static_cast<char>(keep_conn ? 1 : 0), 0, 0, 0, 0, 0};
    (void)append_record(out, FCGI_BEGIN_REQUEST, FCGI_REQUEST_ID, std::string_view(body, sizeof body));
    return out;
}

namespace {

// A name-value pair's length in its one- or four-byte form at `p`; past it.
char* put_len(char* p, std::size_t len) {
    // 127 takes one byte; 128 becomes 80 00 00 80 in hex, the top bit marking the long form. That
    // leaves 31 bits for the length.
    if (len < 128) {
        *p++ = static_cast<char>(len);
        return p;
    }
    *p++ = static_cast<char>(((len >> 24) & 0x7f) | 0x80);
    *p++ = static_cast<char>((len >> 16) & 0xff);
    *p++ = static_cast<char>((len >> 8) & 0xff);
    *p++ = static_cast<char>(len & 0xff);
    return p;
}

}  // namespace

void write_len(std::string& out, std::size_t len) {
    char b[4];
    out.append(b, static_cast<std::size_t>(put_len(b, len) - b));
}

std::string encode_pair(std::string_view name, std::string_view value) {
    std::string out;
    out.reserve(name.size() + value.size() + 8);
    write_len(out, name.size());
    write_len(out, value.size());
    out.append(name);
    out.append(value);
    return out;
}

ParamsWriter::ParamsWriter(std::size_t expected) {
    // 16 bytes cover a record's header and its padding of at most 7. The 2 allows for a partly
    // filled record and the empty end record. `expected` must include the length prefixes; a low
    // figure only costs a later `grow`.
    out_.resize(expected + (expected / FCGI_MAX_PARAMS_CONTENT + 2) * (2 * FCGI_HEADER_LEN));
}

// Growing may move the buffer, so a pointer from `room` holds only until the next `room`;
// positions that must last, such as `open_`, are kept as offsets.
void ParamsWriter::grow(std::size_t need) { out_.resize(std::max(out_.size() * 2, need)); }

void ParamsWriter::put_header(std::size_t at, std::size_t content_len) {
    write_record_header(out_.data() + at, FCGI_PARAMS, FCGI_REQUEST_ID, content_len);
}

void ParamsWriter::close() {
    if (open_ == std::string::npos) return;
    // Taken before the padding is added, because the header's content length excludes it.
    const std::size_t len = used_ - open_ - FCGI_HEADER_LEN;
    put_header(open_, len);
    const std::size_t pad = padding_for(len);
    std::memset(room(pad), 0, pad);
    open_ = std::string::npos;
}

bool ParamsWriter::add(std::string_view name, std::string_view value) {
    const auto len_bytes = [](std::size_t n) -> std::size_t { return n < 128 ? 1 : 4; };
    const std::size_t size = len_bytes(name.size()) + len_bytes(value.size()) + name.size() + value.size();
    // Tested before the open record is touched, so a refused pair leaves the writer as it was.
    if (size > FCGI_MAX_PARAMS_CONTENT) return false;
    // A pair is never split: with 65000 bytes in the open record, one of 600 would make 65600, so
    // that record is closed and the pair starts the next. Exactly 65528 still fits.
    if (open_ != std::string::npos && used_ - open_ - FCGI_HEADER_LEN + size > FCGI_MAX_PARAMS_CONTENT) close();
    if (open_ == std::string::npos) {
        open_ = used_;
        (void)room(FCGI_HEADER_LEN);  // its header is written when the record closes
    }
    // Written in place (`add` runs some thirty times a request): no growth of a string per part.
    char* p = put_len(put_len(room(size), name.size()), value.size());
    // Inlined into a caller that passes text from a small array, GCC's range tracking follows
    // each branch of the length's encoding as a copy of up to 127, or of 128 and more, bytes from
    // it and warns of a read past the array (a known false positive of optimised builds): the
    // copies are exactly the views.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    // An empty view may hold a null pointer, which `memcpy` does not accept even for zero bytes.
    if (!value.empty()) std::memcpy(p + name.size(), value.data(), value.size());
#pragma GCC diagnostic pop
    return true;
}

std::string ParamsWriter::finish() && {
    close();
    const std::size_t end = used_;
    (void)room(FCGI_HEADER_LEN);
    put_header(end, 0);
    // The buffer's size runs ahead of what is written; the unused tail must go or it would be sent
    // as stray bytes.
    out_.resize(used_);
    return std::move(out_);
}

core::Result<std::string> params_records_of(std::span<const std::pair<std::string, std::string>> params) {
    std::size_t total = 0;
    // 8 is the most that the two length prefixes of a pair can take.
    for (const auto& [name, value] : params) total += name.size() + value.size() + 8;
    ParamsWriter writer(total);
    for (const auto& [name, value] : params)
        if (!writer.add(name, value)) return core::KirvoError::config("request header fields too large");
    return std::move(writer).finish();
}

std::string stream_records(std::uint8_t type, std::string_view data) {
    std::string out;
    out.reserve(data.size() + (data.size() / FCGI_MAX_CONTENT + 1) * 16);
    while (!data.empty()) {
        // 70000 bytes become records of 65535 and 4465, padded by 1 and 7. No piece passes the
        // limit, so `append_record` cannot fail here.
        const std::size_t n = std::min(data.size(), FCGI_MAX_CONTENT);
        (void)append_record(out, type, FCGI_REQUEST_ID, data.substr(0, n));
        data.remove_prefix(n);
    }
    return out;
}

// Reads the first 7 bytes at `b`, which must be there; the version and type are passed on
// unchecked.
RecordHeader parse_record_header(const unsigned char* b) noexcept {
    RecordHeader h;
    h.version = b[0];
    h.type = b[1];
    h.request_id = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    h.content_length = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    h.padding_length = b[6];
    return h;
}

core::Status ResponseCollector::take_stdout(std::string_view content) {
    // Compared by subtraction so that the sum cannot overflow. With a limit of 10 and 7 taken, 3
    // more pass and 4 fail, leaving the total unchanged.
    if (content.size() > output_limit_ || out_total_ > output_limit_ - content.size())
        return core::KirvoError::php("fastcgi response exceeded buffer limit");
    out_total_ += content.size();
    if (!body_) {
        out_.append(content);
        return {};
    }
    if (head_done_) return body_(content);
    // The separator may straddle two records: look again from just before the new bytes.
    const std::size_t from = out_.size() >= 3 ? out_.size() - 3 : 0;
    out_.append(content);
    if (const std::size_t sep = out_.find("\r\n\r\n", from); sep != std::string::npos) {
        head_done_ = true;
        has_header_block_ = true;
        // The sink gets a view into `out_`, valid only during the call, and an empty one when the
        // record ends with the separator. `out_` is cut afterwards, even if the sink fails, and
        // keeps the headers without the separator.
        core::Status st = body_(std::string_view(out_).substr(sep + 4));
        out_.resize(sep);
        return st;
    }
    // Reached only when the search failed, so a separator arriving in the very record that passes
    // the limit still counts.
    if (out_.size() > CGI_HEAD_LIMIT) {
        head_done_ = true;
        core::Status st = body_(out_);
        out_.clear();
        return st;
    }
    return {};
}

core::Status ResponseCollector::take(std::uint8_t type, std::string_view content) {
    switch (type) {
        case FCGI_STDOUT:
            if (auto st = take_stdout(content); !st.ok()) return st;
            break;
        case FCGI_STDERR:
            err_total_ += content.size();
            // The total counts dropped bytes too; its excess over `err_` is how `stderr_bytes`
            // knows to add the mark.
            if (err_.size() < STDERR_KEEP_LIMIT)
                err_.append(content.substr(0, std::min(content.size(), STDERR_KEEP_LIMIT - err_.size())));
            break;
        case FCGI_END_REQUEST:
            complete_ = true;
            // `head_done_` also keeps a repeated END_REQUEST from delivering the output twice.
            if (body_ && !head_done_) {
                // No header block: the whole output is the body.
                head_done_ = true;
                core::Status st = body_(out_);
                out_.clear();
                if (!st.ok()) return st;
            }
            break;
        default:
            break;
    }
    return {};
}

std::string ResponseCollector::stderr_bytes() const {
    if (err_total_ <= err_.size()) return err_;
    std::string text = err_;
    text.append(STDERR_TRUNCATED_MARK);
    return text;
}

std::string ResponseCollector::take_stderr() {
    std::string text = stderr_bytes();
    err_.clear();
    // Reset along with the text: a total left over would make the next, untruncated output look
    // cut.
    err_total_ = 0;
    return text;
}

}  // namespace kirvo::php_fpm
