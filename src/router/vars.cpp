/*
 * Builds the variable map of one request and fills "$name" references in configuration text from
 * it. The fixed request values go in first, then headers and cookies, and the maps run last, so
 * that a map can read or replace anything set before it. Entries live in one vector; once it
 * grows, a hash index over their positions is added, and every change has to leave the two in
 * step. Templates are rendered in one pass, either directly or from segments split beforehand, and
 * both ways share `name_len`, so they agree on where a name ends.
 */
#include "router/vars.hpp"

#include <algorithm>
#include <cstring>

#include "core/keyed_hash.hpp"
#include "core/text.hpp"
#include "router/utf8.hpp"

namespace kirvo::router {

// Lets `build_variables` append names it knows to be new without the probe.
struct VarMapAccess {
    static void add_new(VarMap& m, std::string_view name, std::string value) { m.append_new(name, std::move(value)); }
};

namespace {

// Lookup, insertion and rebuilding must all use this same hash, or entries would sit in slots
// where a lookup never probes.
std::size_t keyed_name_hash(std::string_view name) noexcept { return static_cast<std::size_t>(core::keyed_hash(name)); }

bool same_name(const std::string& stored, std::string_view name) noexcept {
    return stored.size() == name.size() && std::memcmp(stored.data(), name.data(), name.size()) == 0;
}

bool is_ascii_name_char(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the variable name that starts `s`: the longest run of Unicode letters, digits and "_".
std::size_t name_len(std::string_view s) noexcept {
    std::size_t i = 0;
    // Advances by whole characters, so a name never ends inside a multi-byte one; an ill-formed
    // byte ends it. "host/x" gives 4, "-a" gives 0.
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!is_ascii_name_char(c)) break;
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = decode_utf8_char(s.substr(i), cp);
        if (n == 0 || !is_unicode_alphanumeric(cp)) break;
        i += n;
    }
    return i;
}

int hex_value(char ch) noexcept {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

std::string dashes_to_underscores(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '-') c = '_';
    return out;
}

// Adds an "arg_" variable for each named argument. "a-b=1&a_b=2&c" sets arg_a_b to "2", since the
// later value replaces the earlier one, and arg_c to the empty text.
void insert_query_args(VarMap& vars, std::string_view query) {
    std::string name;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view raw_name = piece.substr(0, eq);
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Decoding comes after the split, so an escaped separator stays part of its name or value:
        // "a=1%262" gives arg_a the value "1&2".
        std::string decoded = decode_query_component(raw_name);
        if (decoded.empty()) continue;
        name.assign("arg_");
        for (char c : decoded) name += (c == '-') ? '_' : c;
        vars.set(name, decode_query_component(raw_value));
    }
}

// The X-Forwarded-For chain with the address this hop appends.
std::string forwarded_for_chain(const VariableInputs& in) {
    std::optional<std::string_view> header;
    if (in.headers) {
        if (auto v = in.headers->get_text("x-forwarded-for")) header = core::trim_ascii(*v);
    }
    // The peer takes precedence over the client address, and a peer that is present but empty does
    // not fall back to it. Header "a" with address "b" gives "a, b"; if one is missing the other
    // stands alone, and with neither the result is empty, which the caller takes as no variable.
    std::optional<std::string_view> addr = in.proxy_peer_ip ? in.proxy_peer_ip : in.client_ip;
    // An empty address appends nothing: "10.0.0.1, " would be a broken chain.
    if (addr && addr->empty()) addr.reset();
    std::string out;
    if (header && !header->empty()) {
        out.assign(*header);
        if (addr) {
            out += ", ";
            out += *addr;
        }
    } else if (addr) {
        out.assign(*addr);
    }
    return out;
}

// Names that differ only in case or in "-" against "_" share one variable, and the last visible
// value wins. A value that is not visible is skipped and leaves an earlier one in place.
void insert_header_vars(VarMap& vars, const core::HeaderMap& headers) {
    std::string name;
    for (const auto& [hname, value] : headers) {
        if (!core::is_visible_header_value(value)) continue;
        name.assign("http_");
        for (char c : hname) name += (c == '-') ? '_' : core::ascii_lower(c);
        vars.set(name, value);
    }
}

