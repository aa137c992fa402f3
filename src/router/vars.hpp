#pragma once
// Request variables: the flat name -> value map through which configuration text refers to a
// request ("$host", "$arg_page", "$http_user_agent", ...). Built per request, rebuilt whenever
// its inputs change, never shared between requests.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/headers.hpp"

namespace kirvo::router {

// Names without the leading "$", compared exactly, in insertion order. Most requests have a few
// dozen variables, found fastest by a linear probe; a request can also carry tens of thousands
// of header names, query arguments and cookies, so past `INDEX_FROM` entries a hash index keyed
// with a per-process secret keeps every insert and lookup constant-time (and hash flooding out).
class VarMap {
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;
    static constexpr std::size_t INDEX_FROM = 32;

    VarMap() = default;
    VarMap(std::initializer_list<std::pair<std::string_view, std::string_view>> init);

    // The value of `name`, or null when the variable is absent.
    const std::string* find(std::string_view name) const noexcept;
    // The value of `name`; absent variables read as the empty text.
    std::string_view value_or_empty(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

    // Inserts `name`, replacing an earlier value of the same name in place.
    void set(std::string_view name, std::string value);
    // Appends `name`, which the caller knows is not in the map yet (no look for it).
    void append_distinct(std::string_view name, std::string value) { append_new(name, std::move(value)); }
    // Removes `name`; returns whether it was present.
    bool erase(std::string_view name);

    void reserve(std::size_t n) { entries_.reserve(n); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

private:
    friend struct VarMapAccess;
    std::size_t position_of(std::string_view name) const noexcept;  // size() when absent
    void append_new(std::string_view name, std::string value);
    void rebuild_index();
    std::vector<Entry> entries_;
    // Open addressing over `entries_`: a slot holds an entry's position + 1, 0 when free. Empty
    // while the map is small.
    std::vector<std::uint32_t> index_;
};

// One `map` block of a site: the value of `source` is looked up among `entries` (first exact
// match wins) and the result stored under `target`.
struct MapDefinition {
    std::string target;
    std::string source;
    std::optional<std::string> default_value;
    std::vector<std::pair<std::string, std::string>> entries;  // configuration order

    bool operator==(const MapDefinition&) const = default;
};

// What `build_variables` reads. Views must outlive the call only.
struct VariableInputs {
    std::string_view host;         // the request host as routed (normalised)
    std::string_view http_host;    // the host text as the request carried it
    std::string_view request_uri;  // path and query as currently routed
    // `$uri`: the request's decoded and normalised path; when absent, the path of `request_uri`.
    std::optional<std::string_view> uri;
    std::string_view scheme;       // "http" or "https"
    std::string_view method;
    std::optional<std::string_view> client_ip;      // settled client address
    std::optional<std::string_view> proxy_peer_ip;  // the peer, only when it is a trusted proxy
    std::optional<std::uint16_t> remote_port;
    std::string_view server_name;
    std::optional<std::uint16_t> server_port;
    std::optional<std::uint64_t> connection_id;
    std::optional<std::uint64_t> connection_requests;
    std::uint32_t pid = 0;
    std::optional<std::string_view> ssl_protocol;
    std::optional<std::string_view> ssl_cipher;
    std::optional<std::string_view> ssl_server_name;
    const core::HeaderMap* headers = nullptr;  // null: no request headers
    std::optional<std::string_view> upstream_addr;
    std::span<const MapDefinition> maps;  // the site's maps, configuration order
};

// Builds every variable of one request. Sources are inserted in a fixed order, so when two
// produce the same name the later one wins (a Host header replaces `http_host`, a map may
// replace anything). Never fails.
VarMap build_variables(const VariableInputs& in);

// Only `host` and `http_host`, with the values `build_variables` gives them when the inputs
// have no maps (`in.maps` is not read): for a road that reads nothing else.
VarMap host_variables(const VariableInputs& in);

// Decodes one query name or value: "+" is a blank, "%XX" a byte; a "%" without two hex digits
// is kept with what follows it; bytes that are not UTF-8 become U+FFFD.
std::string decode_query_component(std::string_view text);

// Replaces "$" and the longest following run of Unicode letters, digits and "_" by that
// variable's value, or by nothing when the name is empty or unknown. There is no escape and
// no braced form.
std::string render_vars(std::string_view tmpl, const VarMap& vars);

// A template split once into literal text and variable references, for templates rendered on
// every request (header values, cache keys, limit keys). Renders exactly like `render_vars`.
class VarTemplate {
public:
    VarTemplate() = default;
    explicit VarTemplate(std::string_view tmpl);

    std::string render(const VarMap& vars) const;
    void render_to(const VarMap& vars, std::string& out) const;
    // The template without references: rendering always gives the same text.
    bool is_constant() const noexcept;
    const std::string& source() const noexcept { return source_; }

private:
    struct Segment {
        std::string text;  // literal text, or the variable name
        bool is_var = false;
    };
    std::string source_;
    std::vector<Segment> segments_;
    std::size_t literal_size_ = 0;
};

}  // namespace kirvo::router
