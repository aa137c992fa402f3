/*
 * Takes over listening sockets that were already open when this process started, as described by a
 * JSON document in an environment variable. The text is parsed strictly into binding records, and
 * descriptors listed twice are refused before any is touched. The records can be reduced to a
 * sorted layout and compared with the one the configuration asks for. The prebind functions then
 * match each configured listener or stream to its record and adopt the descriptor after checking
 * that it is the expected socket. Failures come back as errors, and no new socket is opened in
 * place of a missing one.
 */
#include "lifecycle/inherited_bindings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "lifecycle/prebind.hpp"
#include "lifecycle/unique_fd.hpp"
#include "serving/socket_options.hpp"

namespace kirvo::lifecycle {

namespace {

using Json = nlohmann::json;

constexpr const char* kEnvName = "KIRVO_INHERITED_BINDINGS";

// ---- the document reader --------------------------------------------------------------------

// Reader failures carry only the reader's message; the caller adds the common prefix.
core::KirvoError reader_error(std::string message) { return core::KirvoError::config(std::move(message)); }

// Strings and numbers are shown with their value, as in: number 3.5. Other kinds give only the
// type name, which keeps whole arrays and objects out of the messages.
std::string describe(const Json& v) {
    if (v.is_string() || v.is_number()) return fmt::format("{} {}", v.type_name(), v.dump());
    return v.type_name();
}

// A record is an object with named members or an array of all its members in order. Gives the
// member by name, or by position in the array form; nothing when the object lacks it.
class RecordView {
public:
    // The order of `members` is the wire order of the array form, so changing it changes what such
    // a document means. An array must have exactly that many elements, while an object is not
    // checked here: a missing member shows up when it is read, and an unknown one is ignored.
    static core::Result<RecordView> open(const Json& v, std::string_view record,
                                         std::vector<std::string_view> members) {
        if (v.is_object()) return RecordView(v, std::move(members));
        if (v.is_array()) {
            if (v.size() != members.size()) {
                return reader_error(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                                record, members.size()));
            }
            return RecordView(v, std::move(members));
        }
        return reader_error(fmt::format("invalid type: {}, expected struct {}", describe(v), record));
    }

    const Json* member(std::string_view name) const {
        if (value_->is_object()) {
            auto it = value_->find(name);
            return it == value_->end() ? nullptr : &*it;
        }
        // `name` must be one of the names given to open(), since a name not in the list would
        // yield an index past the end. The length check in open() makes every listed position
        // valid.
        const auto pos = std::find(members_.begin(), members_.end(), name) - members_.begin();
        return &(*value_)[static_cast<std::size_t>(pos)];
    }

    // Only absence is an error here. A member that is present but null is returned, and the typed
    // readers then refuse it as the wrong type.
    core::Result<const Json*> required(std::string_view name) const {
        const Json* v = member(name);
        if (!v) return reader_error(fmt::format("missing field `{}`", name));
        return v;
    }

private:
    RecordView(const Json& v, std::vector<std::string_view> members) : value_(&v), members_(std::move(members)) {}
    // Not owned: the JSON value must outlive the view. The names are views too, here always of
    // string literals.
    const Json* value_;
    std::vector<std::string_view> members_;
};

core::Result<std::string> string_member(const RecordView& r, std::string_view name) {
    KIRVO_TRY(const Json* v, r.required(name));
    if (!v->is_string())
        return reader_error(fmt::format("invalid type for field `{}`: {}, expected a string", name, describe(*v)));
    return v->get<std::string>();
}

core::Result<bool> bool_member(const RecordView& r, std::string_view name) {
    KIRVO_TRY(const Json* v, r.required(name));
    if (!v->is_boolean())
        return reader_error(fmt::format("invalid type for field `{}`: {}, expected a boolean", name, describe(*v)));
    return v->get<bool>();
}

// Absent or null: no descriptor. Only an integer that fits in 32 signed bits is one (3.0 and
// 4294967296 are not).
core::Result<std::optional<std::int32_t>> fd_member(const RecordView& r, std::string_view name) {
    // Uses member() rather than required() because leaving the descriptor out is allowed and means
    // the same as null.
    const Json* v = r.member(name);
    if (!v || v->is_null()) return std::optional<std::int32_t>();
    const auto refuse = [&] {
        return reader_error(
            fmt::format("invalid value for field `{}`: {}, expected a signed 32-bit integer", name, describe(*v)));
    };
    // Must come before the is_number_integer test, which is also true for unsigned values. The
    // library stores non-negative integers as unsigned and negative ones as signed, so the second
    // branch sees the negative numbers of a parsed document.
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT32_MAX)) return refuse();
        return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
    }
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        // A negative number such as -1 passes here and counts as a present descriptor. It is
        // adopt_socket that refuses it, with a message naming the address.
        if (n < INT32_MIN || n > INT32_MAX) return refuse();
        return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
    }
    return refuse();
}

