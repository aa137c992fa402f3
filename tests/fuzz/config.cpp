// Configuration files, read by every loader that reads one (the main file, a site file, a
// layer-4 file), and the value parsers applied to the arguments of every directive: any text
// must be refused with an error or accepted, never crash or run away.
//
// Inputs that name "include" are skipped: an include pattern reaches any file of the machine.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "config/listen_parser.hpp"
#include "config/main_config.hpp"
#include "config/rules.hpp"
#include "config/site_loader.hpp"
#include "config/stream_config.hpp"
#include "config/syntax_reader.hpp"
#include "config/tls_directives.hpp"
#include "config/upstream_config.hpp"
#include "config/values.hpp"
#include "core/cidr.hpp"
#include "core/listen_addr.hpp"

namespace {

using namespace kirvo::config;

std::string g_scratch;

// The scratch files go when the process ends.
void remove_scratch() {
    if (g_scratch.empty()) return;
    for (const char* f : {"/main.conf", "/sites/site.conf", "/l4/l4.conf"}) ::unlink((g_scratch + f).c_str());
    ::rmdir((g_scratch + "/sites").c_str());
    ::rmdir((g_scratch + "/l4").c_str());
    ::rmdir(g_scratch.c_str());
}

const std::string& scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kirvo-fuzz-config-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) std::abort();
        std::string d(made);
        ::mkdir((d + "/sites").c_str(), 0700);
        ::mkdir((d + "/l4").c_str(), 0700);
        g_scratch = d;
        std::atexit(remove_scratch);
        return d;
    }();
    return dir;
}

void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void parse_values(const ConfigDirective& d) {
    const auto& args = d.args;
    for (const auto& a : args) {
        (void)parse_bool_value(a);
        (void)parse_size_value(a);
        (void)parse_time_value(a);
        (void)parse_expires(a);
        (void)parse_client_body_in_file_only(a);
        (void)parse_ssl_session_cache(a);
        (void)parse_ssl_verify_client(a);
        (void)validate_port(a);
        (void)normalize_listen_address(a);
        (void)kirvo::core::normalize_listen_addr(a);
        (void)kirvo::core::IpNetwork::parse_or_address(a);
    }
    (void)parse_env_value(args);
    (void)parse_limit_req(args);
    (void)parse_limit_conn(args);
    (void)parse_limit_req_zone(args);
    (void)parse_limit_conn_zone(args);
    (void)parse_listen_directive(args);
    (void)parse_return_rule(args);
    (void)parse_rewrite_rule(args);
    (void)parse_if_condition(args);
    for (const auto& c : children_of(d)) parse_values(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find("include") != std::string_view::npos) return -1;

    ReadResult read = read_directives(text, "fuzz.conf");
    if (const auto* err = std::get_if<SyntaxError>(&read)) {
        (void)describe_syntax_error(text, *err);
    } else {
        for (const auto& d : std::get<std::vector<ConfigDirective>>(read)) parse_values(d);
    }

    const std::string& dir = scratch_dir();
    write_file(dir + "/main.conf", text);
    write_file(dir + "/sites/site.conf", text);
    write_file(dir + "/l4/l4.conf", text);
    (void)load_main_config(dir + "/main.conf", false);
    (void)load_site_configs_from(dir + "/sites", false);
    (void)load_stream_configs_from(dir + "/l4", false);
    return 0;
}
