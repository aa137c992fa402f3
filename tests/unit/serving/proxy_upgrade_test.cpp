// The whole upgrade road through an HTTP/1.1 server connection: a python3 WebSocket client, the
// server handing its connection to the proxy's tunnel, a python3 WebSocket backend; and a
// client that goes away before its 101 is written, which the tunnel reports.

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <filesystem>

#include "logging/capture.hpp"
#include "proxy/proxy_client.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace kirvo::serving::test {
namespace {

// Puts a real server between a WebSocket client and a python3 backend, with a handler that
// forwards each request through a `ProxyClientTable`. `SetUp` starts the backend, learns its port
// from a file, then starts the server; `TearDown` goes the other way round. Two shared atomics let
// a test steer the handler from its own thread: `calls_` tells that a request has arrived, and
// `released_` lets go of an answer held back for `/hold`. That makes it possible to drop the
// client after the request was taken but before its answer is written.
class ProxyUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string port_file = dir_ / "ws.port";
        const std::string script = std::string(std::getenv("KIRVO_SOURCE_DIR") ? std::getenv("KIRVO_SOURCE_DIR") : ".") +
                                   "/tests/unit/proxy/ws_backend.py";
        // The backend's output goes to /dev/null so that it does not mix with the test's own.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"/usr/bin/python3", script.c_str(), port_file.c_str(), nullptr};
        ASSERT_EQ(::posix_spawn(&ws_pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The file's appearance is the sign that the backend is up. The wait is bounded at 750
        // times 20 ms, 15 seconds.
        for (int i = 0; i < 750 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(20ms);
        ws_port_ = static_cast<std::uint16_t>(std::stoi(kirvo::test::read_file(port_file)));

        proxy::ProxyClientSettings settings;
        settings.runtime_threads = 2;
        table_ = std::make_shared<proxy::ProxyClientTable>(settings);
        // The handler gets its own shared pointers, not `this`, so a request still running keeps
        // the table and the flags alive by itself.
        auto table = table_;
        const std::string base = "http://127.0.0.1:" + std::to_string(ws_port_);
        auto released = released_;
        auto calls = calls_;
        server_ = start_server(rt_, [table, base, released, calls](core::Request req,
                                                            const core::ConnInfo&) -> asio::awaitable<core::Result<core::Response>> {
            // The client's hang-up must not cut this short: the answer is to meet a closed connection.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            // Read before `req` is moved into the forwarded request below.
            const bool hold = req.target == "/hold";
            // Counted before forwarding, so the test can drop its client while the answer is still
            // under way.
            ++*calls;
            router::ForwardRequest in;
            in.base = base;
            in.request = std::move(req);
            in.connect_timeout = 10;
            auto resp = co_await table->client_for({}).forward(std::move(in));
            if (hold) {
                asio::steady_timer t(co_await asio::this_coro::executor);
                // Gives up after about 10 seconds, so a test that fails before setting `released_`
                // does not leave the handler waiting forever.
                for (int i = 0; i < 1000 && !released->load(); ++i) {
                    t.expires_after(10ms);
                    co_await t.async_wait(core::use_nothrow);
                }
            }
            co_return resp;
        });
    }
    void TearDown() override {
        stop_server(rt_, server_);
        rt_.stop();
        // The check matters: `kill` with -1, the initial value, would signal every process this
        // one may signal. The wait afterwards reaps the child.
        if (ws_pid_ > 0) {
            ::kill(ws_pid_, SIGKILL);
            ::waitpid(ws_pid_, nullptr, 0);
        }
    }

    // Members are destroyed in reverse order, so the server and the runtime go before the table
    // and the directory they work with.
    kirvo::test::TempDir dir_;
    pid_t ws_pid_ = -1;
    std::uint16_t ws_port_ = 0;
    std::shared_ptr<proxy::ProxyClientTable> table_;
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
    Runtime rt_;
    Server server_;
};

// The second message is 70000 bytes, over 65535, so its frame needs the longest WebSocket length
// form and is likely to cross the tunnel in several reads. The script prints length and equality
// instead of the payload.
TEST_F(ProxyUpgrade, WebSocketClientThroughTheTunnel) {
    const std::string script =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:' + sys.argv[1] + '/chat') as ws:\n"
        "        for m in ['hello', 'x' * 70000]:\n"
        "            await ws.send(m)\n"
        "            got = await ws.recv()\n"
        "            print(len(got), got == m)\n"
        "asyncio.run(main())\n";
    auto r = run_process({"/usr/bin/python3", "-c", script, std::to_string(server_.port)}, 30000ms);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "5 True\n70000 True\n");
}

TEST_F(ProxyUpgrade, ClientGoneBeforeThe101IsReported) {
    // Capturing starts before the request is sent, so the warning cannot slip by.
    logging::EventCapture events;
    {
        RawClient c(server_.port);
        c.send("GET /hold HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        for (int i = 0; i < 1000 && calls_->load() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(calls_->load(), 1);
        c.reset();
    }
    // Set only once the client is gone; any earlier and the 101 could still reach it.
    released_->store(true);
    auto failed = [&] {
        for (const auto& e : events.events())
            if (e.level == logging::Level::Warn && e.message.starts_with("upgrade tunnel failed: ")) return true;
        return false;
    };
    // The warning comes from the server's side at its own time, so all captured events are
    // searched again every 10 ms, for about 10 seconds at most.
    for (int i = 0; i < 1000 && !failed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(failed());
}

}  // namespace
}  // namespace kirvo::serving::test
