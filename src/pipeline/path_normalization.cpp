/*
 * Brings request paths to one decoded form for routing, and checks, splits, cleans and rebuilds
 * the target text that is sent on. Both routing entry points end in the same resolver, one after
 * percent-decoding and one without, and return either a path or a fault text. The forwarding
 * functions work on the spelling they are given and decode nothing. No state is shared; returned
 * views point into the caller's text and must not outlive it.
 */
#include "pipeline/path_normalization.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/uri_paths.hpp"

namespace kirvo::pipeline {

namespace {

// Calls `fn` for empty segments too: "/a//b/" gives "", "a", "", "b", "", and an empty path gives
// one empty segment. `fn` cannot stop the walk.
template <class Fn>
void for_each_segment(std::string_view path, Fn fn) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        fn(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

// Resolves the segments of a decoded path that begins with "/".
RequestPath resolve_segments(std::string_view path) {
    RequestPath out;
    for (const char ch : path) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would count as below 0x20
        // and UTF-8 paths would be refused.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out.fault = "control character in request path";
            return out;
        }
    }
    std::string& p = out.path;
    p.reserve(path.size());
    // From here through the walk the result begins and ends with "/", which the cut for ".."
    // relies on.
    p += '/';
    bool trailing = false;  // the result names a directory: it ends with "/"
    for_each_segment(path.substr(1), [&](std::string_view seg) {
        // The walk cannot be stopped, so the segments after a fault are passed over here.
        if (out.fault != nullptr) return;
        if (seg.empty()) return;  // runs of "/" count as one
        if (seg == ".") {
            trailing = true;
            return;
        }
        if (seg == "..") {
            if (p.size() == 1) {
                out.fault = "request path climbs above the root";
                return;
            }
            // The search starts before the final "/": with "/a/b/" it begins at index 3, finds the
            // "/" at 2 and leaves "/a/".
            p.resize(p.rfind('/', p.size() - 2) + 1);
            trailing = true;
            return;
        }
        p += seg;
        p += '/';
        trailing = false;
    });
    if (out.fault != nullptr) {
        p.clear();
        return out;
    }
    // The empty segment after a final "/" was skipped in the walk, so the text itself is asked.
    // The root keeps its only "/" below.
    if (path.ends_with('/')) trailing = true;
    if (p.size() > 1 && !trailing) p.pop_back();
    return out;
}

bool is_http_scheme(std::string_view scheme) noexcept {
    return core::iequals(scheme, "http") || core::iequals(scheme, "https");
}

}  // namespace

const char* target_form_fault(std::string_view target) noexcept {
    if (target.empty()) return "empty request target";
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass, so raw UTF-8 is accepted.
        if (c <= 0x20 || c == 0x7f) return "invalid character in request target";
        if (c == '#') return "fragment in request target";
    }
    if (target.front() == '/') return nullptr;
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || !is_http_scheme(target.substr(0, scheme_end)))
        return "request target is neither a path nor an absolute URI";
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    // Checked separately, because parse_authority accepts user information; an empty authority is
    // likewise valid URI grammar and needs its own test below.
    if (authority.find('@') != std::string_view::npos) return "user information in request target";
    if (authority.empty() || !boost::urls::parse_authority(authority)) return "invalid authority in request target";
    return nullptr;
}

RequestPath normalize_request_path(std::string_view raw_path) {
    if (raw_path.empty()) return RequestPath{"/"};
    // Decoding comes before dot segments are resolved, so "/a/%2e%2e/b" becomes "/a/../b" and then
    // "/b".
    std::optional<std::string> decoded = core::percent_decode_path(raw_path);
    if (!decoded) return RequestPath{{}, "invalid percent-encoding in request path"};
    if (!decoded->starts_with('/')) return RequestPath{{}, "request path must begin with /"};
    return resolve_segments(*decoded);
}

// Decoding a second time would refuse a literal "%" as in "/100%", or change the text after it.
RequestPath normalize_decoded_path(std::string_view path) {
    if (!path.starts_with('/')) return RequestPath{{}, "request path must begin with /"};
    return resolve_segments(path);
}

