// The reading rules against a scripted peer: php-fpm never sends another record version, and
// ending mid-answer is timing-bound with a real worker.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

// Listens on a Unix socket, answers the first connection with `reply` and closes it.
class ScriptedPeer {
public:
    ScriptedPeer(const std::string& path, std::string reply) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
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
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<Read> {
            // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
            const FastcgiTarget target{true, path};
            auto s = co_await connect_fastcgi(target, std::chrono::seconds(5));
            if (!s.ok()) co_return Read{std::move(s).error(), {}, {}};
            ResponseCollector c(DEFAULT_OUTPUT_LIMIT);
            core::Status st = co_await s->read_response(c);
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

TEST(FastcgiStream, ConnectFailuresAreIoErrors) {
    kirvo::test::TempDir dir;
    Read r = read_from(dir / "missing");
    ASSERT_FALSE(r.status.ok());
    EXPECT_TRUE(r.status.error().is(core::KirvoError::Kind::Io)) << r.status.error().display();
}

}  // namespace
}  // namespace kirvo::php_fpm