core::Result<InheritedHttpBinding> read_http_binding(const Json& v) {
    KIRVO_TRY(RecordView r, RecordView::open(v, "InheritedHttpBinding", {"addr", "tls", "tcp_fd", "udp_fd"}));
    InheritedHttpBinding b;
    KIRVO_TRY(b.addr, string_member(r, "addr"));
    KIRVO_TRY(b.tls, bool_member(r, "tls"));
    KIRVO_TRY(b.tcp_fd, fd_member(r, "tcp_fd"));
    KIRVO_TRY(b.udp_fd, fd_member(r, "udp_fd"));
    return b;
}

core::Result<InheritedStreamBinding> read_stream_binding(const Json& v) {
    KIRVO_TRY(RecordView r, RecordView::open(v, "InheritedStreamBinding", {"listen", "protocol", "tcp_fd", "udp_fd"}));
    InheritedStreamBinding b;
    KIRVO_TRY(b.listen, string_member(r, "listen"));
    KIRVO_TRY(b.protocol, string_member(r, "protocol"));
    KIRVO_TRY(b.tcp_fd, fd_member(r, "tcp_fd"));
    KIRVO_TRY(b.udp_fd, fd_member(r, "udp_fd"));
    return b;
}

// Stops at the first element that `read_one` refuses and passes its error on, so a list is either
// read completely or not at all. An empty array is valid and gives an empty list.
template <class T, class ReadOne>
core::Result<std::vector<T>> list_member(const RecordView& r, std::string_view name, ReadOne read_one) {
    KIRVO_TRY(const Json* v, r.required(name));
    if (!v->is_array())
        return reader_error(fmt::format("invalid type for field `{}`: {}, expected a sequence", name, describe(*v)));
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        KIRVO_TRY(T one, read_one(item));
        out.push_back(std::move(one));
    }
    return out;
}

// Both lists are required, even when one of them is empty. The results hold copies of the strings,
// so the JSON document may be destroyed afterwards.
core::Result<InheritedBindings> read_document(const Json& doc) {
    KIRVO_TRY(RecordView r, RecordView::open(doc, "InheritedBindings", {"listeners", "streams"}));
    InheritedBindings out;
    KIRVO_TRY(out.listeners, list_member<InheritedHttpBinding>(r, "listeners", read_http_binding));
    KIRVO_TRY(out.streams, list_member<InheritedStreamBinding>(r, "streams", read_stream_binding));
    return out;
}

// Parses one JSON value, refusing a member written twice in any object (the plain reader
// would silently keep the last one).
core::Result<Json> parse_strict(std::string_view text) {
    // A stack with one set of names per object still open, so the same name may appear in
    // different objects. {"a":1,"b":{"a":2}} is accepted, while {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                    !duplicate) {
                    // Only the first repeated name is kept. The callback lets the parse go on, so
                    // a syntax error later in the text is reported instead of the duplicate.
                    duplicate = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        return true;
    };
    Json doc;
    try {
        doc = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        if (!what.empty() && what.front() == '[') {
            const auto close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        // The text is copied into a string here because `what` points into the exception, which
        // ends with this handler.
        return reader_error(std::string(what));
    }
    if (duplicate) return reader_error(fmt::format("duplicate field `{}`", *duplicate));
    return doc;
}

// One descriptor named twice would be adopted twice and closed twice.
core::Status check_descriptors_unique(const InheritedBindings& b) {
    // One set serves both lists and both transports, so a number shared by an HTTP listener and a
    // stream is caught as well.
    std::set<std::int32_t> seen;
    auto note = [&](const std::optional<std::int32_t>& fd) -> core::Status {
        if (!fd || *fd < 0) return {};  // negative numbers are no descriptors; adoption refuses them
        if (!seen.insert(*fd).second)
            return core::KirvoError::config(fmt::format("inherited descriptor {} is listed more than once", *fd));
        return {};
    };
    for (const auto& l : b.listeners) {
        KIRVO_TRY_VOID(note(l.tcp_fd));
        KIRVO_TRY_VOID(note(l.udp_fd));
    }
    for (const auto& s : b.streams) {
        KIRVO_TRY_VOID(note(s.tcp_fd));
        KIRVO_TRY_VOID(note(s.udp_fd));
    }
    return {};
}