std::string normalize_path(std::string_view path, config::PathNormalization mode) {
    using Mode = config::PathNormalization;
    if (mode == Mode::Off) return std::string(path);
    // The kept segments are written straight into the result, joined by '/', and a ".." cuts
    // the last one off again: no list of segments is built for every request.
    std::string out;
    out.reserve(path.size() + 2);
    if (mode == Mode::Default) {
        out += '/';
        for_each_segment(path, [&](std::string_view seg) {
            if (seg.empty() || seg == ".") return;
            if (seg == "..") {
                const std::size_t slash = out.rfind('/');
                // "/a/b" is cut to "/a" and "/a" to "/". At the root nothing changes, so a surplus
                // ".." is absorbed here, where the routing form refuses it.
                out.resize(slash == 0 ? 1 : slash);
                return;
            }
            if (out.size() > 1) out += '/';
            out += seg;
        });
    } else {
        // Empty segments are kept too, so the text alone cannot tell none from one empty one.
        std::size_t kept = 0;
        // For "/a//../b" the ".." drops the empty segment, then "a", and the leading empty segment
        // remains, so "b" gives "/b".
        for_each_segment(path, [&](std::string_view seg) {
            if (seg == ".") return;
            if (seg == "..") {
                // Back over empty segments until one named segment is gone.
                while (kept > 0) {
                    // A single kept segment has no separator before it, so the cut goes back to
                    // the start of the text.
                    const std::size_t slash = kept == 1 ? std::string::npos : out.rfind('/');
                    const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
                    const bool named = from < out.size();
                    out.resize(slash == std::string::npos ? 0 : slash);
                    --kept;
                    if (named) break;
                }
                return;
            }
            if (kept > 0) out += '/';
            out += seg;
            ++kept;
        });
        // A ".." can remove the leading empty segment too: "/../a" leaves "a", which gets its "/"
        // back.
        if (path.starts_with('/') && !out.starts_with('/')) out.insert(out.begin(), '/');
    }
    // Only a "/" in the input counts: "/a/b/.." gives "/a" here, but "/a/" in the routing form.
    if (path.size() >= 2 && path.back() == '/' && !out.ends_with('/')) out += '/';
    return out;
}

// Compares whole segments as they stand, so it needs a decoded path; ".htkirvo.bak" does not
// match.
bool has_override_file_segment(std::string_view path) noexcept {
    bool found = false;
    for_each_segment(path, [&](std::string_view seg) {
        if (seg.size() == 8 && core::iequals(seg, ".htkirvo")) found = true;
    });
    return found;
}

// "%" is kept, so existing escapes are not encoded twice: "a%20b c" becomes "a%20b%20c".
std::string target_safe_query(std::string_view query) {
    return core::percent_encode(query, [](unsigned char c) noexcept { return c > 0x20 && c != 0x7f && c != '#'; });
}

TargetParts split_target(std::string_view target) noexcept {
    TargetParts parts;
    std::string_view rest;
    if (target.starts_with('/')) {
        rest = target;
    } else if (const std::size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos &&
                                                                  target.find_first_of("/?") > scheme_end) {
        const std::size_t auth_end = target.find_first_of("/?", scheme_end + 3);
        parts.prefix = target.substr(0, auth_end);
        rest = auth_end == std::string_view::npos ? std::string_view() : target.substr(auth_end);
    } else {
        if (target == "*") parts.path = target;
        return parts;  // authority form or "*": no path and query to rebuild
    }
    parts.has_path_and_query = true;
    const std::size_t q = rest.find('?');
    parts.path = rest.substr(0, q);
    // Later "?" bytes stay in the query, and "/p?" has an empty query rather than none.
    if (q != std::string_view::npos) parts.query = rest.substr(q + 1);
    return parts;
}

std::string path_and_query(const TargetParts& target) {
    std::string out = target.path.empty() ? "/" : std::string(target.path);
    if (target.query) {
        out += '?';
        out += *target.query;
    }
    return out;
}

std::string_view authority_host(std::string_view authority) noexcept {
    // User information goes first, since it may hold a ":" that would pass for the port's:
    // "u:p@h:80" gives "h". A bracketed host is cut at "]" because its address contains colons.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

const char* rebuilt_target_fault(std::string_view path_and_query) noexcept {
    // The empty test must come first, as front() on an empty view is undefined.
    if (path_and_query.empty() || path_and_query.front() != '/') return "target must start with /";
    for (char ch : path_and_query) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) continue;
        if (c < 0x21 || c == 0x7f || c == '#') return "invalid character in target";
    }
    return nullptr;
}

}  // namespace kirvo::pipeline
