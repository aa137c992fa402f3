#include "php_fpm/cgi_params.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "core/branding.hpp"
#include "core/text.hpp"
#include "core/uri_paths.hpp"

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

router::VarMap build_cgi_params(const CgiInputs& in, const CgiDerived& d) {
    router::VarMap p;
    p.reserve(48);
    p.set("GATEWAY_INTERFACE", "CGI/1.1");
    p.set("REQUEST_METHOD", std::string(in.method));
    p.set("SCRIPT_FILENAME", in.script_file);
    p.set("SCRIPT_NAME", d.script_name);
    p.set("DOCUMENT_URI", std::string(in.request_path));
    p.set("PHP_SELF", d.php_self);
    p.set("REQUEST_URI", d.request_uri);
    p.set("QUERY_STRING", d.query);
    p.set("SERVER_PROTOCOL", std::string(protocol_text(in.version)));
    p.set("REMOTE_ADDR", std::string(in.client_addr.value_or("127.0.0.1")));
    p.set("REMOTE_PORT", std::to_string(in.client_port.value_or(0)));
    p.set("SERVER_NAME", std::string(in.host));
    p.set("SERVER_PORT", std::to_string(cgi_server_port(in.server_port, in.target, in.authority, in.tls)));
    p.set("SERVER_SOFTWARE", fmt::format("kirvo/{}", core::VERSION));
    p.set("REQUEST_SCHEME", in.tls ? "https" : "http");
    if (in.tls) p.set("HTTPS", "on");
    p.set("CONTENT_TYPE", std::string(in.content_type));
    p.set("CONTENT_LENGTH", std::to_string(in.content_length));
    p.set("REMOTE_USER", "");
    p.set("SERVER_ADDR", in.local_addr ? in.local_addr->to_string() : std::string("0.0.0.0"));
    p.set("DOCUMENT_ROOT", in.document_root);
    p.set("REDIRECT_STATUS", "200");
    p.set("HTTP_HOST", std::string(cgi_http_host(in)));
    p.set("HTTP_PROXY", "");
    p.set("REQUEST_TIME", std::to_string(in.now_ms / 1000));
    p.set("REQUEST_TIME_FLOAT", fmt::format("{}.{:03}", in.now_ms / 1000, in.now_ms % 1000));
    if (d.path_info) {
        p.set("PATH_INFO", *d.path_info);
        std::string translated = in.document_root;
        if (!translated.ends_with('/')) translated.push_back('/');
        std::string_view rest = *d.path_info;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        translated.append(rest);
        p.set("PATH_TRANSLATED", std::move(translated));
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
            if (name == "content-length" || name == "content-type" || name == "host" || name == "proxy") continue;
            if (!plain_header_name(name)) continue;
            p.set(http_param_name(name), value);
        }
        if (has_cookie) p.set("HTTP_COOKIE", std::move(cookies));
        if (const std::string* auth = in.headers->get("authorization"); auth && core::is_visible_header_value(*auth)) {
            p.set("HTTP_AUTHORIZATION", *auth);
            p.set("REDIRECT_HTTP_AUTHORIZATION", *auth);
        }
    }

    const bool has_templates = (in.fastcgi_env && !in.fastcgi_env->empty()) ||
                               (in.fastcgi_param && !in.fastcgi_param->empty());
    if (!has_templates) return p;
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
    return p;
}

}  // namespace kirvo::php_fpm