// A cookie repeated within one header or across several keeps its last value. "a=b=c; d; =e" gives
// cookie_a "b=c" and an empty cookie_d, while the nameless piece is dropped. Cookie names keep
// their letter case, unlike header names.
void insert_cookie_vars(VarMap& vars, const core::HeaderMap& headers) {
    std::string name;
    for (const auto& [hname, value] : headers) {
        if (hname != "cookie" || !core::is_visible_header_value(value)) continue;
        std::string_view rest = value;
        while (true) {
            std::size_t semi = rest.find(';');
            std::string_view piece = core::trim_ascii(rest.substr(0, semi));
            if (!piece.empty()) {
                std::size_t eq = piece.find('=');
                std::string_view cname = core::trim_ascii(piece.substr(0, eq));
                std::string_view cvalue =
                    eq == std::string_view::npos ? std::string_view{} : core::trim_ascii(piece.substr(eq + 1));
                if (!cname.empty()) {
                    name.assign("cookie_");
                    name += dashes_to_underscores(cname);
                    vars.set(name, std::string(cvalue));
                }
            }
            // The scan ends only when no ";" is left, so the empty piece in "a=1;;b=2" is passed
            // over and cookie_b is still set.
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
}

// When the source variable is absent, the default is itself looked up among the entries: with
// default "b" and an entry "b" -> "x", the target becomes "x", not "b". Without a match the target
// gets the default, or keeps what it had if there is none.
void apply_map(VarMap& vars, const MapDefinition& map) {
    std::string_view lookup;
    // This views text inside `vars`, which a `set` may move or overwrite, so it must not be read
    // after one; both calls below come after the last comparison.
    if (const std::string* src = vars.find(map.source)) lookup = *src;
    else if (map.default_value) lookup = *map.default_value;
    for (const auto& [key, value] : map.entries) {
        if (key == lookup) {
            vars.set(map.target, value);
            return;
        }
    }
    if (map.default_value) vars.set(map.target, *map.default_value);
}

}  // namespace

VarMap::VarMap(std::initializer_list<std::pair<std::string_view, std::string_view>> init) {
    entries_.reserve(init.size());
    for (const auto& [n, v] : init) set(n, std::string(v));
}

std::size_t VarMap::position_of(std::string_view name) const noexcept {
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (same_name(entries_[i].first, name)) return i;
        return entries_.size();
    }
    // The size is a power of two, so the mask wraps a slot number into the table. The loop needs a
    // free slot to end on for an absent name, which the half-full limit guarantees.
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = keyed_name_hash(name) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t held = index_[slot];
        if (held == 0) return entries_.size();
        if (same_name(entries_[held - 1].first, name)) return held - 1;
    }
}

