#include "php_fpm/cgi_params.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/branding.hpp"
#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "php_fpm/records.hpp"

namespace kirvo::php_fpm {

namespace {

// Header names that become HTTP_* parameters: letters, digits and "-" only, so that a name
// such as X_Forwarded_For can never pose as X-Forwarded-For past the forwarding-header strip.
bool plain_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string http_param_name(std::string_view header) {
    std::string out = "HTTP_";
    out.reserve(5 + header.size());
    for (char c : header) out.push_back(c == '-' ? '_' : core::ascii_upper(c));
    return out;
}

std::string_view protocol_text(core::HttpVersion v) noexcept {
    switch (v) {
        case core::HttpVersion::Http10: return "HTTP/1.0";
        case core::HttpVersion::Http11: return "HTTP/1.1";
        case core::HttpVersion::Http2: return "HTTP/2.0";
        case core::HttpVersion::Http3: return "HTTP/3.0";
    }
    return "HTTP/1.1";
}

// HTTP_HOST as the client wrote it: its Host header, else the authority of an HTTP/2 or HTTP/3
// request, port included (applications build their absolute URLs from it); else the host.
std::string_view cgi_http_host(const CgiInputs& in) {
    if (in.headers != nullptr) {
        if (auto host = in.headers->get_text("host")) {
            if (std::string_view v = core::trim_ascii(*host); !v.empty()) return v;
        }
    }
    if (in.authority && !in.authority->empty() && core::is_visible_header_value(*in.authority)) return *in.authority;
    return in.host;
}

std::optional<std::uint16_t> port_of_authority(std::string_view authority) {
    auto parsed = boost::urls::parse_authority(authority);
    if (!parsed || !parsed->has_port() || parsed->port().empty()) return std::nullopt;
    return core::parse_plain_u16(parsed->port());
}

}  // namespace

std::string cgi_script_name(std::string_view s, std::optional<std::string_view> location_prefix) {
    std::string_view p;
    if (location_prefix) {
        p = *location_prefix;
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    }
    std::string out(p);
    if (!s.starts_with('/')) out.push_back('/');
    out.append(s);
    return out;
}

std::uint16_t cgi_server_port(std::optional<std::uint16_t> arrival_port, std::string_view target,
                              std::optional<std::string_view> authority, bool tls) {
    if (arrival_port && *arrival_port != 0) return *arrival_port;
    if (authority) {
        if (auto p = port_of_authority(*authority)) return *p;
    } else if (!target.starts_with('/')) {
        if (auto uri = boost::urls::parse_absolute_uri(target); uri && uri->has_port() && !uri->port().empty())
            if (auto p = core::parse_plain_u16(uri->port())) return *p;
    }
    return tls ? 443 : 80;
}

CgiDerived derive_cgi_values(const CgiInputs& in) {
    CgiDerived d;
    d.script_name = cgi_script_name(in.script_name, in.location_prefix);
    if (in.split_path_info) {
        d.path_info = std::string(*in.split_path_info);
    } else if (in.request_path.size() > d.script_name.size() && in.request_path.starts_with(d.script_name) &&
               in.request_path[d.script_name.size()] == '/') {
        d.path_info = std::string(in.request_path.substr(d.script_name.size()));
    }
    d.query = std::string(in.query_override ? *in.query_override : in.query);
    // The path is the request's decoded one: back in URI form, as the application expects it.
    d.request_uri = core::encode_uri_path(in.request_path);
    if (!d.query.empty()) {
        d.request_uri.push_back('?');
        d.request_uri.append(d.query);
    }
    d.php_self = d.script_name + d.path_info.value_or("");
    return d;
}

namespace {

// A number as decimal text, in place.
class Decimal {
public:
    explicit Decimal(std::uint64_t v) noexcept { len_ = static_cast<std::size_t>(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr - buf_); }
    std::string_view view() const noexcept { return {buf_, len_}; }

private:
    char buf_[24];
    std::size_t len_ = 0;
};

std::string_view server_software() {
    static const std::string text = fmt::format("kirvo/{}", core::VERSION);
    return text;
}

bool has_templates(const CgiInputs& in) noexcept {
    return (in.fastcgi_env && !in.fastcgi_env->empty()) || (in.fastcgi_param && !in.fastcgi_param->empty());
}

// Whether `name` becomes an HTTP_* parameter of its own (cookies, the body's headers, the host
// and the proxy header are passed otherwise or not at all).
bool passed_as_http_param(std::string_view name) noexcept {
    return name != "cookie" && name != "content-length" && name != "content-type" && name != "host" &&
           name != "proxy" && plain_header_name(name);
}

// The parameters in order, into `p`: `fixed` for a name that cannot be there yet, `set` for one
// that replaces an earlier value of its name in place, `reset` for the authorization value given
// again where the loop over the headers gave it already.
template <class Sink>
void emit_cgi_params(const CgiInputs& in, const CgiDerived& d, Sink& p) {
    p.fixed("GATEWAY_INTERFACE", "CGI/1.1");
    p.fixed("REQUEST_METHOD", in.method);
    p.fixed("SCRIPT_FILENAME", in.script_file);
    p.fixed("SCRIPT_NAME", d.script_name);
    p.fixed("DOCUMENT_URI", in.request_path);
    p.fixed("PHP_SELF", d.php_self);
    p.fixed("REQUEST_URI", d.request_uri);
    p.fixed("QUERY_STRING", d.query);
    p.fixed("SERVER_PROTOCOL", protocol_text(in.version));
    p.fixed("REMOTE_ADDR", in.client_addr.value_or("127.0.0.1"));
    p.fixed("REMOTE_PORT", Decimal(in.client_port.value_or(0)).view());
    p.fixed("SERVER_NAME", in.host);
    p.fixed("SERVER_PORT", Decimal(cgi_server_port(in.server_port, in.target, in.authority, in.tls)).view());
    p.fixed("SERVER_SOFTWARE", server_software());
    p.fixed("REQUEST_SCHEME", in.tls ? "https" : "http");
    if (in.tls) p.fixed("HTTPS", "on");
    p.fixed("CONTENT_TYPE", in.content_type);
    p.fixed("CONTENT_LENGTH", Decimal(in.content_length).view());
    p.fixed("REMOTE_USER", "");
    p.fixed("SERVER_ADDR", in.local_addr ? in.local_addr->to_string() : std::string("0.0.0.0"));
    p.fixed("DOCUMENT_ROOT", in.document_root);
    p.fixed("REDIRECT_STATUS", "200");
    p.fixed("HTTP_HOST", cgi_http_host(in));
    p.fixed("HTTP_PROXY", "");
    const Decimal seconds(in.now_ms / 1000);
    p.fixed("REQUEST_TIME", seconds.view());
    // Seconds, a point and three digits of milliseconds.
    char float_time[32];
    std::memcpy(float_time, seconds.view().data(), seconds.view().size());
    char* ms = float_time + seconds.view().size();
    const unsigned thousandths = static_cast<unsigned>(in.now_ms % 1000);
    *ms++ = '.';
    *ms++ = static_cast<char>('0' + thousandths / 100);
    *ms++ = static_cast<char>('0' + thousandths / 10 % 10);
    *ms++ = static_cast<char>('0' + thousandths % 10);
    p.fixed("REQUEST_TIME_FLOAT", std::string_view(float_time, static_cast<std::size_t>(ms - float_time)));
    if (d.path_info) {
        p.fixed("PATH_INFO", *d.path_info);
        std::string translated = in.document_root;
        if (!translated.ends_with('/')) translated.push_back('/');
        std::string_view rest = *d.path_info;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        translated.append(rest);
        p.fixed("PATH_TRANSLATED", translated);
    }

    std::string cookies;
    bool has_cookie = false;
    if (in.headers != nullptr) {
        for (const auto& [name, value] : *in.headers) {
            if (!core::is_visible_header_value(value)) continue;
            if (name == "cookie") {
                if (has_cookie) cookies.append("; ");
                cookies.append(value);
                has_cookie = true;
                continue;
            }
            if (!passed_as_http_param(name)) continue;
            p.set(http_param_name(name), value);
        }
        if (has_cookie) p.fixed("HTTP_COOKIE", cookies);
        if (const std::string* auth = in.headers->get("authorization"); auth && core::is_visible_header_value(*auth)) {
            p.reset("HTTP_AUTHORIZATION", *auth);
            p.fixed("REDIRECT_HTTP_AUTHORIZATION", *auth);
        }
    }

    if (!has_templates(in)) return;
    router::VariableInputs vi;
    vi.host = in.host;
    vi.http_host = cgi_http_host(in);
    vi.request_uri = d.request_uri;
    vi.scheme = in.tls ? "https" : "http";
    vi.method = in.method;
    vi.client_ip = in.client_addr;
    vi.remote_port = in.client_port;
    vi.pid = in.pid;
    vi.headers = in.headers;
    router::VarMap vars = router::build_variables(vi);
    vars.set("document_root", in.document_root);
    vars.set("document_uri", std::string(in.request_path));
    vars.set("script_name", d.script_name);
    vars.set("fastcgi_script_name", d.script_name);
    vars.set("uri", std::string(in.request_path));
    vars.set("query_string", d.query);
    vars.set("request_uri", d.request_uri);
    if (d.path_info) {
        vars.set("path_info", *d.path_info);
        vars.set("fastcgi_path_info", *d.path_info);
    }
    for (const TemplatePairs* list : {in.fastcgi_env, in.fastcgi_param}) {
        if (list == nullptr) continue;
        for (const auto& [name, tmpl] : *list) p.set(name, router::render_vars(tmpl, vars));
    }
}

struct MapSink {
    router::VarMap& map;
    void fixed(std::string_view name, std::string_view value) { map.append_distinct(name, std::string(value)); }
    void set(std::string_view name, std::string_view value) { map.set(name, std::string(value)); }
    void reset(std::string_view name, std::string_view value) { map.set(name, std::string(value)); }
};

// Straight into the records, for parameters whose names are known to come once each: `set`
// appends, and `reset` gives a value the one authorization header gave already, in its place.
struct RecordSink {
    ParamsWriter writer;
    bool fits = true;
    void fixed(std::string_view name, std::string_view value) { fits = writer.add(name, value) && fits; }
    void set(std::string_view name, std::string_view value) { fixed(name, value); }
    void reset(std::string_view, std::string_view) {}
};

// Headers that may become HTTP_* parameters: up to this many, their names are compared pairwise.
constexpr std::size_t kPairwiseHeaders = 16;

// Whether every header passed as an HTTP_* parameter has a name no other one has (a name that
// comes again replaces the earlier value in place, which records written as they come cannot).
bool http_params_distinct(const core::HeaderMap* headers) {
    if (headers == nullptr) return true;
    std::string_view names[kPairwiseHeaders];
    std::size_t n = 0;
    for (const auto& [name, value] : *headers) {
        if (!passed_as_http_param(name)) continue;
        if (n == kPairwiseHeaders) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (core::iequals(names[i], name)) return false;
        names[n++] = name;
    }
    return true;
}

}  // namespace

router::VarMap build_cgi_params(const CgiInputs& in, const CgiDerived& d) {
    router::VarMap p;
    p.reserve(48);
    MapSink sink{p};
    emit_cgi_params(in, d, sink);
    return p;
}

core::Result<std::string> cgi_params_records(const CgiInputs& in, const CgiDerived& d) {
    if (has_templates(in) || !http_params_distinct(in.headers)) {
        const router::VarMap params = build_cgi_params(in, d);
        return params_records_of(std::span(params.begin(), params.end()));
    }
    std::size_t expected = 1024 + in.script_file.size() + in.document_root.size() + 2 * d.request_uri.size();
    if (in.headers != nullptr)
        for (const auto& [name, value] : *in.headers) expected += name.size() + value.size() + 16;
    RecordSink sink{ParamsWriter(expected)};
    emit_cgi_params(in, d, sink);
    if (!sink.fits) return core::KirvoError::config("request header fields too large");
    return std::move(sink.writer).finish();
}

}  // namespace kirvo::php_fpm
