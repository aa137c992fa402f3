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
#include <optional>
#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "core/message.hpp"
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

}  // namespace kirvo::pipeline::test
