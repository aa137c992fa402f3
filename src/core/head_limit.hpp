#pragma once
// The size limit of a message head, counted across every piece the head arrives in.
//
// Beast's parser hands header fields over as soon as their lines are whole and takes those bytes
// out of what it is given next; its own head limit is checked against one call's bytes only. A
// head that arrives in pieces is therefore let through beyond the limit by as much as the
// pieces before held.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>

namespace kirvo::core {

// Feeds `in` to `parser` and counts the head bytes it takes in `parser.head_seen` (which starts
// at 0 for each message); a head beyond `limit` bytes in all fails with `header_limit`, like
// one Beast saw whole.
template <class Parser>
std::size_t put_within_head_limit(Parser& parser, std::size_t limit, boost::asio::const_buffer in,
                                  boost::beast::error_code& ec) {
    if (parser.is_header_done()) return parser.put(in, ec);
    const std::size_t n = parser.put(in, ec);
    parser.head_seen += n;
    const std::size_t waiting = parser.is_header_done() ? 0 : in.size() - n;
    if ((!ec || ec == boost::beast::http::error::need_more) && parser.head_seen + waiting > limit)
        ec = boost::beast::http::error::header_limit;
    return n;
}

}  // namespace kirvo::core
