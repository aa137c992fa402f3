/*
 * Supplies valid configuration records that a test then alters in the one respect it cares about,
 * and runs them through build_router. site_named gives a site that builds without further
 * settings, the location helpers fill single routes, and ScratchDir holds the files a
 * configuration refers to. build returns the raw result, while build_error reduces it to a string
 * for direct comparison.
 */
#pragma once
// Small builders for site and location records, and a scratch directory, shared by the
// routing-table tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "router/build.hpp"
#include "router/router.hpp"

namespace kirvo::router::testing {

// Owns its directory from construction to destruction; paths handed out are useless afterwards.
// Copying is disabled because two owners would delete the same directory.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "kirvo-router-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable string, which afterwards
        // holds the real path.
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // Only joins the path and creates nothing, so tests can also name a missing file.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        // Binary mode keeps line endings as given, and the temporary stream closes at the end of
        // this statement, so the content is written before the path is returned.
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }

private:
    std::string path_;
};

inline config::ListenConfig listen_on(std::string address, bool ssl = false,
                                      std::vector<std::string> protocols = {"http1"}) {
    config::ListenConfig l;
    l.address = std::move(address);
    l.ssl = ssl;
    l.protocols = std::move(protocols);
    return l;
}

inline config::RouteConfig prefix(std::string path) {
    config::RouteConfig r;
    r.path = std::move(path);
    return r;
}

inline config::RouteConfig with_modifier(std::string modifier, std::string path) {
    config::RouteConfig r;
    r.path = std::move(path);
    r.modifier = std::move(modifier);
    return r;
}

inline config::RouteConfig static_at(std::string path, std::string root = "/srv/www") {
    config::RouteConfig r = prefix(std::move(path));
    r.root = std::move(root);
    return r;
}

// Passing an empty listen list leaves the choice of port to the builder. The "/" location is
// always first, so locations added by a test follow it.
inline config::SiteConfig site_named(std::string name, std::vector<std::string> server_names,
                                     std::vector<config::ListenConfig> listens = {listen_on("0.0.0.0:80")}) {
    config::SiteConfig s;
    s.name = std::move(name);
    s.server_name = std::move(server_names);
    s.listen = std::move(listens);
    s.location.push_back(static_at("/"));
    return s;
}

// The default directory does not exist, which is fine while no site names an address list.
inline core::Result<Router> build(const std::vector<config::SiteConfig>& sites, const UpstreamBlocks& blocks = {},
                                  const std::string& ip_dir = "/nonexistent-ip-lists") {
    return build_router(sites, blocks, ip_dir);
}

inline std::string build_error(const std::vector<config::SiteConfig>& sites, const UpstreamBlocks& blocks = {},
                               const std::string& ip_dir = "/nonexistent-ip-lists") {
    auto r = build(sites, blocks, ip_dir);
    if (r.ok()) return "<ok>";
    // EXPECT is used because the fatal ASSERT form returns without a value and cannot stand in a
    // function returning a string.
    EXPECT_TRUE(r.error().is(core::KirvoError::Kind::ConfigError)) << r.error().display();
    return r.error().text();
}

}  // namespace kirvo::router::testing
