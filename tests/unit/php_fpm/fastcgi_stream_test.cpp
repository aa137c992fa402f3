// The reading rules against a scripted peer: php-fpm never sends another record version, and
// ending mid-answer is timing-bound with a real worker.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "php_fpm/fastcgi_stream.hpp"
#include "support/temp_dir.hpp"

namespace kirvo::php_fpm {
namespace {

std::string record(std::uint8_t version, std::uint8_t type, std::string_view content, std::uint8_t padding = 0) {
    std::string out;
    out.push_back(static_cast<char>(version));
    out.push_back(static_cast<char>(type));
    out.append({0, 1});
    out.push_back(static_cast<char>(content.size() >> 8));
    out.push_back(static_cast<char>(content.size() & 0xff));
    out.push_back(static_cast<char>(padding));
    out.push_back(0);
    out.append(content);
    out.append(padding, 'p');
    return out;
}

int listen_unix(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
}

// Listens on a Unix socket, answers the first connection with `reply` and closes it.
class ScriptedPeer {
public:
    ScriptedPeer(const std::string& path, std::string reply) {
        fd_ = listen_unix(path, 1);
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            (void)!::write(c, reply.data(), reply.size());
            ::shutdown(c, SHUT_WR);
            char sink[4096];
            while (::read(c, sink, sizeof sink) > 0) {
            }
            ::close(c);
        });
    }
    ~ScriptedPeer() {
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

struct Read {
    core::Status status;
    std::string out;
    std::string err;
};

Read read_from(const std::string& path) {
    boost::asio::io_context io;
    // Kept past the event loop's run, with limits far away: a step that ended leaves nothing
    // waiting on the loop, so `run` returns as soon as the reading is done.
    std::optional<FastCgiStream> kept;
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<Read> {
            // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
            const FastcgiTarget target{true, path};
            auto s = co_await connect_fastcgi(target, std::chrono::hours(1));
            if (!s.ok()) co_return Read{std::move(s).error(), {}, {}};
            kept.emplace(std::move(*s));
            ResponseCollector c(DEFAULT_OUTPUT_LIMIT);
            core::Status st = co_await kept->read_response(c, std::chrono::hours(1));
            co_return Read{std::move(st), c.stdout_bytes(), c.stderr_bytes()};
        },
        boost::asio::use_future);
    io.run();
    return fut.get();
}

TEST(FastcgiStream, ReadsUntilEndRequestSkippingPaddingAndUnknownRecords) {
    kirvo::test::TempDir dir;
    const std::string path = dir / "s";
    ScriptedPeer peer(path, record(1, FCGI_STDOUT, "Status: 200\r\n\r\nhel", 5) + record(1, 9, "skip") +
                                record(1, FCGI_STDERR, "warn") + record(1, FCGI_STDOUT, "") +
                                record(1, FCGI_STDOUT, "lo") + record(1, FCGI_END_REQUEST, std::string(8, '\0')) +
                                record(1, FCGI_STDOUT, "after the end"));
    Read r = read_from(path);
    ASSERT_TRUE(r.status.ok()) << r.status.error().display();
    EXPECT_EQ(r.out, "Status: 200\r\n\r\nhello");
    EXPECT_EQ(r.err, "warn");
}

TEST(FastcgiStream, EndWithoutEndRequestIsAnError) {
    kirvo::test::TempDir dir;
    const std::string path = dir / "s";
    for (std::string reply : {record(1, FCGI_STDOUT, "partial"), record(1, FCGI_STDOUT, "partial").substr(0, 12)}) {
        ScriptedPeer peer(path, reply);
        Read r = read_from(path);
        ASSERT_FALSE(r.status.ok());
        EXPECT_EQ(r.status.error(), core::KirvoError::php("fastcgi response ended before END_REQUEST"));
        ::unlink(path.c_str());
    }
}

TEST(FastcgiStream, AnotherRecordVersionIsAnError) {
    kirvo::test::TempDir dir;
    const std::string path = dir / "s";
    ScriptedPeer peer(path, record(2, FCGI_STDOUT, "x") + record(1, FCGI_END_REQUEST, std::string(8, '\0')));
    Read r = read_from(path);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error(), core::KirvoError::php("unsupported fastcgi record version 2"));
}