// The value as a quoted text with escapes, for a message about bytes that are no UTF-8.
std::string quoted_escaped(std::string_view value) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative. The byte 0xFF
    // fails the printable test and comes out as \xFF.
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
                else out += fmt::format("\\x{:02X}", c);
        }
    }
    out += '"';
    return out;
}

// ---- adopting descriptors --------------------------------------------------------------------

struct SocketKind {
    // Type, protocol and the listening flag are what adopt_socket compares with the kernel's view
    // of the descriptor. The two texts serve only its messages.
    int type;
    int protocol;
    bool listening;
    std::string_view name;          // in refusals: "TCP socket"
    std::string_view nonblock_what; // "failed to set inherited ... nonblocking for"
};

constexpr SocketKind kTcpListener{SOCK_STREAM, IPPROTO_TCP, true, "TCP socket",
                                  "failed to set inherited tcp listener nonblocking for"};
// Datagram sockets have no listening state, so that check is switched off for them.
constexpr SocketKind kUdpSocket{SOCK_DGRAM, IPPROTO_UDP, false, "UDP socket",
                                "failed to set inherited udp socket nonblocking for"};

// On failure the returned value means nothing, so callers have to look at `ok` first.
int int_option(int fd, int level, int option, bool& ok) {
    int v = 0;
    socklen_t len = sizeof v;
    ok = ::getsockopt(fd, level, option, &v, &len) == 0;
    return v;
}

std::string format_sockaddr(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(sa->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
        return fmt::format("[{}]:{}", text, ntohs(sa->sin6_port));
    }
    return "an address that is not IP";
}

// Compares the binary form of the address, so different spellings of one IPv6 address are equal.
// The family must match too: a socket bound to the IPv6 wildcard does not satisfy an IPv4 address.
bool same_address(const sockaddr_storage& ss, const serving::SocketAddress& want) {
    if (want.v6) {
        if (ss.ss_family != AF_INET6) return false;
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
        in6_addr a{};
        ::inet_pton(AF_INET6, want.ip.c_str(), &a);
        return ntohs(sa->sin6_port) == want.port && std::memcmp(&a, &sa->sin6_addr, sizeof a) == 0;
    }
    if (ss.ss_family != AF_INET) return false;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    in_addr a{};
    ::inet_pton(AF_INET, want.ip.c_str(), &a);
    return ntohs(sa->sin_port) == want.port && a.s_addr == sa->sin_addr.s_addr;
}

// Takes a descriptor over only after checking that it is the socket the document says it is;
// a wrong one refuses the start instead of serving on something unexpected.
core::Result<int> adopt_socket(int fd, std::string_view address, const SocketKind& kind) {
    auto refuse = [&](std::string_view why) {
        return core::KirvoError::config(fmt::format("inherited descriptor {} for {} {}", fd, address, why));
    };
    // Standard input, output and error are never sockets handed over; -1 means none.
    if (fd < 3) return refuse("is not usable (only descriptors 3 and above can be inherited)");
    if (::fcntl(fd, F_GETFD) < 0) return refuse("is not open");
    // From here on each refusal closes the descriptor when `owned` goes out of scope. Only the
    // release() at the end hands it to the caller.
    UniqueFd owned(fd);

    bool ok = false;
    const int type = int_option(fd, SOL_SOCKET, SO_TYPE, ok);
    if (!ok || type != kind.type) return refuse(fmt::format("is not a {}", kind.name));
    // The type alone is not enough: a Unix stream socket is also SOCK_STREAM, but its protocol is
    // not TCP.
    const int protocol = int_option(fd, SOL_SOCKET, SO_PROTOCOL, ok);
    if (!ok || protocol != kind.protocol) return refuse(fmt::format("is not a {}", kind.name));
    if (kind.listening) {
        // SO_ACCEPTCONN is 1 only after listen(), so a socket that is merely bound or already
        // connected is refused.
        const int listening = int_option(fd, SOL_SOCKET, SO_ACCEPTCONN, ok);
        if (!ok || listening != 1) return refuse("is not listening");
    }

    auto want = serving::parse_socket_address(address);
    if (!want.ok()) return refuse(fmt::format("has an unusable address: {}", want.error().text()));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return refuse("has no local address");
    if (!same_address(ss, *want)) return refuse(fmt::format("is bound to {}", format_sockaddr(ss)));

    // A descriptor has to be without this flag to survive the exec that brought it here. Setting
    // it now keeps it from leaking into programs this process starts later.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int err = errno;
        return core::KirvoError::io(core::IoError::custom(
            err, fmt::format("failed to set close-on-exec on inherited descriptor {} for {}: {}", fd, address,
                             core::IoError::from_errno(err).message)));
    }
    int on = 1;
    // The mode belongs to the open socket and not to this descriptor number, so a process sharing
    // the same socket sees the change too.
    if (::ioctl(fd, FIONBIO, &on) != 0) {
        const int err = errno;
        return core::KirvoError::io(core::IoError::custom(
            err, fmt::format("{} {}: {}", kind.nonblock_what, address, core::IoError::from_errno(err).message)));
    }
    return owned.release();
}

}  // namespace

