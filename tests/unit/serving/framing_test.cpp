// The pure functions of the connections: response framing and heads, the answer to an escaped error,
// the classification of a connection's end, request targets and the accept back-off.

#include <gtest/gtest.h>

#include <cerrno>

#include "core/body.hpp"
#include "logging/capture.hpp"
#include "serving/accept_backoff.hpp"
#include "serving/connection_common.hpp"
#include "serving/request_target.hpp"
#include "serving/response_head.hpp"

using namespace kirvo;
using namespace kirvo::serving;

namespace {

// Body and headers are moved in, so a case can hold a stream or a large header map without a
// further copy here.
core::Response make(std::uint16_t status, core::Body body, core::HeaderMap headers = {}) {
    core::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// A body whose length framing cannot learn in advance. Its expected content length is therefore
// nullopt, unless the response declares one in a header.
class UnsizedStream final : public core::BodyStream {
public:
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        co_return std::optional<core::BodyChunk>{};
    }
};

// Frames the response and then writes its head, so the expected bytes cover both steps. Pass out
// to also see the chosen body mode and whether the connection stays open.
std::string head_of(const core::Response& r, bool head_request, bool http10, bool keep_alive, Http1Head* out = nullptr) {
    std::string s;
    auto h = write_http1_head(s, r, frame_response(r, head_request), Http1HeadOptions{http10, keep_alive});
    if (out) *out = h;
    return s;
}

}  // namespace