// A peer that takes connections and neither reads nor writes.
class SilentPeer {
public:
    explicit SilentPeer(const std::string& path) : fd_(listen_unix(path, 4)) {}
    ~SilentPeer() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Runs `step` on a stream connected to `path`, and says how it ended and whether its time ran
// out.
template <class Step>
std::pair<core::Status, bool> step_on(const std::string& path, Step step) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::pair<core::Status, bool>> {
            const FastcgiTarget target{true, path};
            auto s = co_await connect_fastcgi(target, std::chrono::seconds(5));
            if (!s.ok()) co_return std::pair<core::Status, bool>{std::move(s).error(), false};
            core::Status st = co_await step(*s);
            co_return std::pair<core::Status, bool>{std::move(st), s->timed_out()};
        },
        boost::asio::use_future);
    io.run();
    return fut.get();
}

// A php-fpm that never answers, or never reads what it is sent, ends the step at its limit with
// the step's own error; a step within its limit is no timeout.
TEST(FastcgiStream, StepsEndAtTheirTimeLimits) {
    using namespace std::chrono_literals;
    kirvo::test::TempDir dir;
    const std::string path = dir / "s";
    SilentPeer peer(path);
    const std::string big(16 << 20, 'b');  // more than the socket buffers hold
    const struct {
        const char* name;
        std::function<boost::asio::awaitable<core::Status>(FastCgiStream&)> step;
        const char* error;
    } rows[] = {
        {"read",
         [](FastCgiStream& s) -> boost::asio::awaitable<core::Status> {
             ResponseCollector c(DEFAULT_OUTPUT_LIMIT);
             co_return co_await s.read_response(c, 200ms);
         },
         "php-fpm read timeout"},
        {"send",
         [&big](FastCgiStream& s) -> boost::asio::awaitable<core::Status> {
             std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(big)};
             co_return co_await s.write_all(std::move(bufs), 200ms);
         },
         "php-fpm send timeout"},
        {"send within the limit",
         [](FastCgiStream& s) -> boost::asio::awaitable<core::Status> {
             static const std::string small(100, 's');
             std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(small)};
             co_return co_await s.write_all(std::move(bufs), 200ms);
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [status, timed_out] = step_on(path, row.step);
        if (row.error == nullptr) {
            EXPECT_TRUE(status.ok()) << status.error().display();
            EXPECT_FALSE(timed_out);
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), core::KirvoError::php(row.error));
            EXPECT_TRUE(timed_out);
        }
    }
}

// Records larger than the socket takes at once go out in order whatever part of them the first
// send took: a peer that reads a little at a time, with pauses, gets every byte of every buffer.
TEST(FastcgiStream, WritesThatTheSocketTakesInPartsArriveWhole) {
    kirvo::test::TempDir dir;
    const std::string path = dir / "s";
    const int listener = listen_unix(path, 1);
    std::string got;
    std::thread reader([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char chunk[3000];
        ssize_t n;
        while ((n = ::read(c, chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
            if (got.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(c);
    });
    std::string a(100, 'a'), b(3 << 20, 'b'), c(1 << 20, 'c');
    for (std::size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<char>('0' + i / 4096 % 10);
    auto [status, timed_out] = step_on(path, [&](FastCgiStream& s) -> boost::asio::awaitable<core::Status> {
        std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(a), boost::asio::buffer(b),
                                                    boost::asio::buffer(c)};
        core::Status st = co_await s.write_all(std::move(bufs), std::chrono::seconds(30));
        (void)s.release_socket();  // closed here: the reader sees the end
        co_return st;
    });
    reader.join();
    ::close(listener);
    EXPECT_TRUE(status.ok()) << status.error().display();
    EXPECT_FALSE(timed_out);
    ASSERT_EQ(got.size(), a.size() + b.size() + c.size());
    EXPECT_TRUE(got == a + b + c);
}

// A TCP listener whose queue is full drops new connection attempts, so a connect to it waits
// until its limit.
// The first write on a new connection: where a connection taken before it was known made
// reports its failure.
boost::asio::awaitable<core::Status> first_write(FastCgiStream& s) {
    static const char byte = 'x';
    std::vector<boost::asio::const_buffer> one{boost::asio::buffer(&byte, 1)};
    co_return co_await s.write_all(std::move(one), std::chrono::seconds(5));
}

TEST(FastcgiStream, ConnectEndsAtItsTimeLimit) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    // Fill the accept queue: these connections are never taken.
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        queued.push_back(c);
    }
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<core::Status> {
            const FastcgiTarget target{false, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))};
            auto s = co_await connect_fastcgi(target, std::chrono::milliseconds(300));
            if (!s.ok()) co_return std::move(s).error();
            // A connection still being made is known made (or not) by the first write at the
            // latest, which waits for it under the connection's own time limit.
            co_return co_await first_write(*s);
        },
        boost::asio::use_future);
    io.run();
    const core::Status st = fut.get();
    for (int c : queued) ::close(c);
    ::close(lfd);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), core::KirvoError::php("php-fpm connect timeout"));
}

