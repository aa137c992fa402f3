/*
 * Checks the ports of a configuration before they are used. The validate functions compare
 * configured addresses with each other: duplicate stream listeners, UDP forwarding that loops
 * back, and wildcard binds mixed with specific ones. check_listener_ports_with_kirvo instead binds
 * each planned address for a moment. When that fails because the address is in use,
 * maybe_skip_in_use can forgive it in test mode: it collects the socket inodes on the port from
 * the kernel's tables, then looks for a kirvo process with one of them among its open descriptors.
 * Each check stops at the first error it returns.
 */
#include "lifecycle/port_checks.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/listen_addr.hpp"
#include "core/text.hpp"
#include "lifecycle/unique_fd.hpp"
#include "logging/log.hpp"
#include "serving/socket_options.hpp"
#include "stream/upstream.hpp"

namespace kirvo::lifecycle {

namespace {

// An IP address as its family and bytes, so that "::" and "::0" are one address.
struct IpKey {
    bool v6 = false;
    // An IPv4 address fills only the first four bytes. The rest must stay zero, since both the
    // equality and the wildcard test look at all sixteen.
    std::array<unsigned char, 16> bytes{};

    bool wildcard() const {
        return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
    }
    bool operator==(const IpKey&) const = default;
};

IpKey ip_key(const serving::SocketAddress& a) {
    IpKey key;
    key.v6 = a.v6;
    ::inet_pton(a.v6 ? AF_INET6 : AF_INET, a.ip.c_str(), key.bytes.data());
    return key;
}

// A whole small file as text; nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string out;
    char buf[8192];
    // Reads until end of file instead of asking for the size first, because files under /proc
    // commonly report a size of 0.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(512, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target silently and adds no terminator, so a result that fills the
        // buffer may be incomplete. With 512 bytes, a count of 511 is accepted, while 512 leads to
        // another try with 1024.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The names of a directory's entries in directory order, without "." and "..".
core::Result<std::vector<std::string>> list_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return core::KirvoError::io_errno(errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<std::uint16_t> parse_hex_u16(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
        // Testing after each digit keeps v at or below 0xFFFFF, so it cannot overflow however long
        // the text is. "01BB" gives 443, and "10000" is refused.
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// "socket:[12345]" -> 12345.
std::optional<std::uint64_t> socket_inode_of_link(std::string_view target) {
    constexpr std::string_view prefix = "socket:[";
    // The minimum length covers the prefix and the closing bracket, so the subtraction below
    // cannot wrap. "socket:[12345]" has 14 characters, and 14 - 8 - 1 leaves the 5 digits.
    if (target.size() < prefix.size() + 1 || target.substr(0, prefix.size()) != prefix || target.back() != ']')
        return std::nullopt;
    return core::parse_plain_u64(target.substr(prefix.size(), target.size() - prefix.size() - 1));
}

bool is_pid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the process is one of this program's: by its name or by its executable's name.
bool is_kirvo_process(const std::string& pid_dir) {
    // The kernel ends this name with a newline, hence the trimming. An unreadable name becomes
    // empty, matches nothing and leaves the decision to the executable link.
    const std::string comm = std::string(core::trim_unicode(read_small_file(pid_dir + "/comm").value_or("")));
    if (comm == "kirvo" || comm == "kirvo-master" || comm == "kirvo-worker") return true;
    const auto exe = read_link(pid_dir + "/exe");
    if (!exe || !core::is_valid_utf8(*exe)) return false;
    const auto slash = exe->rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(*exe)
                                                             : std::string_view(*exe).substr(slash + 1);
    return last == "kirvo";
}

bool holds_any_socket(const std::string& pid_dir, const std::set<std::uint64_t>& inodes) {
    auto fds = list_dir(pid_dir + "/fd");
    // A process that has ended meanwhile, or whose descriptors may not be listed, counts as
    // holding none. Likewise, a descriptor closed since the listing is passed over below.
    if (!fds.ok()) return false;
    for (const auto& name : *fds) {
        const auto target = read_link(pid_dir + "/fd/" + name);
        if (!target) continue;
        const auto inode = socket_inode_of_link(*target);
        if (inode && inodes.count(*inode)) return true;
    }
    return false;
}

}  // namespace

core::Status validate_stream_ports(const std::vector<config::StreamProxyConfig>& services) {
    std::set<std::string> seen;
    for (const auto& service : services) {
        // The protocol plays no part: a TCP and a UDP service with the same listen text count as
        // duplicates.
        if (!seen.insert(service.listen).second)
            return core::KirvoError::config(fmt::format("duplicate L4 listen address {}", service.listen));
    }
    return {};
}

core::Status validate_udp_forwarding(const std::vector<config::StreamProxyConfig>& services,
                                     const LocalAddressTest& is_local) {
    using boost::asio::ip::address;
    const auto unmapped = [](const address& a) {
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            return address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
        return a;
    };
    // The addresses a text names without a lookup.
    const auto addresses_of = [&](const std::string& host) {
        std::vector<address> out;
        if (core::iequals(host, "localhost")) {
            out = {boost::asio::ip::make_address_v4("127.0.0.1"), boost::asio::ip::address_v6::loopback()};
            return out;
        }
        boost::system::error_code ec;
        const address a = boost::asio::ip::make_address(host, ec);
        // A host name other than localhost does not parse and leaves the list empty, so its
        // service passes without a lookup.
        if (!ec) out.push_back(unmapped(a));
        return out;
    };
    for (const auto& service : services) {
        if (service.protocol != "udp") continue;
        auto target = stream::parse_upstream_address(service.proxy_pass);
        if (!target.ok()) continue;
        for (const address& to : addresses_of(target->host)) {
            // The inner loop includes the service itself, which is how forwarding to its own
            // listen address is found.
            for (const auto& other : services) {
                if (other.protocol != "udp") continue;
                auto listen = serving::parse_socket_address(other.listen);
                if (!listen.ok() || listen->port != target->port) continue;
                boost::system::error_code ec;
                const address at = unmapped(boost::asio::ip::make_address(listen->ip, ec));
                if (ec) continue;
                const bool reaches = at == to || (at.is_unspecified() && (to.is_unspecified() || is_local(to))) ||
                                     (to.is_unspecified() && is_local(at));
                if (!reaches) continue;
                const std::string where = service.proxy_pass_origin.empty() ? std::string()
                                                                            : " (" + service.proxy_pass_origin + ")";
                const std::string whose =
                    other.name == service.name ? "its own listen address" : "the listen address of stream " + other.name;
                return core::KirvoError::config(fmt::format(
                    "stream {}: udp proxy_pass {}{} forwards to {} {}: every datagram would come back round",
                    service.name, service.proxy_pass, where, whose, other.listen));
            }
        }
    }
    return {};
}

core::Status validate_port_sharing(const std::vector<router::Site>& sites) {
    struct Bind {
        IpKey ip;
        std::string site;
    };
    std::map<std::uint16_t, std::vector<Bind>> ports;
    for (const auto& site : sites) {
        for (const auto& entry : site.listen) {
            const std::string address = core::normalize_listen_addr(entry.address);
            auto parsed = serving::parse_socket_address(address);
            if (!parsed.ok()) {
                return core::KirvoError::config(fmt::format("invalid listen address {} for site {}: {}", address,
                                                            site.name, parsed.error().text()));
            }
            Bind bind{ip_key(*parsed), site.name};
            auto& binds = ports[parsed->port];
            // A site that lists one IP twice on a port, for example plain and TLS, is recorded
            // once. The same IP from another site is kept, so that the error can name both sites.
            const bool repeated = std::any_of(binds.begin(), binds.end(), [&](const Bind& b) {
                return b.ip == bind.ip && b.site == bind.site;
            });
            if (!repeated) binds.push_back(std::move(bind));
        }
    }
    for (const auto& [port, binds] : ports) {
        if (binds.size() < 2) continue;
        const auto wildcards = std::count_if(binds.begin(), binds.end(), [](const Bind& b) { return b.ip.wildcard(); });
        const bool mixed = wildcards > 0 && static_cast<std::size_t>(wildcards) < binds.size();
        if (mixed) {
            std::vector<std::string> names;
            for (const auto& b : binds) names.push_back(b.site);
            return core::KirvoError::config(fmt::format(
                "port {} cannot mix 0.0.0.0 with specific IP binds across sites: {}", port, core::join(names, ", ")));
        }
    }
    return {};
}

core::Status check_listener_ports_with_kirvo(const std::vector<serving::ListenerPlan>& plans, bool test,
                                             const config::SocketTuningConfig& settings, const ProcSources& proc) {
    std::set<std::string> tried_tcp;
    std::set<std::string> tried_udp;
    for (const auto& plan : plans) {
        // Plans are separate per TLS flag, so an address can occur twice; the set limits it to one
        // trial per transport.
        if (tried_tcp.insert(plan.address).second) {
            auto bound = serving::trial_bind_tcp(plan.address);
            if (bound.ok()) {
                ::close(*bound);
            } else {
                // A forgiven error returns success here and the loop goes on to the UDP trial and
                // the next plan; any other ends the check.
                KIRVO_TRY_VOID(maybe_skip_in_use(std::move(bound).error(), plan.address, false, test, proc));
            }
        }
        // The HTTP/3 test comes first, so a plan without it does not use up the address for a
        // later plan that needs UDP.
        if (plan.http3 && tried_udp.insert(plan.address).second) {
            auto bound = serving::bind_udp_listener(plan.address, settings.udp_listener_rcvbuf,
                                                    settings.udp_listener_sndbuf);
            if (bound.ok()) {
                ::close(*bound);
            } else {
                KIRVO_TRY_VOID(maybe_skip_in_use(std::move(bound).error(), plan.address, true, test, proc));
            }
        }
    }
    return {};
}

core::Status maybe_skip_in_use(core::KirvoError error, std::string_view address, bool udp, bool test,
                               const ProcSources& proc) {
    // Outside test mode, and for failures other than an address in use, the bind error goes back
    // unchanged.
    if (!test || !error.io_error() || error.io_error()->code != EADDRINUSE) return error;
    auto parsed = serving::parse_socket_address(address);
    if (!parsed.ok()) return error;

    const std::string net = proc.proc_dir + "/net/";
    // "0A" is the listening state in the kernel's TCP table, which keeps established connections
    // on the port out of the result. UDP sockets do not listen in that sense, so their tables are
    // read without a filter.
    const auto inodes = udp ? socket_inodes_for_port(parsed->port, net + "udp", net + "udp6", std::nullopt)
                            : socket_inodes_for_port(parsed->port, net + "tcp", net + "tcp6", "0A");
    if (inodes.empty()) return error;

    auto entries = list_dir(proc.proc_dir);
    // From here a failure to list the processes is returned in place of the bind error.
    if (!entries.ok()) return std::move(entries).error();
    for (const auto& name : *entries) {
        if (!is_pid_name(name)) continue;
        const std::string pid_dir = proc.proc_dir + "/" + name;
        if (!is_kirvo_process(pid_dir)) continue;
        if (holds_any_socket(pid_dir, inodes)) {
            logging::info("kirvo", "port already in use by kirvo; skipping check for test mode", {{"addr", address}});
            return {};
        }
    }
    return error;
}

std::set<std::uint64_t> socket_inodes_for_port(std::uint16_t port, const std::string& table_a,
                                               const std::string& table_b, std::optional<std::string_view> state) {
    std::set<std::uint64_t> inodes;
    for (const auto* path : {&table_a, &table_b}) {
        const auto text = read_small_file(*path);
        // A table that cannot be read, such as the IPv6 one where IPv6 is off, adds nothing, and
        // the other table still counts.
        if (!text || !core::is_valid_utf8(*text)) continue;
        std::string_view rest = *text;
        bool header = true;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (header) {
                header = false;
                continue;
            }
            const auto fields = core::split_unicode_ws(line);
            // Counting from 0, field 1 is the local address and port in hex, field 3 the state and
            // field 9 the inode. For "0100007F:01BB" only "01BB" is parsed, giving port 443; the
            // address is ignored, so a socket on any local address with that port matches.
            if (fields.size() < 10) continue;
            if (state && fields[3] != *state) continue;
            const auto colon = fields[1].find(':');
            if (colon == std::string_view::npos) continue;
            const auto local_port = parse_hex_u16(fields[1].substr(colon + 1));
            if (!local_port || *local_port != port) continue;
            const auto inode = core::parse_plain_u64(fields[9]);
            if (!inode) continue;
            inodes.insert(*inode);
        }
    }
    return inodes;
}

}  // namespace kirvo::lifecycle