core::Result<InheritedBindings> parse_inherited_bindings(std::string_view text) {
    auto doc = parse_strict(text);
    // Syntax and structure errors are brought into one result so that both get the same prefix
    // below. A repeated descriptor is reported without that prefix, because the text itself was
    // readable.
    core::Result<InheritedBindings> read =
        doc.ok() ? read_document(*doc) : core::Result<InheritedBindings>(std::move(doc).error());
    if (!read.ok())
        return core::KirvoError::config(fmt::format("failed to parse inherited bindings: {}", read.error().text()));
    KIRVO_TRY_VOID(check_descriptors_unique(*read));
    return read;
}

core::Result<std::optional<InheritedBindings>> load_inherited_bindings_from_env() {
    const char* value = std::getenv(kEnvName);
    // An unset variable is the normal case of nothing being handed over and gives an empty
    // optional, not an error. Once the variable is set, its content must be a valid document.
    if (!value) return std::optional<InheritedBindings>();
    const std::string_view text = value;
    // Checked before parsing so that the message can show the offending bytes in escaped form.
    if (!core::is_valid_utf8(text)) {
        return core::KirvoError::config(
            fmt::format("failed to read inherited bindings env: environment variable was not valid unicode: {}",
                        quoted_escaped(text)));
    }
    KIRVO_TRY(InheritedBindings bindings, parse_inherited_bindings(text));
    return std::optional<InheritedBindings>(std::move(bindings));
}

InheritedSocketLayout build_inherited_socket_layout(const std::vector<serving::ListenerPlan>& plans,
                                                    const std::vector<config::StreamProxyConfig>& streams) {
    InheritedSocketLayout layout;
    // HTTP/1 and HTTP/2 share one TCP socket, so either of them asks for it, while HTTP/3 asks for
    // the UDP socket. The order of these fields must agree with inherited_layout_from_bindings.
    for (const auto& p : plans) layout.http.push_back({p.address, p.tls, p.http1 || p.http2, p.http3});
    for (const auto& s : streams) layout.streams.emplace_back(s.listen, s.protocol);
    // Sorted so that the order of entries in the configuration does not matter when layouts are
    // compared.
    std::sort(layout.http.begin(), layout.http.end());
    std::sort(layout.streams.begin(), layout.streams.end());
    return layout;
}

// The counterpart of build_inherited_socket_layout, with a present descriptor standing for a
// wanted transport. If the configuration has HTTP/1 and HTTP/3 on an address but the record holds
// only a TCP descriptor, the entries end in true, true and true, false and do not match. For
// streams only the address and protocol are compared, and a missing descriptor is found later in
// prebind_inherited_streams.
InheritedSocketLayout inherited_layout_from_bindings(const InheritedBindings& bindings) {
    InheritedSocketLayout layout;
    for (const auto& l : bindings.listeners)
        layout.http.push_back({l.addr, l.tls, l.tcp_fd.has_value(), l.udp_fd.has_value()});
    for (const auto& s : bindings.streams) layout.streams.emplace_back(s.listen, s.protocol);
    std::sort(layout.http.begin(), layout.http.end());
    std::sort(layout.streams.begin(), layout.streams.end());
    return layout;
}

// Equality is strict in both directions: an extra record fails just like a missing one, and so
// does a different TLS setting on the same address.
core::Status check_inherited_layout(const InheritedSocketLayout& configured, const InheritedSocketLayout& provided) {
    if (configured == provided) return {};
    return core::KirvoError::config("inherited listener set does not match the current config; perform a full restart");
}