// Recomputes the whole index from `entries_`, or drops it when the map is small enough for the
// linear scan.
void VarMap::rebuild_index() {
    if (entries_.size() <= INDEX_FROM) {
        index_.clear();
        return;
    }
    // Doubles until at least half the slots are free: 33 entries need 66, so the table gets 128;
    // the 65th entry needs 130 and brings it to 256.
    std::size_t cap = 64;
    while (cap < entries_.size() * 2) cap *= 2;
    index_.assign(cap, 0);
    const std::size_t mask = cap - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = keyed_name_hash(entries_[i].first) & mask;
        while (index_[slot] != 0) slot = (slot + 1) & mask;
        index_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

// The name must be absent. A duplicate would be stored behind the first one and stay hidden from
// lookups, though iteration would show it.
void VarMap::append_new(std::string_view name, std::string value) {
    entries_.emplace_back(std::string(name), std::move(value));
    if (entries_.size() <= INDEX_FROM) return;
    // Kept at most half full, so probes stay short.
    if (index_.empty() || entries_.size() * 2 > index_.size()) {
        // The new entry is already in `entries_`, so the rebuild indexes it too; going on below
        // would give it a second slot.
        rebuild_index();
        return;
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = keyed_name_hash(name) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    // The size after the append is the new entry's position + 1, the form in which slots hold
    // positions.
    index_[slot] = static_cast<std::uint32_t>(entries_.size());
}

// The pointer leads into the entry vector, so an insertion or erasure may invalidate it.
const std::string* VarMap::find(std::string_view name) const noexcept {
    const std::size_t pos = position_of(name);
    return pos < entries_.size() ? &entries_[pos].second : nullptr;
}

std::string_view VarMap::value_or_empty(std::string_view name) const noexcept {
    const std::string* v = find(name);
    return v ? std::string_view(*v) : std::string_view{};
}

// Replacing a value leaves its entry where it is, so the index needs no update.
void VarMap::set(std::string_view name, std::string value) {
    if (const std::size_t pos = position_of(name); pos < entries_.size()) entries_[pos].second = std::move(value);
    else append_new(name, std::move(value));
}

bool VarMap::erase(std::string_view name) {
    const std::size_t pos = position_of(name);
    if (pos == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    rebuild_index();  // positions after `pos` moved; erasing is rare
    return true;
}

VarMap build_variables(const VariableInputs& in) {
    VarMap vars;
    std::size_t header_values = in.headers ? in.headers->size() : 0;
    // Only an estimate to spare reallocations: 24 covers the fixed names. Query arguments are not
    // counted, and the vector grows for them if needed.
    vars.reserve(24 + 2 * header_values + in.maps.size());
    auto add = [&vars](std::string_view name, std::string value) {
        VarMapAccess::add_new(vars, name, std::move(value));
    };

    // Steps up to `upstream_addr` produce distinct names (query arguments all start with
    // "arg_"), so they are appended without a probe.
    add("host", std::string(in.host));
    if (!in.http_host.empty()) add("http_host", std::string(in.http_host));
    add("request_uri", std::string(in.request_uri));
    add("scheme", std::string(in.scheme));
    add("request_method", std::string(in.method));
    // Only the first "?" separates: "/a?x=1?y" has the path "/a" and the query "x=1?y".
    std::size_t q = in.request_uri.find('?');
    std::string_view path = in.request_uri.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : in.request_uri.substr(q + 1);
    add("uri", std::string(in.uri ? *in.uri : path));
    add("args", std::string(query));
    add("query_string", std::string(query));
    if (!query.empty()) insert_query_args(vars, query);
    if (!in.server_name.empty()) add("server_name", std::string(in.server_name));
    if (in.server_port) add("server_port", std::to_string(*in.server_port));
    if (in.remote_port) add("remote_port", std::to_string(*in.remote_port));
    if (in.connection_id) add("connection", std::to_string(*in.connection_id));
    if (in.connection_requests) add("connection_requests", std::to_string(*in.connection_requests));
    add("pid", std::to_string(in.pid));
    if (in.ssl_protocol) add("ssl_protocol", std::string(*in.ssl_protocol));
    if (in.ssl_cipher) add("ssl_cipher", std::string(*in.ssl_cipher));
    if (in.ssl_server_name) add("ssl_server_name", std::string(*in.ssl_server_name));
    if (in.client_ip) {
        add("remoteaddr", std::string(*in.client_ip));
        add("remote_addr", std::string(*in.client_ip));
        // The address text itself: configurations use it as a limit key.
        add("binary_remote_addr", std::string(*in.client_ip));
    }
    if (std::string chain = forwarded_for_chain(in); !chain.empty())
        add("proxy_add_x_forwarded_for", std::move(chain));
    if (in.upstream_addr) add("upstream_addr", std::string(*in.upstream_addr));

    // From here on names may already exist, http_host for one, so these steps go through `set`,
    // which probes, and not through `add`.
    if (in.headers) {
        insert_header_vars(vars, *in.headers);
        if (in.headers->contains("cookie")) insert_cookie_vars(vars, *in.headers);
    }
    // The maps run one after another on the same variables, so a map can take the target of an
    // earlier one as its source.
    for (const auto& map : in.maps) apply_map(vars, map);
    return vars;
}

VarMap host_variables(const VariableInputs& in) {
    VarMap vars;
    vars.reserve(2);
    VarMapAccess::add_new(vars, "host", std::string(in.host));
    // A visible Host header replaces the settled text, as its header variable does.
    std::optional<std::string_view> http_host;
    if (!in.http_host.empty()) http_host = in.http_host;
    if (in.headers) {
        // The loop does not stop at the first match: with several visible Host headers the last
        // one counts, as when `set` overwrites.
        for (const auto& [name, value] : *in.headers)
            if (core::iequals(name, "host") && core::is_visible_header_value(value)) http_host = value;
    }
    if (http_host) VarMapAccess::add_new(vars, "http_host", std::string(*http_host));
    return vars;
}

std::string decode_query_component(std::string_view text) {
    // Raw bytes are gathered first and checked as UTF-8 only at the end, because one character may
    // be spread over several escapes, as in "%C3%A9".
    std::string bytes;
    bytes.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
            ++i;
        } else if (c == '%') {
            // Both digits must lie inside the text: "%41" gives "A", while a trailing "%4" fails
            // the length test and is kept.
            if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
                bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
                i += 3;
            } else {
                // Not an escape: the "%" and at most two following bytes pass unchanged.
                std::size_t n = std::min<std::size_t>(3, text.size() - i);
                // These bytes are not looked at again, so a "+" or "%" among them stays literal:
                // "%+a" remains "%+a" and "%%41" remains "%%41".
                bytes.append(text.data() + i, n);
                i += n;
            }
        } else {
            bytes += c;
            ++i;
        }
    }
    for (char b : bytes)
        if (static_cast<unsigned char>(b) >= 0x80) return utf8_lossy(bytes);
    return bytes;
}

