/*
 * Sorts a request method into the action the static road takes, using a fixed table of registered
 * names. static_method handles the methods it serves or describes first, and the table then
 * separates known methods from unknown ones.
 */
#include "static/file_methods.hpp"

#include <algorithm>
#include <array>

namespace kirvo::router {

namespace {

// The methods registered with IANA, in byte order.
constexpr std::array<std::string_view, 40> REGISTERED_METHODS{
    "ACL",        "BASELINE-CONTROL", "BIND",      "CHECKIN",   "CHECKOUT",   "CONNECT",
    "COPY",       "DELETE",           "GET",       "HEAD",      "LABEL",      "LINK",
    "LOCK",       "MERGE",            "MKACTIVITY", "MKCALENDAR", "MKCOL",    "MKREDIRECTREF",
    "MKWORKSPACE", "MOVE",            "OPTIONS",   "ORDERPATCH", "PATCH",     "POST",
    "PRI",        "PROPFIND",         "PROPPATCH", "PUT",       "QUERY",      "REBIND",
    "REPORT",     "SEARCH",           "TRACE",     "UNBIND",    "UNCHECKOUT", "UNLINK",
    "UNLOCK",     "UPDATE",           "UPDATEREDIRECTREF", "VERSION-CONTROL",
};
// Binary search needs this order; a name inserted out of place stops the build instead of being
// missed at run time.
static_assert(std::is_sorted(REGISTERED_METHODS.begin(), REGISTERED_METHODS.end()));

}  // namespace

bool is_registered_method(std::string_view method) noexcept {
    return std::binary_search(REGISTERED_METHODS.begin(), REGISTERED_METHODS.end(), method);
}

StaticMethod static_method(std::string_view method) noexcept {
    // GET, HEAD and OPTIONS are in the table too, so they must be picked out before the lookup,
    // which would report them as NotAllowed.
    if (method == "GET" || method == "HEAD") return StaticMethod::Serve;
    if (method == "OPTIONS") return StaticMethod::Options;
    // DELETE gives NotAllowed, while "get" gives NotImplemented because the table is matched byte
    // for byte.
    return is_registered_method(method) ? StaticMethod::NotAllowed : StaticMethod::NotImplemented;
}

}  // namespace kirvo::router
