// The upgrade road towards a python3 WebSocket backend: the 101 comes back with a hand-off,
// the tunnel passes bytes sent right behind the request and half-closes, and a hand-off that
// fails or never comes is reported.

#include "proxy_test_support.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <poll.h>

#include "logging/capture.hpp"

namespace kirvo::proxy::test {
namespace {

// One end of a socket pair as the client's connection after its 101.
class LocalByteStream final : public core::ByteStream {
public:
    explicit LocalByteStream(asio::local::stream_protocol::socket s) : s_(std::move(s)) {}
    // End of stream is returned as a successful read of 0 bytes, so the reader can tell a
    // half-close from a failure, which comes back as an errno error.
    asio::awaitable<core::Result<std::size_t>> read_some(std::span<char> buf) override {
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), core::use_nothrow);
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return core::KirvoError::io_errno(ec.value());
        co_return n;
    }
    asio::awaitable<core::Status> write_all(std::span<const char> buf) override {
        // async_write goes on until the whole buffer is sent or an error occurs, so the count adds
        // nothing to ec.
        auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), core::use_nothrow);
        (void)n;
        if (ec) co_return core::KirvoError::io_errno(ec.value());
        co_return core::Status{};
    }
    // Only the sending side is shut; reads can go on. An error from the shutdown is dropped and
    // the status is still a success.
    asio::awaitable<core::Status> shutdown_write() override {
        boost::system::error_code ec;
        s_.shutdown(asio::socket_base::shutdown_send, ec);
        co_return core::Status{};
    }
    void close() override {
        boost::system::error_code ec;
        s_.close(ec);
    }

private:
    asio::local::stream_protocol::socket s_;
};

// A masked client text frame.
std::string client_frame(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    // The high bit marks the frame as masked and the low seven bits hold the length, so this form
    // only fits texts up to 125 bytes. "hello" gives 0x85 and a frame of 2+4+5 = 11 bytes.
    f.push_back(static_cast<char>(0x80 | text.size()));
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return f;
}

// Server frames carry no mask: two header bytes and the text, so a five-letter word makes 7 bytes.
// The same 125-byte limit applies.
std::string server_frame(const std::string& text) { return std::string("\x81") + static_cast<char>(text.size()) + text; }

// Reads exactly n bytes (or until the peer closes / 10 s pass).
std::string read_n(int fd, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole call. On a timeout the bytes so far
        // are returned, and the caller's comparison fails on the short string.
        if (::poll(&p, 1, 10000) <= 0) break;
        // Asking for no more than is missing leaves the bytes of a following frame in the socket
        // for the next call.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// True only for an orderly end of stream. A timeout, an error or a byte of data gives false, and
// such a byte is consumed.
bool reads_eof(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

class UpgradeRoad : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string port_file = dir_ / "ws.port";
        ws_ = std::make_unique<Peer>(
            std::vector<std::string>{"/usr/bin/python3", source_dir() + "/tests/unit/proxy/ws_backend.py", port_file},
            dir_ / "ws.out");
        // The backend's port is known only from this file. An empty result means no port was read
        // in time, and the fatal assertion keeps the test body from running.
        const std::string p = wait_for_file(port_file);
        ASSERT_FALSE(p.empty());
        ws_port_ = static_cast<std::uint16_t>(std::stoi(p));
    }
    // Joins the runtime thread while the table and the backend still exist; the later stop in the
    // Runtime destructor then finds nothing to join.
    void TearDown() override { rt_.stop(); }

    router::ForwardRequest upgrade_request() const {
        router::ForwardRequest in;
        in.base = "http://127.0.0.1:" + std::to_string(ws_port_);
        // The accept value expected in the tunnel test is computed from this key, so the two
        // literals must change together.
        in.request = get_request("/chat", {{"host", "127.0.0.1"},
                                           {"upgrade", "websocket"},
                                           {"connection", "keep-alive, Upgrade"},
                                           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                           {"sec-websocket-version", "13"}});
        in.connect_timeout = 10;
        in.send_timeout = 10;
        return in;
    }

    // Forwards the upgrade request; the 101 and its hand-off.
    core::Result<core::Response> forward_upgrade() {
        // The lambda captures nothing and takes all it needs as parameters, which live in the
        // coroutine frame after the lambda object is gone. The table may be passed by reference
        // because run blocks until the coroutine ends. It runs on the runtime thread, so
        // client_for is called there.
        return rt_.run([](ProxyClientTable& t, router::ForwardRequest in) -> asio::awaitable<core::Result<core::Response>> {
            co_return co_await t.client_for({}).forward(std::move(in));
        }(*table_, upgrade_request()));
    }

    kirvo::test::TempDir dir_;
    std::unique_ptr<Peer> ws_;
    std::uint16_t ws_port_ = 0;
    Runtime rt_;
    // Declared after rt_ because it is built with a pointer to the runtime's blocking pool;
    // members are destroyed in reverse, so the table goes first.
    std::unique_ptr<ProxyClientTable> table_ = make_table(rt_);
};

