/*
 * Turns the metadata of a cache entry into JSON text and back. Writing appends to one string by
 * hand, which fixes the member order and the escapes. Reading lets nlohmann::json build a tree
 * while a callback watches for repeated members, then checks the tree member by member. The read_
 * helpers return a value or a `Json` error, and KIRVO_TRY passes the first error on to the caller,
 * so a half-filled CacheMetadata does not get out.
 */
#include "cache/metadata.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace kirvo::cache {

namespace {

using Json = nlohmann::json;

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char ch : s) {
        // Plain char may be signed. Without the cast, bytes from 0x80 up would compare as
        // negative, pass the test for control bytes and be escaped instead of copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u00{:02x}", static_cast<unsigned>(c));
            else
                out.push_back(ch);
        }
    }
    out.push_back('"');
}

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
    if (s)
        append_json_string(out, *s);
    else
        out += "null";
}

core::KirvoError json_error(std::string text) { return core::KirvoError::json(std::move(text)); }

// Names the JSON type for error texts. The two integer kinds are kept apart, so that a refused -5
// is reported as an integer where an unsigned one was expected.
std::string_view kind_of(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_unsigned: return "unsigned integer";
    default: return "value";
    }
}

// Only non-negative whole numbers written without fraction or exponent: the reader keeps those
// as unsigned, a minus sign makes a signed integer and anything else a float.
core::Result<std::uint64_t> read_unsigned(const Json& v, std::string_view member, std::uint64_t max,
                                          std::string_view expected) {
    // 5 passes, while -5, 5.0 and 5e0 are refused. A whole number too large for 64 bits is read as
    // a float and so fails here as well, not at the range check.
    if (v.type() != Json::value_t::number_unsigned)
        return json_error(fmt::format("invalid type: {}, expected {} for `{}`", kind_of(v), expected, member));
    const auto n = v.get<std::uint64_t>();
    // The bound belongs to the member: with UINT16_MAX, 65535 is accepted and 65536 is an invalid
    // value.
    if (n > max) return json_error(fmt::format("invalid value: {}, expected {} for `{}`", n, expected, member));
    return n;
}

core::Result<std::optional<std::string>> read_optional_string(const Json& v, std::string_view member) {
    // Null is a success that holds an empty optional, which is distinct from the error for a wrong
    // type.
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string())
        return json_error(fmt::format("invalid type: {}, expected a string or null for `{}`", kind_of(v), member));
    return std::optional<std::string>(v.get<std::string>());
}

core::Result<std::vector<std::pair<std::string, std::string>>> read_headers(const Json& v) {
    if (!v.is_array()) return json_error(fmt::format("invalid type: {}, expected a sequence for `headers`", kind_of(v)));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(v.size());
    for (const Json& pair : v) {
        if (!pair.is_array()) return json_error(fmt::format("invalid type: {}, expected a tuple of size 2", kind_of(pair)));
        // The size is checked before pair[0] and pair[1] are touched, as indexing a const array
        // out of range is undefined.
        if (pair.size() != 2) return json_error(fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
        if (!pair[0].is_string() || !pair[1].is_string())
            return json_error("invalid type: expected a string in a tuple of size 2");
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

}  // namespace

std::string write_metadata(const CacheMetadata& m) {
    std::string out;
    std::size_t size = 128;
    // Eight covers the punctuation of one pair: two brackets, four quotation marks, the comma
    // inside and the one between pairs. Escapes can need more; the string then simply grows.
    for (const auto& [n, v] : m.headers) size += n.size() + v.size() + 8;
    out.reserve(size);
    // A doubled brace is fmt's way to write a single one; the closing brace is pushed as a
    // character at the end and needs no doubling.
    out += fmt::format("{{\"status\":{},\"headers\":[", m.status);
    bool first = true;
    for (const auto& [name, value] : m.headers) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        append_json_string(out, name);
        out.push_back(',');
        append_json_string(out, value);
        out.push_back(']');
    }
    out += fmt::format("],\"expires_at\":{},\"stale_until\":", m.expires_at);
    out += m.stale_until ? std::to_string(*m.stale_until) : std::string("null");
    out += ",\"etag\":";
    append_optional_string(out, m.etag);
    out += ",\"last_modified\":";
    append_optional_string(out, m.last_modified);
    out.push_back('}');
    return out;
}

core::Result<CacheMetadata> parse_metadata(std::string_view text) {
    // The reader itself keeps the last of repeated members; the members of the document are
    // counted as they are read so that a repeated one is refused instead.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    // open_objects holds one set of names per object still open, so the innermost object is at the
    // back and nested objects do not mix their names.
    const Json::parser_callback_t note_members = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            // A depth of one means a member of the outermost object; repeats deeper down, inside
            // unknown members, are let through. An object inside a top-level array also has depth
            // one, but that document fails the is_object check first. The first repeated name is
            // the one reported.
            if (open_objects.size() == 1 && !repeated && !open_objects.back().insert(parsed.get<std::string>()).second)
                repeated = parsed.get<std::string>();
            break;
        default: break;
        }
        // Returning false would make the reader discard the value.
        return true;
    };
    Json doc;
    try {
        // The last two arguments make syntax errors throw, to be caught below, and make comments
        // in the text an error.
        doc = Json::parse(text.begin(), text.end(), note_members, true, false);
    } catch (const Json::exception& e) {
        return json_error(e.what());
    }
    if (!doc.is_object())
        return json_error(fmt::format("invalid type: {}, expected struct CacheMetadata", kind_of(doc)));
    if (repeated) return json_error(fmt::format("duplicate field `{}`", *repeated));

    CacheMetadata m;
    // Presence is settled first, because operator[] on this non-const document would insert a null
    // for a missing member and the error would speak of a wrong type.
    for (const char* required : {"status", "headers", "expires_at"})
        if (!doc.contains(required)) return json_error(fmt::format("missing field `{}`", required));
    KIRVO_TRY(const std::uint64_t status, read_unsigned(doc["status"], "status", UINT16_MAX, "u16"));
    // Lossless, since read_unsigned has refused values above UINT16_MAX.
    m.status = static_cast<std::uint16_t>(status);
    KIRVO_TRY(m.headers, read_headers(doc["headers"]));
    KIRVO_TRY(m.expires_at, read_unsigned(doc["expires_at"], "expires_at", UINT64_MAX, "u64"));
    // Absent and null mean the same here: stale_until stays empty. read_unsigned would refuse a
    // null, so it is filtered out beforehand.
    if (auto it = doc.find("stale_until"); it != doc.end() && !it->is_null()) {
        KIRVO_TRY(const std::uint64_t until, read_unsigned(*it, "stale_until", UINT64_MAX, "u64"));
        m.stale_until = until;
    }
    if (auto it = doc.find("etag"); it != doc.end()) {
        KIRVO_TRY(m.etag, read_optional_string(*it, "etag"));
    }
    if (auto it = doc.find("last_modified"); it != doc.end()) {
        KIRVO_TRY(m.last_modified, read_optional_string(*it, "last_modified"));
    }
    return m;
}

}  // namespace kirvo::cache