// Inserted values are not scanned again, so a "$" inside a request value is never expanded.
std::string render_vars(std::string_view tmpl, const VarMap& vars) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        std::size_t dollar = tmpl.find('$', i);
        if (dollar == std::string_view::npos) {
            out.append(tmpl.data() + i, tmpl.size() - i);
            break;
        }
        out.append(tmpl.data() + i, dollar - i);
        std::string_view rest = tmpl.substr(dollar + 1);
        std::size_t n = name_len(rest);
        if (n > 0) {
            if (const std::string* v = vars.find(rest.substr(0, n))) out += *v;
        }
        // Skips the "$" and the name, known or not. "$$host" renders as the value of host alone:
        // the first "$" has an empty name, and the second starts the reference.
        i = dollar + 1 + n;
    }
    return out;
}

// Splits by the same steps as `render_vars`; the two must change together to keep giving equal
// results.
VarTemplate::VarTemplate(std::string_view tmpl) : source_(tmpl) {
    std::size_t i = 0;
    auto add_literal = [this](std::string_view text) {
        if (text.empty()) return;
        literal_size_ += text.size();
        // Literals on both sides of a lone "$" are joined: "a$-b" becomes the single segment
        // "a-b", and the template counts as constant.
        if (!segments_.empty() && !segments_.back().is_var) segments_.back().text += text;
        else segments_.push_back({std::string(text), false});
    };
    while (i < tmpl.size()) {
        std::size_t dollar = tmpl.find('$', i);
        if (dollar == std::string_view::npos) {
            add_literal(tmpl.substr(i));
            break;
        }
        add_literal(tmpl.substr(i, dollar - i));
        std::string_view rest = tmpl.substr(dollar + 1);
        std::size_t n = name_len(rest);
        // An empty name renders as nothing, like an unknown one.
        if (n > 0) segments_.push_back({std::string(rest.substr(0, n)), true});
        i = dollar + 1 + n;
    }
}

bool VarTemplate::is_constant() const noexcept {
    for (const auto& s : segments_)
        if (s.is_var) return false;
    return true;
}

// Appends to `out` without clearing it, so a caller can build one text from several templates.
void VarTemplate::render_to(const VarMap& vars, std::string& out) const {
    for (const auto& s : segments_) {
        if (!s.is_var) out += s.text;
        else if (const std::string* v = vars.find(s.text)) out += *v;
    }
}

std::string VarTemplate::render(const VarMap& vars) const {
    std::string out;
    // The literal size is exact; the 32 bytes are a guess for the values, and the string grows
    // beyond them when needed.
    out.reserve(literal_size_ + 32);
    render_to(vars, out);
    return out;
}

}  // namespace kirvo::router
