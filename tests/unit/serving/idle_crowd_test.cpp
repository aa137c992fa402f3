// Keep-alive connections on event loops where many connections wait in their own tasks: each
// parks right after its answer instead of waiting first, and whatever the client does around
// that moment (the next request after the park or right behind the answer, requests pipelined
// with the first, a half-close sent with the request, a reset) is served as on any loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "logging/capture.hpp"
#include "serving/idle_park.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

namespace kirvo::serving::test {
namespace {

// A connection that has answered and stays in its task for the whole test, never waiting for a
// next request (so the sweep never asks it to park).
class Busy final : public IdleWatch {
public:
    ~Busy() { unwatch(); }

protected:
    void ask_park() override {}
};

class CrowdedLoops : public ServerTest {
protected:
    // Fills every event loop of the runtime with busy connections up to the crowd.
    void crowd() {
        for (int i = 0; i < 2; ++i) {
            rt_.run_void(
                [](std::vector<std::unique_ptr<Busy>>* busy) -> asio::awaitable<void> {
                    const auto ex = co_await asio::this_coro::executor;
                    IdleParking& parking = IdleParking::of(ex);
                    for (std::size_t n = 0; n < IdleParking::kCrowd; ++n) {
                        busy->push_back(std::make_unique<Busy>());
                        busy->back()->watch(parking, ex);
                        busy->back()->answered();
                    }
                }(&busy_),
                i);
        }
    }

    std::size_t parks() const {
        const auto events = capture_.events();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const logging::CapturedEvent& e) {
            return e.message == "idle connection parked";
        }));
    }

    logging::EventCapture capture_;
    // Let go once the loops have stopped (see the destructor order): never touched concurrently.
    std::vector<std::unique_ptr<Busy>> busy_;
};

std::string info_of(const std::string& response) {
    const auto at = response.find("GET /info");
    return at == std::string::npos ? std::string() : response.substr(at);
}

TEST_F(CrowdedLoops, AConnectionParkedRightAfterItsAnswerServesItsNextRequests) {
    start();
    crowd();
    struct Case {
        const char* name;
        bool wait_for_park;  // the next request goes once the connection parked, else at once
    };
    const Case cases[] = {{"after the park", true}, {"right behind the answer", false}};
    for (const Case& k : cases) {
        RawClient c(server_.port);
        ASSERT_TRUE(c.connected()) << k.name;
        const std::size_t before = parks();
        c.send("GET /info HTTP/1.1\r\nHost: a\r\n\r\n");
        const std::string first = c.read_response();
        if (k.wait_for_park) {
            ASSERT_TRUE(wait_for([&] { return parks() > before; })) << k.name;
        }
        c.send("GET /info HTTP/1.1\r\nHost: a\r\n\r\n");
        const std::string second = c.read_response();
        // The same connection with the same facts, its requests counted on.
        const std::string a = info_of(first), b = info_of(second);
        ASSERT_NE(a.find(" idx=1 "), std::string::npos) << k.name << ": " << first;
        ASSERT_NE(b.find(" idx=2 "), std::string::npos) << k.name << ": " << second;
        EXPECT_EQ(a.substr(a.find(" conn=")), b.substr(b.find(" conn="))) << k.name;
        ASSERT_TRUE(wait_for([&] { return parks() >= before + 2; })) << k.name;
    }
}

TEST_F(CrowdedLoops, PipelinedRequestsAreAllAnsweredBeforeTheConnectionParks) {
    start();
    crowd();
    RawClient c(server_.port);
    ASSERT_TRUE(c.connected());
    c.send("GET /info?1 HTTP/1.1\r\nHost: a\r\n\r\nGET /info?2 HTTP/1.1\r\nHost: a\r\n\r\nGET /in");
    const std::string first = c.read_response();
    const std::string second = c.read_response();
    c.send("fo?3 HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string third = c.read_response();
    EXPECT_NE(first.find("GET /info?1 HTTP/1.1 idx=1 "), std::string::npos) << first;
    EXPECT_NE(second.find("GET /info?2 HTTP/1.1 idx=2 "), std::string::npos) << second;
    EXPECT_NE(third.find("GET /info?3 HTTP/1.1 idx=3 "), std::string::npos) << third;
}

TEST_F(CrowdedLoops, AClientThatEndsItsSideIsClosedAfterItsAnswer) {
    start();
    crowd();
    struct Case {
        const char* name;
        bool with_request;  // the end goes out with the request, else after the answer
    };
    const Case cases[] = {{"with the request", true}, {"after the answer", false}};
    for (const Case& k : cases) {
        RawClient c(server_.port);
        ASSERT_TRUE(c.connected()) << k.name;
        c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
        if (k.with_request) c.shutdown_write();
        const std::string answer = c.read_response();
        EXPECT_NE(answer.find("hello world"), std::string::npos) << k.name << ": " << answer;
        if (!k.with_request) c.shutdown_write();
        bool closed = false;
        EXPECT_EQ(c.read_all(&closed), "") << k.name;
        EXPECT_TRUE(closed) << k.name;
    }
    // A reset right after the answer is forgotten too; the loops serve on.
    RawClient r(server_.port);
    r.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(r.read_response().find("hello world"), std::string::npos);
    r.reset();
    RawClient next(server_.port);
    next.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(next.read_response().find("hello world"), std::string::npos);
}

}  // namespace
}  // namespace kirvo::serving::test
