#pragma once
// Helpers for the pipeline tests: sites built in code, requests, and running a coroutine to
// its end on a local io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "config/site_loader.hpp"
#include "core/message.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/request_context.hpp"
#include "router/build.hpp"

namespace kirvo::pipeline::test {

// Runs `aw` on a fresh io_context until it completes; rethrows what escaped it.
template <class T>
T run(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// A fresh directory (0755), removed with its contents at the end of the test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kirvo-pipeline-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path_ = p != nullptr ? p : "/tmp";
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

private:
    std::string path_;
};

inline void write_file(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline config::ListenConfig listen_on(std::string address, std::vector<std::string> protocols = {"http1"},
                                      bool tls = false) {
    config::ListenConfig l;
    l.address = std::move(address);
    l.protocols = std::move(protocols);
    l.ssl = tls;
    return l;
}

inline config::RouteConfig location(std::string path) {
    config::RouteConfig r;
    r.path = std::move(path);
    return r;
}

inline config::RouteConfig static_location(std::string path, std::string root) {
    config::RouteConfig r = location(std::move(path));
    r.root = std::move(root);
    return r;
}

inline config::RouteConfig proxy_location(std::string path, std::string target) {
    config::RouteConfig r = location(std::move(path));
    r.proxy_pass = std::vector<std::string>{std::move(target)};
    return r;
}

inline router::Router build(const std::vector<config::SiteConfig>& sites, const std::string& ip_lists_dir) {
    auto r = router::build_router(sites, {}, ip_lists_dir);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(r).value() : router::Router{};
}

inline core::Request request(std::string method, std::string target,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                             core::HttpVersion version = core::HttpVersion::Http11) {
    core::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = version;
    r.headers = core::HeaderMap(headers);
    return r;
}

inline std::string body_text(const core::Response& r) {
    if (const std::string* b = r.body.bytes()) return *b;
    return {};
}

// An application state whose sites, zones and upstreams come from the text of one site file
// named `file` (its first server block is the site of that name); `parts` gives the rest.
inline std::shared_ptr<AppState> state_from_text(std::string_view site_file, AppStateParts parts = {},
                                                 std::string_view file = "main.conf") {
    TempDir dir;
    write_file(dir / "sites/" + std::string(file), site_file);
    auto loaded = config::load_site_configs_from(dir / "sites", false);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().display());
    if (loaded.ok()) {
        auto router = router::build_router(loaded->sites, loaded->upstream, dir.path());
        EXPECT_TRUE(router.ok()) << (router.ok() ? "" : router.error().display());
        if (router.ok()) parts.router = std::move(router).value();
        parts.limit_req_zones = loaded->limit_req_zone;
        parts.limit_conn_zones = loaded->limit_conn_zone;
    }
    return make_app_state(std::move(parts));
}

// One server block for example.com per listen line, each holding `body`: the first site is
// "main", the next "main-1" and so on.
inline std::string server_blocks(std::initializer_list<std::string_view> listens, std::string_view body) {
    std::string text;
    for (std::string_view listen : listens) {
        text += "server {\n listen ";
        text += listen;
        text += ";\n server_name example.com;\n";
        text += body;
        text += "\n}\n";
    }
    return text;
}

// What a test back end saw of the last request it served.
struct Served {
    int calls = 0;
    std::string method;
    std::string target;
    std::string route_path;  // the location that served it
    RequestFacts facts;
    router::VarMap vars;
    // Runs inside the back end, while the request holds its slots.
    std::function<void(RequestContext&)> inspect;
    // The answer; 200 "served" when unset.
    std::function<core::Response()> reply;
};

inline boost::asio::awaitable<core::Result<core::Response>> serve_recorded(std::shared_ptr<Served> seen,
                                                                           RequestContext& ctx) {
    ++seen->calls;
    seen->method = ctx.req.method;
    seen->target = ctx.req.target;
    seen->route_path = ctx.facts.match->route->matcher.path;
    seen->facts = ctx.facts;
    seen->vars = ctx.vars;
    if (seen->inspect) seen->inspect(ctx);
    if (seen->reply) co_return seen->reply();
    core::Response r;
    r.status = 200;
    r.body = core::Body(std::string("served"));
    co_return r;
}

// Every kind of back end records into `seen`.
inline std::shared_ptr<const Dispatchers> recording_dispatchers(std::shared_ptr<Served> seen) {
    Dispatchers d;
    d.static_files = [seen](RequestContext& ctx) { return serve_recorded(seen, ctx); };
    d.proxy = d.static_files;
    d.grpc = d.static_files;
    d.php = d.static_files;
    return std::make_shared<const Dispatchers>(std::move(d));
}

// A plain HTTP/1.1 connection from 192.0.2.1 to `listener`.
inline core::ConnInfo test_conn(std::string listener = "127.0.0.1:8080", bool tls = false) {
    core::ConnInfo c;
    c.set_peer_addr("192.0.2.1");
    c.peer_port = 40000;
    c.set_local_addr("127.0.0.1");
    c.local_port = 8080;
    c.listener = std::move(listener);
    c.tls = tls;
    c.connection_id = 7;
    c.request_index = 1;
    return c;
}

// An error page with this status whose text shows `message`, finished with the common headers.
inline void expect_error_page(const core::Result<core::Response>& r, std::uint16_t status, std::string_view message) {
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, status);
    EXPECT_NE(body_text(*r).find("<p>" + std::string(message) + "</p>"), std::string::npos) << body_text(*r);
    EXPECT_TRUE(r->headers.contains("server"));
    EXPECT_TRUE(r->headers.contains("x-request-id"));
}

// The lines the site's log file holds so far (the site-log writer runs for the whole test
// program in a directory of its own).
std::vector<std::string> site_log_lines(std::string_view site);

}  // namespace kirvo::pipeline::test
