// Sockets handed over by a launcher: the document, the layout check and adopting descriptors.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "harness.hpp"
#include "lifecycle/inherited_bindings.hpp"
#include "logging/capture.hpp"
#include "test_sockets.hpp"

namespace kirvo::lifecycle {
namespace {

using namespace kirvo::lifecycle::testing;

// ---- the document ----

TEST(ParseInheritedBindings, ReadsBothRecordForms) {
    struct Case {
        std::string text;
        InheritedBindings want;
    };
    // A record may be an object or an array. Objects take their fields in any order and skip
    // unknown ones; arrays go by position, as addr, tls, tcp_fd, udp_fd for a listener. A
    // descriptor that is null and one that is left out both end up without a value, while -1 is
    // kept as a number. 2147483647 is the largest value a descriptor field can hold.
    const std::vector<Case> cases = {
        {R"({"listeners":[],"streams":[]})", {}},
        {" \n{\"streams\":[],\"listeners\":[],\"other\":{\"x\":1}}\t\n", {}},
        {R"({"listeners":[{"addr":"0.0.0.0:443","tls":true,"tcp_fd":3,"udp_fd":null},
                          {"addr":"[::]:80","tls":false,"tcp_fd":-1,"note":"x"}],
             "streams":[{"listen":"0.0.0.0:53","protocol":"udp","udp_fd":2147483647}]})",
         {{{"0.0.0.0:443", true, 3, std::nullopt}, {"[::]:80", false, -1, std::nullopt}},
          {{"0.0.0.0:53", "udp", std::nullopt, 2147483647}}}},
        {R"([[["0.0.0.0:80",false,5,null]],[["0.0.0.0:22","tcp",null,6]]])",
         {{{"0.0.0.0:80", false, 5, std::nullopt}}, {{"0.0.0.0:22", "tcp", std::nullopt, 6}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_inherited_bindings(c.text);
        ASSERT_TRUE(r.ok()) << r.error().display();
        // The sizes have to agree before the loop indexes both lists; a mere expectation would let
        // it read past the end of a shorter result.
        ASSERT_EQ(r->listeners.size(), c.want.listeners.size());
        for (std::size_t i = 0; i < c.want.listeners.size(); ++i) {
            const auto& got = r->listeners[i];
            const auto& want = c.want.listeners[i];
            EXPECT_EQ(got.addr, want.addr);
            EXPECT_EQ(got.tls, want.tls);
            EXPECT_EQ(got.tcp_fd, want.tcp_fd);
            EXPECT_EQ(got.udp_fd, want.udp_fd);
        }
        ASSERT_EQ(r->streams.size(), c.want.streams.size());
        for (std::size_t i = 0; i < c.want.streams.size(); ++i) {
            const auto& got = r->streams[i];
            const auto& want = c.want.streams[i];
            EXPECT_EQ(got.listen, want.listen);
            EXPECT_EQ(got.protocol, want.protocol);
            EXPECT_EQ(got.tcp_fd, want.tcp_fd);
            EXPECT_EQ(got.udp_fd, want.udp_fd);
        }
    }
}

TEST(ParseInheritedBindings, RefusalsNameWhatIsWrong) {
    struct Case {
        std::string text;
        std::string error;   // the whole text, or with `partial` a part of it
        bool partial = false;
    };
    // Put before the errors of reading the text. The last two cases go without it: their documents
    // parse, and the refusal comes from comparing the descriptors afterwards.
    const std::string p = "failed to parse inherited bindings: ";
    // Columns count from 1: in the second case the document takes 29 characters, the blank is the
    // 30th and the stray x the 31st. Descriptors have to be written as integers within 32 bits, so
    // 3.0 is refused despite its whole value, as are 4294967296, which would become 0 if cut to 32
    // bits, and -2147483649, one below the smallest value. A descriptor is unique across listeners
    // and streams, and also between the two fields of one entry.
    const std::vector<Case> cases = {
        {"", p + "parse error at line 1, column 1", true},
        {R"({"listeners":[],"streams":[]} x)", p + "parse error at line 1, column 31", true},
        {R"({"listeners":[)", p + "parse error", true},
        {R"({"listeners":[]})", p + "missing field `streams`"},
        {R"({"streams":[]})", p + "missing field `listeners`"},
        {R"({"listeners":[{"tls":true}],"streams":[]})", p + "missing field `addr`"},
        {R"({"listeners":[],"streams":[{"listen":"x"}]})", p + "missing field `protocol`"},
        {R"({"listeners":[{"addr":"a","tls":true,"tls":false}],"streams":[]})", p + "duplicate field `tls`"},
        {R"({"listeners":[],"streams":[],"listeners":[]})", p + "duplicate field `listeners`"},
        {R"("x")", p + "invalid type: string \"x\", expected struct InheritedBindings"},
        {R"([[]])", p + "invalid length 1, expected struct InheritedBindings with 2 elements"},
        {R"([[],[],[]])", p + "invalid length 3, expected struct InheritedBindings with 2 elements"},
        {R"({"listeners":[["a",true,3]],"streams":[]})",
         p + "invalid length 3, expected struct InheritedHttpBinding with 4 elements"},
        {R"({"listeners":[],"streams":[["a","tcp"]]})",
         p + "invalid length 2, expected struct InheritedStreamBinding with 4 elements"},
        {R"({"listeners":[5],"streams":[]})", p + "invalid type: number 5, expected struct InheritedHttpBinding"},
        {R"({"listeners":[],"streams":[null]})", p + "invalid type: null, expected struct InheritedStreamBinding"},
        {R"({"listeners":{},"streams":[]})", p + "invalid type for field `listeners`: object, expected a sequence"},
        {R"({"listeners":[{"addr":"a","tls":"yes"}],"streams":[]})",
         p + "invalid type for field `tls`: string \"yes\", expected a boolean"},
        {R"({"listeners":[{"addr":1,"tls":true}],"streams":[]})",
         p + "invalid type for field `addr`: number 1, expected a string"},
        {R"({"listeners":[{"addr":"a","tls":true,"tcp_fd":3.0}],"streams":[]})",
         p + "invalid value for field `tcp_fd`: number 3.0, expected a signed 32-bit integer"},
        {R"({"listeners":[{"addr":"a","tls":true,"udp_fd":4294967296}],"streams":[]})",
         p + "invalid value for field `udp_fd`: number 4294967296, expected a signed 32-bit integer"},
        {R"({"listeners":[],"streams":[{"listen":"a","protocol":"tcp","tcp_fd":-2147483649}]})",
         p + "invalid value for field `tcp_fd`: number -2147483649, expected a signed 32-bit integer"},
        {R"({"listeners":[],"streams":[{"listen":"a","protocol":"tcp","tcp_fd":"3"}]})",
         p + "invalid value for field `tcp_fd`: string \"3\", expected a signed 32-bit integer"},
        // One descriptor may stand for one socket only.
        {R"({"listeners":[{"addr":"a","tls":true,"tcp_fd":7}],"streams":[{"listen":"b","protocol":"udp","udp_fd":7}]})",
         "inherited descriptor 7 is listed more than once"},
        {R"({"listeners":[{"addr":"a","tls":true,"tcp_fd":8,"udp_fd":8}],"streams":[]})",
         "inherited descriptor 8 is listed more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_inherited_bindings(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
        if (c.partial) {
            // A search with rfind from position 0 can match only at the very start, so a partial
            // case fixes the beginning of the text and leaves the parser's further wording open.
            EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(ParseInheritedBindings, NegativeNumbersAreNoDescriptorsToDeduplicate) {
    // Both entries carry -1 as tcp_fd. If negative numbers took part in the duplicate check, this
    // document would be refused although its real descriptors, 5 and 6, differ.
    auto r = parse_inherited_bindings(
        R"({"listeners":[],"streams":[{"listen":"a","protocol":"udp","tcp_fd":-1,"udp_fd":5},
                                       {"listen":"b","protocol":"udp","tcp_fd":-1,"udp_fd":6}]})");
    EXPECT_TRUE(r.ok()) << r.error().display();
}

// Sets or removes the variable for one scope.
class EnvScope {
public:
    explicit EnvScope(const std::optional<std::string>& value) {
        // The old value is copied into a string before the change, because the pointer from getenv
        // may not outlive a setenv or unsetenv of the same name.
        if (const char* old = std::getenv(kName)) old_ = old;
        if (value) ::setenv(kName, value->c_str(), 1);
        else ::unsetenv(kName);
    }
    // The environment belongs to the whole process, so a value left behind would reach later tests
    // and the children they start.
    ~EnvScope() {
        if (old_) ::setenv(kName, old_->c_str(), 1);
        else ::unsetenv(kName);
    }

private:
    static constexpr const char* kName = "KIRVO_INHERITED_BINDINGS";
    // Has no value when the variable was not set before. The destructor then removes the variable
    // instead of leaving an empty one, a difference that the loader notices.
    std::optional<std::string> old_;
};

TEST(LoadInheritedBindingsFromEnv, Table) {
    struct Case {
        std::optional<std::string> value;
        std::string outcome;  // "none", "some", or the error text's beginning
    };
    // An unset variable is a success without bindings, but an empty one is a parse error. The last
    // value holds the byte 0xFF, which can never occur in UTF-8; the error quotes the value with
    // quotes, newline and that byte escaped, so the message itself stays printable.
    const std::vector<Case> cases = {
        {std::nullopt, "none"},
        {R"({"listeners":[{"addr":"0.0.0.0:80","tls":false,"tcp_fd":3}],"streams":[]})", "some"},
        {"", "failed to parse inherited bindings: parse error"},
        {"{\"listeners\":[],\"streams\":[]}\xff\"\n",
         "failed to read inherited bindings env: environment variable was not valid unicode: "
         "\"{\\\"listeners\\\":[],\\\"streams\\\":[]}\\xFF\\\"\\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Lives until the end of the iteration, so the variable is in place for the load and
        // restored before the next case.
        EnvScope env(c.value);
        auto r = load_inherited_bindings_from_env();
        if (c.outcome == "none" || c.outcome == "some") {
            ASSERT_TRUE(r.ok()) << r.error().display();
            // The result has two layers: ok() says that loading did not fail, has_value() that
            // there was something to load.
            EXPECT_EQ(r->has_value(), c.outcome == "some");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
            EXPECT_EQ(r.error().text().rfind(c.outcome, 0), 0u) << r.error().text();
        }
    }
}

// ---- the layout check ----

serving::ListenerPlan inherited_plan(std::string address, bool tls, bool h1, bool h2 = false, bool h3 = false) {
    serving::ListenerPlan p;
    p.address = std::move(address);
    p.tls = tls;
    p.http1 = h1;
    p.http2 = h2;
    p.http3 = h3;
    // Tuning is present only together with HTTP/3. The test of the HTTP/3 fallback expects both to
    // be gone from the plan afterwards.
    if (h3) p.http3_tuning = config::Http3Tuning{};
    p.sites = {"s"};
    return p;
}

config::StreamProxyConfig service(std::string listen, std::string protocol, bool proxy = false) {
    config::StreamProxyConfig s;
    s.name = "svc";
    s.listen = std::move(listen);
    s.protocol = std::move(protocol);
    s.proxy_protocol = proxy;
    return s;
}

TEST(InheritedLayout, MustEqualTheConfiguredSockets) {
    // The first plan needs a TCP and a UDP socket because of HTTP/3, the second only a TCP one.
    // The presence of these descriptors is part of the layout that has to match.
    const std::vector<serving::ListenerPlan> plans = {inherited_plan("0.0.0.0:443", true, true, true, true),
                                                      inherited_plan("0.0.0.0:80", false, true)};
    const std::vector<config::StreamProxyConfig> streams = {service("0.0.0.0:53", "udp"),
                                                            service("0.0.0.0:5432", "tcp")};
    const auto configured = build_inherited_socket_layout(plans, streams);

    // The descriptor numbers are made up and no socket stands behind them; this test only parses
    // and compares. The entries are in the opposite order to the plans above, which must make no
    // difference.
    const std::string full_listeners =
        R"([{"addr":"0.0.0.0:80","tls":false,"tcp_fd":5},{"addr":"0.0.0.0:443","tls":true,"tcp_fd":3,"udp_fd":4}])";
    const std::string full_streams =
        R"([{"listen":"0.0.0.0:5432","protocol":"tcp","tcp_fd":7},{"listen":"0.0.0.0:53","protocol":"udp","udp_fd":6}])";
    struct Case {
        std::string name;
        std::string listeners;
        std::string streams;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"every socket, in another order", full_listeners, full_streams, true},
        {"-1 counts as a descriptor here",
         R"([{"addr":"0.0.0.0:443","tls":true,"tcp_fd":-1,"udp_fd":-1},{"addr":"0.0.0.0:80","tls":false,"tcp_fd":-1}])",
         full_streams, true},
        {"no UDP socket for the HTTP/3 listener",
         R"([{"addr":"0.0.0.0:443","tls":true,"tcp_fd":3},{"addr":"0.0.0.0:80","tls":false,"tcp_fd":5}])",
         full_streams, false},
        {"a UDP socket for a listener without HTTP/3",
         R"([{"addr":"0.0.0.0:443","tls":true,"tcp_fd":3,"udp_fd":4},{"addr":"0.0.0.0:80","tls":false,"tcp_fd":5,"udp_fd":9}])",
         full_streams, false},
        {"the address written differently",
         R"([{"addr":"443","tls":true,"tcp_fd":3,"udp_fd":4},{"addr":"0.0.0.0:80","tls":false,"tcp_fd":5}])",
         full_streams, false},
        {"the TLS flag differs",
         R"([{"addr":"0.0.0.0:443","tls":false,"tcp_fd":3,"udp_fd":4},{"addr":"0.0.0.0:80","tls":false,"tcp_fd":5}])",
         full_streams, false},
        {"a listener too many",
         R"([{"addr":"0.0.0.0:443","tls":true,"tcp_fd":3,"udp_fd":4},{"addr":"0.0.0.0:80","tls":false,"tcp_fd":5},
             {"addr":"0.0.0.0:81","tls":false,"tcp_fd":8}])",
         full_streams, false},
        {"a stream's protocol differs in case", full_listeners,
         R"([{"listen":"0.0.0.0:5432","protocol":"tcp","tcp_fd":7},{"listen":"0.0.0.0:53","protocol":"UDP","udp_fd":6}])",
         false},
        {"a stream is missing", full_listeners, R"([{"listen":"0.0.0.0:5432","protocol":"tcp","tcp_fd":7}])", false},
        {"the descriptors of streams are not looked at", full_listeners,
         R"([{"listen":"0.0.0.0:5432","protocol":"tcp"},{"listen":"0.0.0.0:53","protocol":"udp","tcp_fd":6}])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Doubled braces stand for single ones in the format text. The document has to parse in
        // each case, so that a refusal can come only from the layout check.
        auto doc = parse_inherited_bindings(fmt::format(R"({{"listeners":{},"streams":{}}})", c.listeners, c.streams));
        ASSERT_TRUE(doc.ok()) << doc.error().display();
        auto r = check_inherited_layout(configured, inherited_layout_from_bindings(*doc));
        if (c.matches) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
            // Every mismatch gives this same text, whichever part of the layout differs.
            EXPECT_EQ(r.error().text(),
                      "inherited listener set does not match the current config; perform a full restart");
        }
    }
}

// ---- adopting descriptors ----

OwnedFd tcp_socket(bool cloexec = true) {
    return OwnedFd(::socket(AF_INET, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0));
}

bool bind_loopback(int fd, std::uint16_t port = 0) {
    // Port 0 lets the kernel pick a free port, which keeps tests running side by side apart. The
    // callers read the chosen port back with local_port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// A TCP listener on loopback, not close-on-exec and blocking, as a launcher would hand it over.
OwnedFd handed_listener() {
    OwnedFd s = tcp_socket(false);
    if (!bind_loopback(s.fd) || ::listen(s.fd, 8) != 0) return OwnedFd();
    return s;
}

OwnedFd handed_udp() {
    // Opened without close-on-exec and non-blocking, like the listener above, so that a test can
    // see adoption turn both on.
    OwnedFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!bind_loopback(s.fd)) return OwnedFd();
    return s;
}

// The bare number passes to the function under test without an owner. The address is what the
// launcher claims, which need not be where the socket is bound.
struct Handed {
    int fd;
    std::string address;
};

TEST(AdoptInheritedDescriptor, CorrectSocketsBecomeNonBlockingAndCloseOnExec) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        OwnedFd s = tcp ? handed_listener() : handed_udp();
        ASSERT_GE(s.fd, 0);
        // Taken from the socket itself, so that claim and reality agree.
        const std::string addr = loopback(local_port(s.fd));
        auto r = tcp ? inherited_tcp_listener_from_fd(s.fd, addr) : inherited_udp_socket_from_fd(s.fd, addr);
        ASSERT_TRUE(r.ok()) << r.error().display();
        // The same number comes back, not a duplicate. The test's wrapper still owns it here and
        // closes it at the end of the iteration.
        EXPECT_EQ(*r, s.fd);
        EXPECT_TRUE(::fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    }
}

TEST(AdoptInheritedDescriptor, AnythingElseIsRefusedNamingTheDescriptor) {
    struct Case {
        std::string name;
        std::function<Handed()> make;  // a descriptor the test no longer owns
        bool tcp;
        // Left empty when the expected text contains a port that is known only once the socket
        // exists; the loop then puts it together.
        std::string why;  // the refusal after "inherited descriptor {fd} for {address} "
        // Skips the check that the number was closed. It is set for numbers below 3, which are
        // refused without being closed, and for the number that was not open to begin with.
        bool stays_open = false;
    };
    // Takes the number out of its wrapper, whose destructor would otherwise close the socket
    // before the function under test sees it.
    auto release = [](OwnedFd s) {
        const int fd = s.fd;
        s.fd = -1;
        return fd;
    };
    const std::vector<Case> cases = {
        {"a pipe", [&] {
             // The write end is closed at once, so only the read end is left to hand over. A pipe
             // is no socket at all, and the refusal is the same as for a socket of the wrong type.
             int p[2];
             (void)::pipe2(p, O_CLOEXEC);
             ::close(p[1]);
             return Handed{p[0], "127.0.0.1:80"};
         },
         true, "is not a TCP socket"},
        {"a UDP socket as a TCP listener", [&] {
             OwnedFd s = handed_udp();
             const auto addr = loopback(local_port(s.fd));
             return Handed{release(std::move(s)), addr};
         },
         true, "is not a TCP socket"},
        {"a TCP listener as a UDP socket", [&] {
             OwnedFd s = handed_listener();
             const auto addr = loopback(local_port(s.fd));
             return Handed{release(std::move(s)), addr};
         },
         false, "is not a UDP socket"},
        {"a bound TCP socket that does not listen", [&] {
             OwnedFd s = tcp_socket();
             // Bound, so that it has a real address to claim, but without a call to listen: the
             // type is right and only the listening state is left to refuse.
             bind_loopback(s.fd);
             const auto addr = loopback(local_port(s.fd));
             return Handed{release(std::move(s)), addr};
         },
         true, "is not listening"},
        {"a Unix stream listener", [&] {
             // SOCK_STREAM alone is not enough, the address family counts too. This socket is
             // neither bound nor listening, yet the refusal is about its type, so the type is
             // checked before the other two.
             OwnedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             return Handed{release(std::move(s)), "127.0.0.1:80"};
         },
         true, "is not a TCP socket"},
        {"a listener on another port", [&] {
             OwnedFd s = handed_listener();
             return Handed{release(std::move(s)), "127.0.0.1:1"};
         },
         true, ""},
        {"a UDP socket on another address", [&] {
             OwnedFd s = handed_udp();
             // Keeps the real port and changes only the host, so the refusal shows that more than
             // the port is compared.
             const auto addr = "[::1]:" + std::to_string(local_port(s.fd));
             return Handed{release(std::move(s)), addr};
         },
         false, ""},
        {"an address that does not parse", [&] {
             OwnedFd s = handed_listener();
             // Host names are not resolved; the address has to be a literal one.
             return Handed{release(std::move(s)), "localhost:80"};
         },
         true, "has an unusable address: invalid socket address syntax"},
        {"standard input", [] { return Handed{0, "127.0.0.1:80"}; }, true,
         "is not usable (only descriptors 3 and above can be inherited)", true},
        {"standard error", [] { return Handed{2, "127.0.0.1:80"}; }, false,
         "is not usable (only descriptors 3 and above can be inherited)", true},
        {"-1", [] { return Handed{-1, "127.0.0.1:80"}; }, true,
         "is not usable (only descriptors 3 and above can be inherited)", true},
        {"a closed number", [&] {
             OwnedFd s = tcp_socket();
             // The number is copied before the wrapper closes it. Nothing may open a descriptor
             // between here and the call under test, since the kernel gives out the lowest free
             // number and could reuse this one.
             return Handed{s.fd, "127.0.0.1:80"};  // closed when `s` goes
         },
         true, "is not open", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handed h = c.make();
        std::string bound_to;
        // Has to be read before the call, because a refusal closes the socket and its port could
        // not be asked for any more.
        if (c.why.empty()) {
            // The refusal names the address the socket really has.
            bound_to = fmt::format("is bound to 127.0.0.1:{}", local_port(h.fd));
        }
        auto r = c.tcp ? inherited_tcp_listener_from_fd(h.fd, h.address) : inherited_udp_socket_from_fd(h.fd, h.address);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
        EXPECT_EQ(r.error().text(),
                  fmt::format("inherited descriptor {} for {} {}", h.fd, h.address, c.why.empty() ? bound_to : c.why));
        // Standard input, output and error belong to the running process, so even a refusal must
        // leave them open.
        if (h.fd >= 0 && h.fd < 3) {
            EXPECT_TRUE(fd_is_open(h.fd));
        } else if (!c.stays_open) {
            EXPECT_FALSE(fd_is_open(h.fd));  // refused sockets are closed, never leaked
        }
    }
}

// ---- records from inherited descriptors ----

std::vector<logging::CapturedEvent> significant(const logging::EventCapture& cap) {
    // Leaves out records below Info, so that added debug output does not upset the exact count of
    // events.
    std::vector<logging::CapturedEvent> out;
    for (auto& e : cap.events())
        if (e.level >= logging::Level::Info) out.push_back(e);
    return out;
}

TEST(PrebindInheritedListeners, TakesTheHandedSocketsAndDropsHttp3) {
    OwnedFd plain = handed_listener();
    OwnedFd secure = handed_listener();
    OwnedFd quic(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The UDP socket takes the same port number as the TLS listener, as HTTP/3 beside HTTPS needs.
    // TCP and UDP ports are separate, so the two do not collide.
    ASSERT_TRUE(bind_loopback(quic.fd, local_port(secure.fd)));
    const std::string plain_addr = loopback(local_port(plain.fd));
    const std::string secure_addr = loopback(local_port(secure.fd));

    InheritedBindings doc;
    // Listed in the opposite order to the plans. The results below follow the plans, which shows
    // that bindings are found by what they describe and not by position.
    doc.listeners = {{secure_addr, true, secure.fd, quic.fd}, {plain_addr, false, plain.fd, std::nullopt}};
    const std::vector<serving::ListenerPlan> plans = {inherited_plan(plain_addr, false, true),
                                                      inherited_plan(secure_addr, true, true, true, true)};
    logging::EventCapture cap;
    auto r = prebind_inherited_listeners(plans, {}, doc.listeners);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The records own the descriptors now.
    const int quic_fd = quic.fd;
    // Without this the wrappers and the records would both close the same numbers, and the second
    // close could hit an unrelated descriptor opened meanwhile.
    plain.fd = secure.fd = quic.fd = -1;

    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].plan, plans[0]);
    EXPECT_EQ(loopback(local_port((*r)[0].tcp_fd)), plain_addr);
    const auto& h3 = (*r)[1];
    EXPECT_EQ(loopback(local_port(h3.tcp_fd)), secure_addr);
    // A failed HTTP/3 start does not fail the listener: the TCP socket stays in use, the plan
    // loses HTTP/3 with its tuning, and the UDP socket is closed.
    EXPECT_FALSE(h3.plan.http3);
    EXPECT_FALSE(h3.plan.http3_tuning.has_value());
    EXPECT_EQ(h3.http3_listener, nullptr);
    EXPECT_FALSE(fd_is_open(quic_fd));

    const auto events = significant(cap);
    // The fallback is reported once, as an error, although the call as a whole succeeds.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Error);
    EXPECT_EQ(events[0].message, "failed to initialize HTTP/3; continuing with HTTP/1.1 and HTTP/2 only");
    EXPECT_EQ(*events[0].field("addr"), secure_addr);
}

TEST(PrebindInheritedListeners, FailuresCloseWhatWasTaken) {
    struct Case {
        std::string name;
        bool second_tls;
        bool second_h3;
        bool give_tcp;
        std::string error;  // {} is the second plan's address
    };
    // The first case fails in the lookup, which goes by address and TLS flag: the plan wants TLS
    // and the binding is plain. The second finds its binding, but without a TCP descriptor. The
    // third has its TCP socket and fails on the UDP one.
    const std::vector<Case> cases = {
        {"no binding for the plan", true, false, true, "missing inherited listener binding for {} (tls=true)"},
        {"no TCP descriptor", false, false, false, "missing inherited tcp listener for {}"},
        {"no UDP descriptor for HTTP/3", true, true, true, "missing inherited udp listener for {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedFd first = handed_listener();
        OwnedFd second = handed_listener();
        const std::string first_addr = loopback(local_port(first.fd));
        const std::string second_addr = loopback(local_port(second.fd));
        std::vector<InheritedHttpBinding> bindings = {{first_addr, false, first.fd, std::nullopt}};
        // The binding of the second plan is always plain: a TLS plan finds none.
        bindings.push_back({second_addr, false, c.give_tcp ? std::optional<int>(second.fd) : std::nullopt,
                            std::nullopt});
        // Lets the lookup of the HTTP/3 plan succeed, so that this case gets as far as the missing
        // UDP descriptor.
        if (c.second_h3) bindings.back().tls = true;
        const std::vector<serving::ListenerPlan> plans = {
            inherited_plan(first_addr, false, true), inherited_plan(second_addr, c.second_tls, true, false, c.second_h3)};
        const int first_fd = first.fd;
        const int second_fd = second.fd;
        // Given up before the call, since the function takes over the descriptors it uses even
        // when it fails later. The second one stays with the test, because only the HTTP/3 case
        // gets to take it.
        first.fd = -1;
        auto r = prebind_inherited_listeners(plans, {}, bindings);
        ASSERT_FALSE(r.ok());
        // The format text comes from the table at run time, so fmt needs to be told not to check
        // it while compiling.
        EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.error), second_addr));
        EXPECT_FALSE(fd_is_open(first_fd));  // the record built before is released
        if (c.second_h3) {
            EXPECT_FALSE(fd_is_open(second_fd));  // taken, then closed with the failure
            // The number is already closed; the wrapper must not close it again, as it may belong
            // to something else by then.
            second.fd = -1;
        }
    }
}