TEST_F(UpgradeRoad, TunnelCarriesEarlyBytesBothWaysAndHalfCloses) {
    auto resp = forward_upgrade();
    ASSERT_TRUE(resp.ok()) << resp.error().display();
    ASSERT_EQ(resp->status, 101);
    EXPECT_EQ(*resp->headers.get("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    ASSERT_TRUE(resp->upgrade);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::local::stream_protocol::socket ours(rt_.context());
    // The asio socket takes over fds[0] and passes it on to the stream; fds[1] stays a plain
    // descriptor that the test drives with blocking calls and closes itself.
    ours.assign(asio::local::stream_protocol(), fds[0]);
    // The second member holds bytes already read from the client along with its request; they are
    // not in the socket pair, so the tunnel has to send them on itself.
    core::UpgradedClient handed{std::make_unique<LocalByteStream>(std::move(ours)), client_frame("hello")};
    // Spawned detached, as the tunnel must keep running on the runtime thread while this thread
    // plays the client.
    asio::co_spawn(rt_.context(), resp->upgrade(std::move(handed)), asio::detached);

    // The frame that came right behind the request is the first the backend sees.
    EXPECT_EQ(read_n(fds[1], 7), server_frame("hello"));
    const std::string again = client_frame("again");
    ASSERT_EQ(::send(fds[1], again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
    EXPECT_EQ(read_n(fds[1], 7), server_frame("again"));
    // Our end of stream reaches the backend, whose close comes back as ours.
    ::shutdown(fds[1], SHUT_WR);
    EXPECT_TRUE(reads_eof(fds[1]));
    ::close(fds[1]);
}

TEST_F(UpgradeRoad, FailedHandOffIsReported) {
    logging::EventCapture events;
    auto resp = forward_upgrade();
    ASSERT_TRUE(resp.ok()) << resp.error().display();
    ASSERT_TRUE(resp->upgrade);
    // The handler gets an error in place of a client connection. It is moved into the coroutine's
    // parameter to stay alive across the await, and run returns only once it has finished, so the
    // event can be checked without waiting.
    rt_.run([](core::UpgradeHandler h) -> asio::awaitable<int> {
        co_await h(core::KirvoError::io(core::IoError::custom(ECONNRESET, "connection reset by the client")));
        co_return 0;
    }(std::move(resp->upgrade)));
    EXPECT_TRUE(events.has(logging::Level::Warn, "upgrade tunnel failed: io error: connection reset by the client"));
}

TEST_F(UpgradeRoad, DroppedHandOffIsReported) {
    logging::EventCapture events;
    {
        // The response dies at the end of this block with its handler never called, and that
        // destruction must log the warning. The capture is therefore created outside the block.
        auto resp = forward_upgrade();
        ASSERT_TRUE(resp.ok()) << resp.error().display();
        ASSERT_EQ(resp->status, 101);
    }
    EXPECT_TRUE(events.has(logging::Level::Warn, "upgrade tunnel failed: the client connection was not handed over"));
}

TEST_F(UpgradeRoad, NoTunnelWithoutA101) {
    // Shares the directory with the WebSocket backend; its files are named backend.*, so they do
    // not clash with ws.port and ws.out.
    PyBackend plain(dir_);
    auto in = upgrade_request();
    in.base = plain.url();
    in.request.target = "/conn";
    auto resp = rt_.run([](ProxyClientTable& t, router::ForwardRequest in) -> asio::awaitable<core::Result<core::Response>> {
        co_return co_await t.client_for({}).forward(std::move(in));
    }(*table_, std::move(in)));
    ASSERT_TRUE(resp.ok()) << resp.error().display();
    EXPECT_EQ(resp->status, 200);
    // The request still carried the upgrade headers; with a 200 the response must have no handler
    // to call.
    EXPECT_FALSE(resp->upgrade);
}

}  // namespace
}  // namespace kirvo::proxy::test