core::Result<std::vector<serving::PreboundListener>> prebind_inherited_listeners(
    const std::vector<serving::ListenerPlan>& plans, const std::vector<router::Site>& sites,
    const std::vector<InheritedHttpBinding>& bindings) {
    std::map<std::pair<std::string, bool>, const InheritedHttpBinding*> index;
    // The key includes the TLS flag, so one address with and without TLS gives two entries. For a
    // repeated key, emplace keeps the first record. The map points into `bindings`, which must
    // stay unchanged during the call.
    for (const auto& b : bindings) index.emplace(std::make_pair(b.addr, b.tls), &b);

    std::vector<serving::PreboundListener> out;
    out.reserve(plans.size());
    for (const auto& original : plans) {
        // A copy, because the plan is moved into the result while the caller's list stays as it
        // is.
        serving::ListenerPlan plan = original;
        auto it = index.find({plan.address, plan.tls});
        if (it == index.end()) {
            return core::KirvoError::config(
                fmt::format("missing inherited listener binding for {} (tls={})", plan.address, plan.tls));
        }
        const InheritedHttpBinding& binding = *it->second;
        // Each record can be used once, so a second plan with the same key is reported as missing.
        // `binding` stays valid because it refers to the caller's vector and not to the map entry.
        index.erase(it);

        // Holds the adopted TCP socket while the UDP part may still fail, so that an early return
        // closes it. It stays empty for a plan with HTTP/3 only.
        UniqueFd tcp;
        if (plan.http1 || plan.http2) {
            if (!binding.tcp_fd)
                return core::KirvoError::config(fmt::format("missing inherited tcp listener for {}", plan.address));
            KIRVO_TRY(int fd, inherited_tcp_listener_from_fd(*binding.tcp_fd, plan.address));
            tcp.reset(fd);
        }
        std::shared_ptr<serving::Http3Listener> http3;
        if (plan.http3) {
            if (!binding.udp_fd)
                return core::KirvoError::config(fmt::format("missing inherited udp listener for {}", plan.address));
            KIRVO_TRY(int udp, inherited_udp_socket_from_fd(*binding.udp_fd, plan.address));
            http3 = start_http3_or_fall_back(plan, udp, sites);
        }
        // release() passes the TCP descriptor on to the new entry, or the empty value when the
        // plan needs no TCP socket.
        out.emplace_back(std::move(plan), tcp.release(), std::move(http3));
    }
    return out;
}

core::Result<std::vector<stream::PreboundStream>> prebind_inherited_streams(
    const std::vector<config::StreamProxyConfig>& services, const std::vector<InheritedStreamBinding>& bindings) {
    std::map<std::string, const InheritedStreamBinding*> index;
    // Unlike the HTTP index, the key is the listen address alone. The protocol comes from the
    // configured service and decides which descriptor of the record is used.
    for (const auto& b : bindings) index.emplace(b.listen, &b);

    std::vector<stream::PreboundStream> out;
    out.reserve(services.size());
    for (const auto& service : services) {
        auto it = index.find(service.listen);
        if (it == index.end())
            return core::KirvoError::config(fmt::format("missing inherited stream binding for {}", service.listen));
        const InheritedStreamBinding& binding = *it->second;
        index.erase(it);

        if (service.protocol == "udp") {
            if (!binding.udp_fd) {
                return core::KirvoError::config(
                    fmt::format("missing inherited udp stream socket for {}", service.listen));
            }
            KIRVO_TRY(int fd, inherited_udp_socket_from_fd(*binding.udp_fd, service.listen));
            // Exactly one of the two descriptor arguments is real and -1 marks the other. The
            // branch below passes them the other way round, and it handles any protocol other than
            // "udp" as TCP.
            out.emplace_back(service, -1, fd, service.proxy_protocol);
        } else {
            if (!binding.tcp_fd) {
                return core::KirvoError::config(
                    fmt::format("missing inherited tcp stream socket for {}", service.listen));
            }
            KIRVO_TRY(int fd, inherited_tcp_listener_from_fd(*binding.tcp_fd, service.listen));
            out.emplace_back(service, fd, -1, service.proxy_protocol);
        }
    }
    return out;
}

// On success the caller owns the returned descriptor, which has the same number as the one passed
// in and is now nonblocking and close-on-exec.
core::Result<int> inherited_tcp_listener_from_fd(int fd, std::string_view address) {
    return adopt_socket(fd, address, kTcpListener);
}

// Goes through the same checks as the TCP variant except for the listening state, and ownership
// passes to the caller in the same way.
core::Result<int> inherited_udp_socket_from_fd(int fd, std::string_view address) {
    return adopt_socket(fd, address, kUdpSocket);
}

}  // namespace kirvo::lifecycle