// A listener on the loopback address of `family` (AF_INET or AF_INET6) and its port; -1 when
// the address cannot be bound here.
std::pair<int, std::uint16_t> loopback_listener(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        len = sizeof *sa;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return {-1, 0};
    }
    const std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return {fd, port};
}

core::Status connect_to(const std::string& address) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<core::Status> {
            const FastcgiTarget target{false, address};
            auto s = co_await connect_fastcgi(target, std::chrono::seconds(5));
            if (!s.ok()) co_return std::move(s).error();
            co_return co_await first_write(*s);
        },
        boost::asio::use_future);
    io.run();
    return fut.get();
}

// Addresses written as IP literals connect straight to the address they name, in each spelling
// an operator may use; a port nothing listens on is an I/O error, as a name's would be.
TEST(FastcgiStream, LiteralAddressesConnectInEverySpelling) {
    const auto [v4, v4_port] = loopback_listener(AF_INET);
    ASSERT_GE(v4, 0);
    const auto [v6, v6_port] = loopback_listener(AF_INET6);
    std::vector<std::string> good{"127.0.0.1:" + std::to_string(v4_port), "localhost:" + std::to_string(v4_port)};
    if (v6 >= 0) {
        good.push_back("[::1]:" + std::to_string(v6_port));
        good.push_back("::1:" + std::to_string(v6_port));
    }
    for (const std::string& address : good) {
        SCOPED_TRACE(address);
        const core::Status st = connect_to(address);
        EXPECT_TRUE(st.ok()) << st.error().display();
    }
    ::close(v4);
    if (v6 >= 0) ::close(v6);
    const core::Status refused = connect_to("127.0.0.1:" + std::to_string(v4_port));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(core::KirvoError::Kind::Io)) << refused.error().display();
}

TEST(FastcgiStream, ConnectFailuresAreIoErrors) {
    kirvo::test::TempDir dir;
    Read r = read_from(dir / "missing");
    ASSERT_FALSE(r.status.ok());
    EXPECT_TRUE(r.status.error().is(core::KirvoError::Kind::Io)) << r.status.error().display();
}

// Steps of several streams wait on one event loop at once: the one past its limit ends with a
// timeout, the others go on, whether their answer came before it ended or after.
TEST(FastcgiStream, OneStepPastItsLimitLeavesTheOthersWaiting) {
    using namespace std::chrono_literals;
    boost::asio::io_context io;
    int ends[3][2];
    std::vector<FastCgiStream> streams;
    streams.reserve(3);
    for (auto& e : ends) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, e), 0);
        streams.emplace_back(boost::asio::generic::stream_protocol::socket(
            io, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), e[0]));
    }
    const auto answer = [&](int i) { ASSERT_EQ(::write(ends[i][1], "x", 1), 1); };
    std::optional<core::Status> results[3];
    const auto wait = [&](int i, std::chrono::steady_clock::duration limit) -> boost::asio::awaitable<void> {
        results[i] = co_await streams[i].await_answer(std::chrono::steady_clock::now() + limit);
        // The short step's end lets the last stream's answer come: it must still be waiting.
        if (i == 0) answer(2);
    };
    boost::asio::co_spawn(io, wait(0, 100ms), boost::asio::detached);
    boost::asio::co_spawn(io, wait(1, 1h), boost::asio::detached);
    boost::asio::co_spawn(io, wait(2, 1h), boost::asio::detached);
    // Runs once all three wait: the middle one's answer comes while the others still wait.
    boost::asio::post(io, [&] { answer(1); });
    io.run();
    ASSERT_TRUE(results[0] && results[1] && results[2]);
    ASSERT_FALSE(results[0]->ok());
    EXPECT_EQ(results[0]->error(), core::KirvoError::php("php-fpm read timeout"));
    EXPECT_TRUE(streams[0].timed_out());
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i]->ok()) << results[i]->error().display();
        EXPECT_FALSE(streams[i].timed_out());
    }
    for (auto& e : ends) ::close(e[1]);
}

}  // namespace
}  // namespace kirvo::php_fpm
