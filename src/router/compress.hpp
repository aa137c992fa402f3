#pragma once
// Response compression: whether a response may be gzip-encoded for this client, and the
// encoding itself. Small bodies, other types, encoded and partial responses pass unchanged.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/site_config.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"
#include "core/message.hpp"

namespace kirvo::router {

// Bodies below this size are sent as they are.
inline constexpr std::uint64_t GZIP_MIN_LENGTH = 256;
inline constexpr std::uint32_t GZIP_DEFAULT_LEVEL = 6;

// Whether an Accept-Encoding value accepts gzip: some element names "gzip" (any case) and its
// "q=" parameter, when it has one that reads as a number, is above 0.
bool accepts_gzip(std::string_view accept_encoding);

// Whether a media type (parameters and case ignored) is one that gzip pays off for.
bool is_compressible_type(std::string_view content_type);

// `gzip_comp_level`, or 6.
std::uint32_t gzip_level(const config::GzipConfig& gzip) noexcept;

// Whether the site compresses its answers at all.
bool gzip_enabled(const std::optional<config::GzipConfig>& gzip) noexcept;

// What compression means for one request, known before any answer exists.
struct GzipOffer {
    bool site_compresses = false;  // the site has gzip on
    bool client_accepts = false;   // and the request's Accept-Encoding accepts gzip
};
GzipOffer gzip_offer(const std::optional<config::GzipConfig>& gzip, std::optional<std::string_view> accept_encoding);

// Whether an answer of this type and body length (nothing: not known beforehand) is one that
// `compress_response` encodes. Its representation then depends on Accept-Encoding.
bool gzip_encodes(std::string_view content_type, std::optional<std::uint64_t> length);

// The entity tag of the gzip-coded form of a representation tagged `etag`: weak, since the
// coded bytes depend on the compressor and its level, and distinct from the identity tag
// ("-gzip" ends its opaque part), so that no comparison ever takes one form for the other and
// a range is never asked of the wrong bytes. Nothing when `etag` is no entity tag.
std::optional<std::string> gzip_variant_etag(std::string_view etag);

// Adds "Accept-Encoding" to `vary` unless a `vary` value already names it or is "*".
void add_vary_accept_encoding(core::HeaderMap& headers);

// For an answer of a site that compresses, sent as it is: adds "Accept-Encoding" to `vary`
// when another client would have got it compressed (no `content-encoding` or `content-range`,
// and `gzip_encodes` its type and declared length), since caches must then keep the two apart.
void vary_where_gzip_would_encode(core::HeaderMap& headers);

// The request-side checks, taken before the response is looked at: not a 101, gzip on for the
// site, the request accepts gzip (its first Accept-Encoding as received; nothing when absent
// or not text) and the response carries no `content-encoding`.
bool gzip_policy_allows(std::uint16_t status, const std::optional<config::GzipConfig>& gzip,
                        std::optional<std::string_view> accept_encoding, const core::HeaderMap& response_headers);

// Encodes the response with gzip when it qualifies: a body, no `content-encoding` or
// `content-range`, a compressible `content-type`, no declared `content-length` below 256 and at
// least 256 body bytes. A body that ends before 256 bytes is sent as the bytes read. A large
// body is deflated as it is sent (see GzipBodyStream). A compressed response has
// `content-encoding: gzip`, no `content-length` and no `accept-ranges` (its ranges are not
// served), the entity tag of its coded form (`gzip_variant_etag`; an `etag` that is no entity
// tag is dropped), and "Accept-Encoding" in `vary`. Errors: the body's own while the first
// bytes are read, or the encoder's (Io).
boost::asio::awaitable<core::Result<core::Response>> compress_response(core::Response response, std::uint32_t level);

}  // namespace kirvo::router
