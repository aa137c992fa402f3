#include "pipeline/request_context.hpp"

#include <unistd.h>

#include "core/uri_paths.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/response_headers.hpp"

namespace kirvo::pipeline {

namespace {

// The process id never changes under a running request; asking the kernel for it per request
// is a system call on the hot path. Threads are started after the worker process exists, so a
// per-thread copy is never one of the parent's.
std::uint32_t process_id() noexcept {
    thread_local const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    return pid;
}

}  // namespace

std::string RequestFacts::access_path() const { return core::encode_uri_path(routing_path); }

const config::SiteErrorPages* RequestContext::site_error_pages() const noexcept {
    const router::Site* s = site();
    return (s != nullptr && s->error_page) ? &*s->error_page : nullptr;
}

core::Response RequestContext::error_page(std::uint16_t status, std::string_view message,
                                          const config::SiteErrorPages* site_pages) const {
    static const config::Pages no_templates;
    const config::Pages& templates = facts.pages ? *facts.pages : no_templates;
    // Before the request id exists the page and the header show "-".
    const bool has_id = !facts.request_id.empty();
    core::Response r = pages::build_error_response(
        templates, site_pages, status, message,
        has_id ? std::optional<std::string_view>(facts.request_id) : std::nullopt);
    apply_response_headers(r, has_id ? std::string_view(facts.request_id) : std::string_view("-"), facts.version);
    return r;
}

const router::VarMap& RequestVars::get() const {
    if (!built_) {
        map_ = owner_->make_variables();
        built_ = true;
    }
    return map_;
}

router::VarMap RequestContext::make_variables() const {
    const RequestFacts& f = facts;
    router::VariableInputs in;
    in.host = f.host;
    in.http_host = f.host_source;
    in.request_uri = f.request_uri;
    if (!f.routing_path.empty()) in.uri = f.routing_path;
    in.scheme = f.scheme;
    in.method = req.method;
    if (f.client_ip) in.client_ip = *f.client_ip;
    if (f.trusted_proxy_addr) in.proxy_peer_ip = *f.trusted_proxy_addr;
    in.remote_port = f.remote_port;
    in.server_name = f.host;
    in.server_port = f.server_port;
    in.connection_id = conn.connection_id;
    in.connection_requests = request_index;
    in.pid = process_id();
    if (conn.tls_info) {
        if (conn.tls_info->version) in.ssl_protocol = *conn.tls_info->version;
        if (conn.tls_info->cipher) in.ssl_cipher = *conn.tls_info->cipher;
        if (conn.tls_info->sni) in.ssl_server_name = *conn.tls_info->sni;
    }
    in.headers = &req.headers;
    if (const router::Site* s = site()) in.maps = s->maps;
    return router::build_variables(in);
}

}  // namespace kirvo::pipeline