TEST(PrebindInheritedStreams, ByTheServicesOwnProtocol) {
    OwnedFd udp = handed_udp();
    OwnedFd tcp = handed_listener();
    const std::string udp_addr = loopback(local_port(udp.fd));
    const std::string tcp_addr = loopback(local_port(tcp.fd));
    const std::vector<config::StreamProxyConfig> services = {service(tcp_addr, "tcp", true),
                                                             service(udp_addr, "udp")};
    // The binding's protocol text is not consulted here (the layout check compares it).
    const std::vector<InheritedStreamBinding> bindings = {{udp_addr, "UDP", std::nullopt, udp.fd},
                                                          {tcp_addr, "tcp", tcp.fd, std::nullopt}};
    auto r = prebind_inherited_streams(services, bindings);
    ASSERT_TRUE(r.ok()) << r.error().display();
    udp.fd = tcp.fd = -1;
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].config, services[0]);
    // A stream has one socket, chosen by the service's protocol; the descriptor of the other kind
    // stays at -1.
    EXPECT_EQ((*r)[0].udp_fd, -1);
    EXPECT_EQ(loopback(local_port((*r)[0].tcp_fd)), tcp_addr);
    // The flag comes from the service's configuration, as a binding has no such field.
    EXPECT_TRUE((*r)[0].proxy_protocol);
    EXPECT_EQ((*r)[1].tcp_fd, -1);
    EXPECT_EQ(loopback(local_port((*r)[1].udp_fd)), udp_addr);
    EXPECT_FALSE((*r)[1].proxy_protocol);
}

