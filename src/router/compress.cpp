/*
 * Decides whether a response is to be gzipped and carries it out. `gzip_offer` and
 * `gzip_policy_allows` weigh the site's setting against the client's Accept-Encoding, while
 * `gzip_encodes` weighs type and size. `compress_response` looks only at the response, so its
 * caller must have settled the client's side first. It returns short bodies unencoded, encodes
 * complete ones up to GZIP_SLICE in one go, and hands longer or unfinished ones to a stream that
 * deflates while sending.
 */
#include "router/compress.hpp"

#include <array>
#include <charconv>
#include <deque>
#include <memory>
#include <string>

#include "core/entity_tag.hpp"
#include "core/text.hpp"
#include "router/gzip_stream.hpp"

namespace kirvo::router {

namespace {

constexpr std::array<std::string_view, 10> COMPRESSIBLE_TYPES{
    "image/svg+xml",          "application/xml",        "application/json",
    "application/ld+json",    "application/rss+xml",    "application/xhtml+xml",
    "application/javascript", "application/problem+json", "application/x-javascript",
    "application/manifest+json",
};

// A "q=" value: a decimal number above 0 accepts, any other number (0, negative, NaN)
// refuses, and text that is no number at all accepts.
bool q_value_accepts(std::string_view text) {
    std::string_view s = text;
    // std::from_chars takes no leading '+', so it is removed here. A second sign makes the text no
    // number: "+-1" accepts, whereas "-1" refuses.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return true;
    }
    if (s.empty()) return true;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Characters left over mean that the text is not a number as a whole, so "0x" accepts although
    // it starts with 0.
    if (ptr != s.data() + s.size()) return true;
    if (ec == std::errc::result_out_of_range) {
        // Too large is an infinity of its sign; too small is zero.
        std::size_t e = s.find_first_of("eE");
        // from_chars leaves `v` at 0 when out of range, so the text has to decide: "1e999"
        // accepts, "1e-999" and "-1e999" refuse.
        bool underflow = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        return !underflow && s.front() != '-';
    }
    if (ec != std::errc()) return true;
    // False for NaN as well, so "nan" refuses.
    return v > 0;
}

bool element_accepts_gzip(std::string_view element) {
    std::size_t semi = element.find(';');
    if (!core::iequals(core::trim_ascii(element.substr(0, semi)), "gzip")) return false;
    // The first parameter starting with "q=" decides and others are passed over: "gzip;x=1;q=0"
    // skips "x=1" and then refuses. Without one, the coding is accepted.
    while (semi != std::string_view::npos) {
        element.remove_prefix(semi + 1);
        semi = element.find(';');
        std::string_view param = core::trim_ascii(element.substr(0, semi));
        if (param.starts_with("q=")) return q_value_accepts(param.substr(2));
    }
    return true;
}

// A stream counts as ended when its pointer is null or it announces 0 bytes; an unknown size does
// not. `compress_response` relies on the null case, as it later calls the stream without testing
// the pointer.
bool body_at_end(const core::Body& body) {
    if (body.is_empty()) return true;
    if (const auto* b = body.bytes()) return b->empty();
    if (const auto* f = body.file()) return f->length == 0;
    const auto* s = body.stream();
    return !*s || (*s)->size_hint() == std::optional<std::uint64_t>(0);
}

// Vary may occur several times and each value may be a list, so all items are looked at. "*"
// already covers every request header.
bool vary_names_accept_encoding(const core::HeaderMap& headers) {
    for (std::string_view value : headers.get_all("vary")) {
        while (true) {
            std::size_t comma = value.find(',');
            std::string_view item = core::trim_ascii(value.substr(0, comma));
            if (item == "*" || core::iequals(item, "accept-encoding")) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Content-Length and Accept-Ranges describe the unencoded bytes and would be wrong for the encoded
// ones. A tag that cannot be parsed is removed, since it would otherwise name two different
// bodies.
void mark_gzip_encoded(core::HeaderMap& headers) {
    headers.set("content-encoding", "gzip");
    headers.remove("content-length");
    headers.remove("accept-ranges");
    if (const std::string* etag = headers.get("etag")) {
        if (auto coded = gzip_variant_etag(*etag)) headers.set("etag", std::move(*coded));
        else headers.remove("etag");
    }
    add_vary_accept_encoding(headers);
}

// Joins all chunks in memory. Both calls below pass a complete body under GZIP_MIN_LENGTH or of at
// most GZIP_SLICE bytes, which keeps this bounded.
core::Result<std::string> chunks_to_bytes(const std::deque<core::BodyChunk>& chunks) {
    std::string out;
    std::string buf;
    for (const auto& c : chunks) {
        if (const std::string* b = c.bytes()) {
            out += *b;
            continue;
        }
        const core::FileRange& f = *c.file();
        for (std::uint64_t off = 0; off < f.length;) {
            KIRVO_TRY_VOID(read_file_slice(f, off, GZIP_SLICE, buf));
            out += buf;
            off += buf.size();
        }
    }
    return out;
}

}  // namespace

// One accepting element is enough: "br, gzip;q=0.5" is true through its second. An empty header
// and "*" are false, as only the name gzip counts.
bool accepts_gzip(std::string_view accept_encoding) {
    while (true) {
        std::size_t comma = accept_encoding.find(',');
        if (element_accepts_gzip(core::trim_ascii(accept_encoding.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        accept_encoding.remove_prefix(comma + 1);
    }
}

bool is_compressible_type(std::string_view content_type) {
    // Drops the parameters before comparing: "Text/HTML; charset=utf-8" becomes "text/html".
    // Without a ';' the whole value is used.
    std::string type = core::to_ascii_lower(core::trim_ascii(content_type.substr(0, content_type.find(';'))));
    if (type.empty()) return false;
    if (type.starts_with("text/")) return true;
    for (std::string_view t : COMPRESSIBLE_TYPES)
        if (type == t) return true;
    return false;
}

std::uint32_t gzip_level(const config::GzipConfig& gzip) noexcept {
    return gzip.gzip_comp_level.value_or(GZIP_DEFAULT_LEVEL);
}

bool gzip_enabled(const std::optional<config::GzipConfig>& gzip) noexcept { return gzip && gzip->gzip; }

GzipOffer gzip_offer(const std::optional<config::GzipConfig>& gzip, std::optional<std::string_view> accept_encoding) {
    GzipOffer offer;
    offer.site_compresses = gzip_enabled(gzip);
    // Set only when the site compresses, so `client_accepts` implies `site_compresses`, and
    // Accept-Encoding is not parsed for other sites.
    offer.client_accepts = offer.site_compresses && accept_encoding && accepts_gzip(*accept_encoding);
    return offer;
}

bool gzip_encodes(std::string_view content_type, std::optional<std::uint64_t> length) {
    if (!is_compressible_type(content_type)) return false;
    // An unknown length passes here; `compress_response` then measures the body itself.
    return !length || *length >= GZIP_MIN_LENGTH;
}

// The tag becomes weak and gets a suffix, so that the encoded form never shares a tag with the
// plain one: "abc" in quotes turns into W/"abc-gzip".
std::optional<std::string> gzip_variant_etag(std::string_view etag) {
    const auto tag = core::parse_entity_tag(etag);
    if (!tag) return std::nullopt;
    std::string out = "W/\"";
    out.append(tag->opaque);
    out.append("-gzip\"");
    return out;
}

void add_vary_accept_encoding(core::HeaderMap& headers) {
    if (!vary_names_accept_encoding(headers)) headers.append("vary", "Accept-Encoding");
}

// Meant for answers that may go out unencoded: a shared cache must still learn that another
// Accept-Encoding could have produced a different body. Without a Content-Length, `declared` stays
// empty and the type alone decides.
void vary_where_gzip_would_encode(core::HeaderMap& headers) {
    if (headers.contains("content-encoding") || headers.contains("content-range")) return;
    auto type = headers.get_text("content-type");
    if (!type) return;
    std::optional<std::uint64_t> declared;
    if (auto text = headers.get_text("content-length")) declared = core::parse_plain_u64(*text);
    if (gzip_encodes(*type, declared)) add_vary_accept_encoding(headers);
}

bool gzip_policy_allows(std::uint16_t status, const std::optional<config::GzipConfig>& gzip,
                        std::optional<std::string_view> accept_encoding, const core::HeaderMap& response_headers) {
    // After a 101 the connection carries another protocol, not a response body to encode.
    if (status == 101) return false;
    if (!gzip_enabled(gzip)) return false;
    if (!accept_encoding || !accepts_gzip(*accept_encoding)) return false;
    return !response_headers.contains("content-encoding");
}

// The response comes back unchanged when its headers or an empty body rule gzip out. A failure to
// read or encode before the head is returned becomes the error of the whole call.
boost::asio::awaitable<core::Result<core::Response>> compress_response(core::Response response, std::uint32_t level) {
    const core::HeaderMap& h = response.headers;
    if (body_at_end(response.body)) co_return response;
    // Content-Range counts bytes of the unencoded representation, so encoding a partial body would
    // make its offsets wrong.
    if (h.contains("content-encoding") || h.contains("content-range")) co_return response;
    auto type = h.get_text("content-type");
    std::optional<std::uint64_t> declared;
    if (auto text = h.get_text("content-length")) declared = core::parse_plain_u64(*text);
    if (!type || !gzip_encodes(*type, declared)) co_return response;

    core::Response out;
    out.status = response.status;
    // `h` refers to the headers moved from here, so it must not be read below this line.
    out.headers = std::move(response.headers);
    std::deque<core::BodyChunk> pending;
    std::shared_ptr<core::BodyStream> rest;
    std::uint64_t total = 0;
    bool whole = true;  // `pending` holds the whole body

    if (std::string* bytes = response.body.bytes()) {
        total = bytes->size();
        pending.push_back(core::BodyChunk{std::move(*bytes)});
    } else if (const core::FileRange* file = response.body.file()) {
        // The range itself tells the length, so a short file goes back as a file without being
        // read into memory.
        if (file->length < GZIP_MIN_LENGTH) {
            out.body = *file;
            co_return out;
        }
        total = file->length;
        pending.push_back(core::BodyChunk{*file});
    } else {
        // Read only as far as the size rule needs; the rest is deflated as it is sent.
        rest = *response.body.stream();
        while (total < GZIP_MIN_LENGTH) {
            auto r = co_await rest->next();
            if (!r.ok()) co_return std::move(r).error();
            // An empty result is the end of the stream. Dropping `rest` records that and makes
            // `whole` true below.
            if (!r.value()) {
                rest.reset();
                break;
            }
            total += r.value()->size();
            if (r.value()->size() > 0) pending.push_back(std::move(*r.value()));
        }
        // A stream that reaches GZIP_MIN_LENGTH without having reported its end counts as
        // unfinished, even if nothing more follows, and is deflated while sending.
        whole = !rest;
    }

    // Reached by a body whose Content-Length was missing or did not match. Chunks taken from a
    // stream cannot be put back, so they are joined into a plain body, and the headers stay as
    // they were.
    if (whole && total < GZIP_MIN_LENGTH) {
        auto bytes = chunks_to_bytes(pending);
        if (!bytes.ok()) co_return std::move(bytes).error();
        out.body = std::move(bytes.value());
        co_return out;
    }
    if (whole && total <= GZIP_SLICE) {
        // Small enough to encode at once: the answer keeps a known length.
        auto bytes = chunks_to_bytes(pending);
        if (!bytes.ok()) co_return std::move(bytes).error();
        auto encoded = gzip_bytes(bytes.value(), level);
        if (!encoded.ok()) co_return std::move(encoded).error();
        mark_gzip_encoded(out.headers);
        out.body = std::move(encoded.value());
        co_return out;
    }
    auto encoder = GzipEncoder::create(level);
    if (!encoder.ok()) co_return std::move(encoder).error();
    mark_gzip_encoded(out.headers);
    // The body takes over the encoder, the chunks read so far and the open stream, so nothing in
    // it depends on this coroutine's locals. `rest` is null when `pending` already holds
    // everything.
    out.body = core::Body(std::make_shared<GzipBodyStream>(std::move(encoder.value()), std::move(pending), std::move(rest)));
    co_return out;
}

}  // namespace kirvo::router