// Framing decides two things apart from each other: whether body bytes follow, and which length is
// announced. A HEAD answer announces 8 for an eight-byte body and sends none of it.
TEST(ResponseFraming, LengthsByStatusMethodAndBody) {
    auto stream = std::make_shared<UnsizedStream>();
    struct Case {
        const char* name;
        core::Response resp;
        bool head;
        bool send_body;
        // Nothing means no length is announced. For a body of known size the real size beats the
        // declared one: "abc" with a declared 99 gives 3. A declared length counts when the size
        // is unknown or no body is sent, except with status 204.
        std::optional<std::uint64_t> content_length;
    } cases[] = {
        {"bytes", make(200, core::Body(std::string("hello"))), false, true, 5},
        {"empty", make(200, core::Body()), false, true, 0},
        {"head keeps the handler's length", make(200, core::Body(), {{"content-length", "1234"}}), true, false, 1234},
        {"head takes the body's length", make(200, core::Body(std::string("12345678"))), true, false, 8},
        {"head of an unsized stream", make(200, core::Body(core::Body::Stream(stream))), true, false, std::nullopt},
        {"no content", make(204, core::Body(std::string("x"))), false, false, std::nullopt},
        {"not modified keeps a given length", make(304, core::Body(), {{"content-length", "10"}}), false, false, 10},
        {"unsized stream", make(200, core::Body(core::Body::Stream(stream))), false, true, std::nullopt},
        {"unsized stream with a declared length", make(200, core::Body(core::Body::Stream(stream)), {{"content-length", "7"}}),
         false, true, 7},
        {"a wrong declared length is replaced", make(200, core::Body(std::string("abc")), {{"content-length", "99"}}), false,
         true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = frame_response(c.resp, c.head);
        EXPECT_EQ(f.send_body, c.send_body);
        EXPECT_EQ(f.content_length, c.content_length);
    }
}

// Compares whole heads byte by byte, so the order of the fields counts too: the handler's own
// first, then the length or transfer coding, then the connection field.
TEST(Http1Head, ExactBytes) {
    auto stream = std::make_shared<UnsizedStream>();
    struct Case {
        const char* name;
        core::Response resp;
        bool head;
        bool http10;
        // What the caller asks for; the result may still be to close, see keep.
        bool keep_alive;
        std::string expected;
        // How the end of the body is marked. A body of unknown length is chunked for HTTP/1.1,
        // while HTTP/1.0 has no chunks, so there it ends with the connection. None stands for a
        // head with no body bytes after it.
        Http1BodyMode mode;
        // The outcome after framing. It turns false although keep_alive was true when the body
        // ends with the connection or when the handler's own headers say "connection: close".
        bool keep;
    } cases[] = {
        {"plain", make(200, core::Body(std::string("hi")), {{"x-a", "1"}}), false, false, true,
         "HTTP/1.1 200 OK\r\nx-a: 1\r\ncontent-length: 2\r\n\r\n", Http1BodyMode::Length, true},
        {"close", make(404, core::Body(std::string("no"))), false, false, false,
         "HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\nconnection: close\r\n\r\n", Http1BodyMode::Length, false},
        {"chunked stream", make(200, core::Body(core::Body::Stream(stream))), false, false, true,
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", Http1BodyMode::Chunked, true},
        {"stream to an HTTP/1.0 client ends with the connection",
         make(200, core::Body(core::Body::Stream(stream))), false, true, true,
         "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", Http1BodyMode::UntilClose, false},
        {"HTTP/1.0 keep-alive", make(200, core::Body(std::string("a"))), false, true, true,
         "HTTP/1.1 200 OK\r\ncontent-length: 1\r\nconnection: keep-alive\r\n\r\n", Http1BodyMode::Length, true},
        {"hop fields are the connection's own",
         make(200, core::Body(std::string("a")),
              {{"connection", "close"}, {"transfer-encoding", "chunked"}, {"keep-alive", "5"}, {"x-b", "2"}}),
         false, false, true, "HTTP/1.1 200 OK\r\nx-b: 2\r\ncontent-length: 1\r\nconnection: close\r\n\r\n",
         Http1BodyMode::Length, false},
        {"unsafe values are dropped", make(200, core::Body(), {{"x-bad", "a\r\nb"}, {"x-ok", "v"}}), false, false, true,
         "HTTP/1.1 200 OK\r\nx-ok: v\r\ncontent-length: 0\r\n\r\n", Http1BodyMode::None, true},
        {"head", make(200, core::Body(std::string("12345"))), true, false, true,
         "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", Http1BodyMode::None, true},
        {"switching protocols keeps its fields",
         make(101, core::Body(), {{"connection", "upgrade"}, {"upgrade", "websocket"}}), false, false, true,
         "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n\r\n", Http1BodyMode::None,
         true},
        {"unknown status has an empty reason", make(599, core::Body()), false, false, true,
         "HTTP/1.1 599 \r\ncontent-length: 0\r\n\r\n", Http1BodyMode::None, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http1Head h;
        EXPECT_EQ(head_of(c.resp, c.head, c.http10, c.keep_alive, &h), c.expected);
        EXPECT_EQ(h.mode, c.mode);
        EXPECT_EQ(h.keep_alive, c.keep);
    }
}

// A name must not be empty or hold blanks, colons, DEL or bytes above ASCII. A value is freer:
// tabs and high bytes pass, but CR, LF and NUL do not, wherever they stand.
TEST(UnsafeField, NamesAndValuesThatCannotGoOut) {
    struct Case {
        // A view, so that one case can give its length explicitly and carry a NUL inside the
        // value.
        std::string_view name;
        std::string_view value;
        bool unsafe;
    } cases[] = {
        {"x-ok", "text with spaces\tand tab", false},
        {"x-ok", "bytes \x80\xff above ASCII", false},
        {"", "v", true},
        {"x bad", "v", true},
        {"x:bad", "v", true},
        {"x\x7f", "v", true},
        {"x\x80", "v", true},
        {"x-cr", "a\rb", true},
        {"x-lf", "a\nb", true},
        {"x-nul", std::string_view("a\0b", 3), true},
        {"x-last", "ab\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::string(c.value));
        EXPECT_EQ(is_unsafe_field(c.name, c.value), c.unsafe);
    }
}

// Names and values are checked several bytes at a time: every byte at every place of names and
// values of every length up to two and a half blocks of sixteen must get the same verdict as the
// rule for one byte.
TEST(UnsafeField, EveryByteAtEveryPlace) {
    // The rule for one byte, written plainly as the reference: controls and the space, DEL and
    // everything above it, and the colon that would end the name.
    const auto bad_in_name = [](unsigned char c) { return c <= 0x20 || c >= 0x7f || c == ':'; };
    // CR and LF would end the header line early; NUL is refused along with them.
    const auto bad_in_value = [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; };
    // Mismatches are counted instead of being asserted one by one: 820 places times 256 bytes
    // times three checks make 629760 comparisons, and a broken rule would flood the output.
    int wrong = 0;
    // Starts at one because the byte under test needs a place; the empty name has its own case in
    // the test above.
    for (std::size_t len = 1; len <= 40; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            for (int b = 0; b < 256; ++b) {
                const char c = static_cast<char>(b);
                std::string name(len, 'n');
                name[at] = c;
                std::string value(len, 'v');
                value[at] = c;
                // Bytes above ASCII around the one looked at, as in UTF-8 text.
                std::string high(len, '\xc3');
                // The neighbours here have their top bit set, so a check of several bytes at once
                // must not let them spill into the verdict on this one.
                high[at] = c;
                if (is_unsafe_field(name, "v") != bad_in_name(static_cast<unsigned char>(b))) ++wrong;
                if (is_unsafe_field("x", value) != bad_in_value(static_cast<unsigned char>(b))) ++wrong;
                if (is_unsafe_field("x", high) != bad_in_value(static_cast<unsigned char>(b))) ++wrong;
                // Describes a mismatch when the count stands at exactly one, then raises it so
                // that later rounds do not report again.
                if (wrong == 1) {
                    ADD_FAILURE() << "length " << len << " place " << at << " byte " << b;
                    ++wrong;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// Writes a head far larger than the other cases do, behind bytes already in the buffer, to show
// that growing the buffer loses and reorders nothing.
TEST(Http1Head, AppendsAfterWhatTheBufferHoldsWhateverTheFieldsTake) {
    core::HeaderMap fields;
    // Value lengths run from 0 to 413 in steps of 7. The first is empty and must still give a
    // line, with the blank after the colon.
    for (int i = 0; i < 60; ++i) fields.append("x-field-" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 7, 'a'));
    fields.append("x-long", std::string(20000, 'b'));
    core::Response r = make(200, core::Body(std::string(123, 'z')), std::move(fields));
    // The function appends, so this text has to survive in front of the status line.
    std::string out = "earlier bytes";
    // Announced as HTTP/1.0 with keep-alive, which makes the head end in an explicit "connection:
    // keep-alive".
    write_http1_head(out, r, frame_response(r, false), Http1HeadOptions{true, true});
    std::string expected = "earlier bytesHTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 60; ++i)
        expected += "x-field-" + std::to_string(i) + ": " + std::string(static_cast<std::size_t>(i) * 7, 'a') + "\r\n";
    expected += "x-long: " + std::string(20000, 'b') + "\r\n";
    expected += "content-length: 123\r\nconnection: keep-alive\r\n\r\n";
    EXPECT_EQ(out, expected);
}

// A timeout becomes 504 and the other errors here 502. The second case is a config error, so its
// message and not its kind marks it as a timeout.
TEST(EscapedError, StatusAndExactBody) {
    struct Case {
        core::KirvoError error;
        std::uint16_t status;
        std::string body;
    } cases[] = {
        {core::KirvoError::io(core::IoError::timed_out("upstream timed out")), 504, "504 Gateway Timeout"},
        {core::KirvoError::config("upstream connect timeout"), 504, "504 Gateway Timeout"},
        {core::KirvoError::io_errno(ECONNREFUSED), 502, "502 Bad Gateway"},
        {core::KirvoError::php("bad"), 502, "502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        core::Response r = escaped_error_response(c.error);
        EXPECT_EQ(r.status, c.status);
        // Stops this test before the null pointer would be dereferenced on the next line.
        ASSERT_NE(r.body.bytes(), nullptr);
        EXPECT_EQ(*r.body.bytes(), c.body);
        EXPECT_TRUE(r.headers.empty());
    }
    // "502 Bad Gateway" is 15 characters long, so no line break follows the text.
    EXPECT_EQ(escaped_error_response(core::KirvoError::io_errno(ECONNREFUSED)).body.bytes()->size(), 15u);
}

// Ends that the peer brings about are routine and logged at debug level; the rest are warnings.
// Among the errno values ECONNRESET, EPIPE and EACCES count as the client's, ETIMEDOUT does not.
TEST(ConnectionError, ClientCausedEndsAreDebugOthersWarn) {
    struct Case {
        core::KirvoError error;
        bool client;
    } cases[] = {
        {http1_error(kEngineIncomplete), true},
        {http2_error(kEngineCanceled), true},
        {http2_error(kEngineChannelClosed), true},
        {http2_error("stream error received: RST_STREAM with code 8"), true},
        {http1_error("error writing to connection: Broken pipe (os error 32)"), false},
        {http1_error("read header from client timeout"), false},
        {core::KirvoError::io_errno(ECONNRESET), true},
        {core::KirvoError::io_errno(EPIPE), true},
        {core::KirvoError::io_errno(EACCES), true},
        {core::KirvoError::io_errno(ETIMEDOUT), false},
        {core::KirvoError::config("x"), false},
    };
    // Checks the classification and the log line together, since the level and the wording both
    // follow from it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        EXPECT_EQ(caused_by_client(c.error), c.client);
        // Made anew for each case and before the logging call, so exactly one event is expected in
        // it.
        logging::EventCapture cap;
        log_connection_error("HTTP", c.error);
        auto events = cap.events();
        // Has to stop the test on failure, as the checks below read the first event.
        ASSERT_EQ(events.size(), 1u);
        if (c.client) {
            EXPECT_EQ(events[0].level, logging::Level::Debug);
            EXPECT_EQ(events[0].message, "HTTP connection closed: " + c.error.display());
        } else {
            EXPECT_EQ(events[0].level, logging::Level::Warn);
            EXPECT_EQ(events[0].message, "HTTP connection error: " + c.error.display());
        }
    }
}

// Finds the host and port inside a request target. A path or "*" has none, a CONNECT target is one
// as a whole, and an absolute URL gives the part between "//" and the path without the user name.
// "1http" is no scheme, because a scheme starts with a letter.
TEST(RequestTarget, AuthorityOfAbsoluteAndConnectTargets) {
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> authority;
    } cases[] = {
        {"GET", "/index.html", std::nullopt},
        {"GET", "http://example.com:8080/a?b", "example.com:8080"},
        {"GET", "https://user@example.com", "example.com"},
        {"OPTIONS", "*", std::nullopt},
        {"CONNECT", "example.com:443", "example.com:443"},
        {"GET", "1http://x/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(target_authority(c.method, c.target), c.authority);
    }
}

// Covers both halves of the back-off: how long to pause after a failed accept, and how often to
// log about it.
TEST(AcceptBackoff, TransientErrorsPassResourceErrorsPause) {
    using std::chrono::milliseconds;
    AcceptBackoff b;
    // These concern a single connection or call, so accepting goes on at once. They must not
    // lengthen the pause either: the first resource error below still gets 10 ms.
    for (int e : {ECONNABORTED, EPROTO, EINTR}) EXPECT_EQ(b.on_error(e), milliseconds(0));
    std::vector<milliseconds> seen;
    // Alternates two errors to show that they share one pause. It doubles from 10 to 640 ms, and
    // the next step of 1280 is capped at 1000.
    for (int i = 0; i < 9; ++i) seen.push_back(b.on_error(i % 2 ? EMFILE : ENOBUFS));
    EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80),
                                                milliseconds(160), milliseconds(320), milliseconds(640),
                                                milliseconds(1000), milliseconds(1000)}));
    // Brings the pause back to its first step, so the next error gives 10 ms again and not 1000.
    b.reset();
    EXPECT_EQ(b.on_error(ENFILE), milliseconds(10));
    EXPECT_EQ(b.on_error(ENOMEM), milliseconds(20));

    // The time is handed in, so the test can move through a whole second without sleeping.
    auto t0 = AcceptBackoff::Clock::now();
    EXPECT_TRUE(b.may_log(t0));
    EXPECT_FALSE(b.may_log(t0 + milliseconds(100)));
    EXPECT_FALSE(b.may_log(t0 + milliseconds(900)));
    // Counts the two refusals at 100 and 900 ms. Taking the number also clears it, which is why it
    // is 0 further down.
    EXPECT_EQ(b.take_suppressed(), 2u);
    // A full second after the last permitted line, logging is allowed again; the refused attempts
    // in between did not push that moment back.
    EXPECT_TRUE(b.may_log(t0 + milliseconds(1000)));
    EXPECT_EQ(b.take_suppressed(), 0u);
}