TEST(PrebindInheritedStreams, FailuresCloseWhatWasTaken) {
    struct Case {
        std::string name;
        std::string protocol;
        bool binding;
        bool give_tcp;
        bool give_udp;
        std::string error;
    };
    // The descriptor that the protocol does not need is offered in the second and third cases, and
    // must not be taken in place of the missing one. In the last case the number is there but
    // belongs to a TCP listener, so adoption itself refuses it.
    const std::vector<Case> cases = {
        {"no binding", "tcp", false, true, true, "missing inherited stream binding for {}"},
        {"no TCP descriptor", "tcp", true, false, true, "missing inherited tcp stream socket for {}"},
        {"no UDP descriptor", "udp", true, true, false, "missing inherited udp stream socket for {}"},
        {"a listener where a UDP socket is needed", "udp", true, false, true,
         "inherited descriptor {fd} for {} is not a UDP socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedFd first = handed_listener();
        OwnedFd second = handed_listener();
        const std::string first_addr = loopback(local_port(first.fd));
        const std::string second_addr = loopback(local_port(second.fd));
        std::vector<InheritedStreamBinding> bindings = {{first_addr, "tcp", first.fd, std::nullopt}};
        if (c.binding) {
            // Both fields refer to the same socket. That is possible here because the bindings are
            // built directly, past the duplicate check of the parser.
            bindings.push_back({second_addr, c.protocol, c.give_tcp ? std::optional<int>(second.fd) : std::nullopt,
                                c.give_udp ? std::optional<int>(second.fd) : std::nullopt});
        }
        const int first_fd = first.fd;
        first.fd = -1;
        auto r = prebind_inherited_streams({service(first_addr, "tcp"), service(second_addr, c.protocol)}, bindings);
        ASSERT_FALSE(r.ok());
        // The table's \"{}\" takes the address and \"{fd}\" the named argument, which the first
        // three texts leave unused. The number is still in the wrapper, even where the call has
        // closed the socket.
        EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.error), second_addr, fmt::arg("fd", second.fd)));
        // The first service had already got its socket when the second failed, so the failure has
        // to release that one as well.
        EXPECT_FALSE(fd_is_open(first_fd));
        // Whether the second socket was taken depends on the case, so the test asks. If it is
        // closed, the wrapper is emptied to avoid a second close; otherwise the wrapper closes it
        // as usual.
        if (!fd_is_open(second.fd)) second.fd = -1;
    }
}

}  // namespace
}  // namespace kirvo::lifecycle
