// HTTP/2 connections on real loopback sockets: curl, nghttp and h2load for whole exchanges,
// frame-level clients in Python (python3-h2) for flow control, floods, GOAWAY and pings.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "logging/capture.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

using namespace kirvo;
using namespace kirvo::serving;
using namespace kirvo::serving::test;

namespace {

// Common part of the Python clients: a connected socket and an h2 client connection.
constexpr const char* kPyPrelude = R"PY(
import socket, sys, time
import h2.connection, h2.config, h2.events, h2.settings, h2.errors
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(5)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection()
s.sendall(c.data_to_send())
def pump(until, limit=5.0):
    """Reads and handles events, giving each batch to until(new_events), until it returns
    true; returns every event seen ("EOF" stands for the end of the connection)."""
    seen = []
    end = time.time() + limit
    while time.time() < end:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        evs = c.receive_data(data) if data else ["EOF"]
        seen.extend(evs)
        out = c.data_to_send()
        if out:
            s.sendall(out)
        if until(evs) or not data:
            break
    return seen
def send_body(sid, data):
    while data:
        n = min(len(data), c.max_outbound_frame_size, c.local_flow_control_window(sid))
        if n <= 0:
            return data
        c.send_data(sid, data[:n])
        data = data[n:]
    return data
def open_windows():
    """Lets the server send without waiting for WINDOW_UPDATEs."""
    c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    c.increment_flow_control_window(2**30)
def read_to_end(limit=30):
    """Reads raw bytes (answering nothing) until the server closes; (closed, bytes read)."""
    s.settimeout(limit)
    got = 0
    try:
        while True:
            data = s.recv(1 << 20)
            if not data:
                return True, got
            got += len(data)
    except ConnectionResetError:
        return True, got
    except socket.timeout:
        return False, got
def get(path, sid, end_stream=True):
    c.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "http"), (":authority", "t")], end_stream=end_stream)
    s.sendall(c.data_to_send())
)PY";

// Fixture for every test below. A test starts the in-process server first, then drives it from a
// separate client process and judges that process by its exit code and exact output. Server-side
// effects are checked through app_ counters and captured log events.
class Http2Test : public ServerTest {
protected:
    // Runs the prelude followed by body as one script, so body begins with a connected socket s,
    // an h2 connection c and the client preface already sent. The port is read from server_ at the
    // time of the call, so start() must come first. Entries in extra arrive in the script from
    // sys.argv[2] on. The limit has to exceed the script's own waits, such as the 5 seconds of a
    // default pump(), or the process limit strikes before the script can print its result.
    ProcessResult python(const std::string& body, std::chrono::milliseconds limit = 10000ms,
                         const std::vector<std::string>& extra = {}) {
        TempFile script(std::string(kPyPrelude) + body, ".py");
        std::vector<std::string> argv = {"/usr/bin/python3", script.path(), std::to_string(server_.port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv, limit);
    }
};

}  // namespace

TEST_F(Http2Test, PriorKnowledgeIsDetectedOnListenersWithBothProtocols) {
    // With prior knowledge, curl sends the HTTP/2 preface at once, with no upgrade request, so a
    // listener offering both protocols has to choose by the first bytes it receives. The first two
    // rows differ in the client flag alone. The third shows that HTTP/2 works with HTTP/1 switched
    // off.
    struct Case {
        bool http1, http2;
        std::vector<std::string> flags;
        std::string version;
    } cases[] = {
        {true, true, {"--http2-prior-knowledge"}, "HTTP/2.0"},
        {true, true, {"--http1.1"}, "HTTP/1.1"},
        {false, true, {"--http2-prior-knowledge"}, "HTTP/2.0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.version + (k.http1 ? " both" : " h2 only"));
        // The set of protocols is fixed when the server starts, so each row gets a server of its
        // own, and the answer is expected to carry idx=1 in every row.
        start(test_settings(), k.http1, k.http2);
        std::vector<std::string> argv = {"curl", "-sS"};
        argv.insert(argv.end(), k.flags.begin(), k.flags.end());
        argv.push_back(url("/info"));
        auto r = run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("GET /info " + k.version + " idx=1"), std::string::npos) << r.out;
        if (k.version == "HTTP/2.0") {
            EXPECT_NE(r.out.find("authority=127.0.0.1:"), std::string::npos) << r.out;
        }
        stop_server(rt_, server_);
    }
}

TEST_F(Http2Test, Http1RequestOnAnHttp2OnlyListenerEndsTheConnection) {
    start(test_settings(), false, true);
    // Installed before curl runs so that the warning cannot be missed. curl may exit before the
    // server has logged, which is why the check below polls. It compares just the start of the
    // message, leaving the wording after the prefix open.
    logging::EventCapture cap;
    auto r = run_process({"curl", "-sS", "--http1.1", url("/hello")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(wait_for([&] {
        for (const auto& e : cap.events())
            if (e.level == logging::Level::Warn && e.message.rfind("HTTP connection error: h2 error: ", 0) == 0) return true;
        return false;
    }));
    // The connection must fail while the protocol is being read, before a handler is called.
    EXPECT_EQ(app_.calls.load(), 0);
}

TEST_F(Http2Test, BodiesBothWaysWithCurlAndNghttp) {
    auto s = test_settings();
    s.tcp_nopush = true;
    start(s);
    // 2097163 bytes: far beyond the initial 65535-byte window, so /echo finishes only if credit
    // flows in both directions. The odd 11 bytes leave a short last piece when the body is cut
    // into 16384-byte frames.
    const std::string big = pattern_bytes(2 * 1024 * 1024 + 11);
    TempFile up(big);
    // Each row is a command and the exact standard output it must give. The /upload row can
    // compare std::hash values because the server runs in this process, and std::hash gives equal
    // results for equal input within one program run.
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"curl", "-sS", "--http2-prior-knowledge", "--data-binary", "@" + up.path(), url("/echo")}, big},
        {{"curl", "-sS", "--http2-prior-knowledge", "--data-binary", "@" + up.path(), url("/upload")},
         "len=" + std::to_string(big.size()) + " hash=" + std::to_string(std::hash<std::string>{}(big))},
        {{"curl", "-sS", "--http2-prior-knowledge", url("/stream?n=2000000")}, pattern_bytes(2000000)},
        {{"curl", "-sS", "--http2-prior-knowledge", url("/file")}, app_.file_content},
        {{"curl", "-sS", "--http2-prior-knowledge", url("/bytes?n=100000")}, pattern_bytes(100000)},
        {{"nghttp", "-d", up.path(), url("/echo")}, big},
        {{"nghttp", url("/stream?n=1000000")}, pattern_bytes(1000000)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.front() + " " + k.args.back());
        auto r = run_process(k.args, 15000ms);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The sizes are compared on their own so that a truncated body shows up as two numbers.
        // The contents go through EXPECT_TRUE because EXPECT_EQ would print megabytes of binary
        // data on a mismatch.
        EXPECT_EQ(r.out.size(), k.expected.size());
        EXPECT_TRUE(r.out == k.expected);
    }
}

TEST_F(Http2Test, HeadEscapedErrorsAndAbortedBodies) {
    start();
    // A HEAD answer must still announce the 777 bytes that a GET would return.
    auto head = run_process({"curl", "-sS", "--http2-prior-knowledge", "-I", url("/bytes?n=777")});
    EXPECT_EQ(head.exit_code, 0) << head.err;
    EXPECT_NE(head.out.find("content-length: 777"), std::string::npos) << head.out;

    logging::EventCapture cap;
    auto err = run_process({"curl", "-sS", "--http2-prior-knowledge", "-i", url("/timeout")});
    EXPECT_EQ(err.exit_code, 0) << err.err;
    // The whole output is compared, so an added header field would fail the test. HTTP/2 has no
    // reason phrase, hence the space right after 504. The length 19 is that of "504 Gateway
    // Timeout": 3 + 1 + 7 + 1 + 7.
    EXPECT_EQ(err.out, "HTTP/2 504 \r\ncontent-length: 19\r\n\r\n504 Gateway Timeout");
    // Read without polling, so the warning has to be recorded by the time curl has received the
    // complete answer and exited.
    EXPECT_TRUE(cap.has(logging::Level::Warn, "request handler error: io error: upstream timed out"));

    // A body that breaks off must reach the client as a stream error. If the stream ended normally
    // instead, curl would exit with 0 and take the partial body for the whole.
    auto aborted = run_process({"curl", "-sS", "--http2-prior-knowledge", url("/abort")});
    EXPECT_NE(aborted.exit_code, 0);

    // With -v nghttp prints the header fields it receives, trailers included, so the field can be
    // found in its output.
    auto trailers = run_process({"nghttp", "-v", url("/trailers")});
    EXPECT_EQ(trailers.exit_code, 0) << trailers.err;
    EXPECT_NE(trailers.out.find("x-checksum: abc"), std::string::npos) << trailers.out;
}

TEST_F(Http2Test, H2loadManyStreamsOnFewConnections) {
    start();
    // 400 requests over 4 connections with at most 16 streams open on each. A connection therefore
    // carries many more streams than it may hold at once, and finished streams have to make room
    // for new ones.
    auto r = run_process({"h2load", "-n", "400", "-c", "4", "-m", "16", url("/hello")}, 20000ms);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("400 succeeded"), std::string::npos) << r.out;
}

TEST_F(Http2Test, ConcurrentStreamsEachTakeTheirOwnNumber) {
    start();
    // Streams 1, 3, up to 19 are opened before anything is read, and each handler waits 100 ms, so
    // they overlap. Bodies are gathered by stream id because their frames may interleave. The
    // numbers are sorted because the finishing order is not fixed; two streams sharing a number
    // would show as a repeat in the list.
    auto r = python(R"PY(
for i in range(10):
    get("/wait?ms=100", 1 + 2 * i)
done = {}
ended = 0
def finished(evs):
    global ended
    for e in evs:
        if isinstance(e, h2.events.DataReceived):
            done[e.stream_id] = done.get(e.stream_id, b"") + e.data
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        if isinstance(e, h2.events.StreamEnded):
            ended += 1
    return ended == 10
pump(finished)
idx = sorted(int(v.decode().split("idx=")[1]) for v in done.values())
print(idx)
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n");
}

TEST_F(Http2Test, DownloadRespectsTheClientWindow) {
    start();
    // The first pump() acknowledges nothing, so the server must stop after exactly 65535 bytes;
    // fewer would leave the pump waiting until its timeout. The script then returns that credit
    // and sends it explicitly, because pump() writes only after it has read something and both
    // sides would otherwise wait for each other. The second pump() acknowledges each piece as it
    // comes, which lets the other 234465 bytes through.
    auto r = python(R"PY(
get("/bytes?n=300000", 1)
got = 0
ended = False
stalled_at = None
# Take what the initial window allows without returning credit: the server must stop there
# (the client library fails on any byte beyond the window).
def until(evs):
    global got, ended
    for e in evs:
        if isinstance(e, h2.events.DataReceived):
            got += len(e.data)
        if isinstance(e, h2.events.StreamEnded):
            ended = True
    return ended or got >= 65535
pump(until)
first = got
def rest(evs):
    global got, ended
    for e in evs:
        if isinstance(e, h2.events.DataReceived):
            got += len(e.data)
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        if isinstance(e, h2.events.StreamEnded):
            ended = True
    return ended
c.acknowledge_received_data(first, 1)
s.sendall(c.data_to_send())
pump(rest)
print(first, got, ended)
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "65535 300000 True\n");
}

// Answers together far larger than one write (held bytes, a file, a stream), over open windows,
// while the client resets one of them midway: each of the others arrives whole and in order.
TEST_F(Http2Test, LargeAnswersSpanManyWritesAndSurviveAResetNeighbour) {
    start();
    // Reference data for the script, passed as sys.argv[2]. Each body is compared with a prefix of
    // this file, which relies on the shorter patterns and the served file being prefixes of the
    // 3000000-byte pattern.
    TempFile expected(pattern_bytes(3000000));
    // Stream 7 is reset once more than 100000 of its bytes have arrived. The script adds it to
    // ended itself, since the library reports no event for a reset sent by the client and the loop
    // would otherwise wait for it. If stream 7 finished before that point, the last line printed
    // would be False and the test would fail.
    auto r = python(R"PY(
want = open(sys.argv[2], "rb").read()
open_windows()
s.sendall(c.data_to_send())
paths = {1: "/bytes?n=3000000", 3: "/file", 5: "/stream?n=2000000", 7: "/bytes?n=3000000", 9: "/bytes?n=3000000"}
for sid, p in paths.items():
    get(p, sid)
got = {sid: bytearray() for sid in paths}
ended = set()
reset = False
def until(evs):
    global reset
    for e in evs:
        if isinstance(e, h2.events.DataReceived):
            got[e.stream_id] += e.data
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        if isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)):
            ended.add(e.stream_id)
    if not reset and len(got[7]) > 100000 and 7 not in ended:
        reset = True
        c.reset_stream(7)
        s.sendall(c.data_to_send())
        ended.add(7)
    return len(ended) == len(paths)
pump(until, 20)
for sid in (1, 3, 5, 9):
    body = bytes(got[sid])
    print(sid, len(body), body == want[:len(body)])
print(reset)
)PY",
                    30000ms, {expected.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 1048593 is the size of the served file, 1 MiB plus 17 bytes. Stream 7 is left out because
    // how much of it arrives depends on timing.
    EXPECT_EQ(r.out, "1 3000000 True\n3 1048593 True\n5 2000000 True\n9 3000000 True\nTrue\n");
}

TEST_F(Http2Test, UploadCreditIsReturnedOnlyAsTheHandlerReads) {
    start();
    // The script waits for the server's SETTINGS before reading the window, because they may
    // change it, then fills the window completely. The socket timeout drops to 0.3 s so that
    // recv() cannot block past the short check for early credit. Afterwards each batch of events
    // lets send_body() send as much as the window allows and hand back the remainder. The stream
    // is ended once nothing remains; ending it sooner would cut the upload short.
    auto r = python(R"PY(
c.send_headers(1, [(":method", "POST"), (":path", "/hold?ms=1200"), (":scheme", "http"), (":authority", "t")])
s.sendall(c.data_to_send())
pump(lambda evs: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in evs), 1)
window = c.local_flow_control_window(1)
send_body(1, b"x" * window)
s.sendall(c.data_to_send())
# While the handler holds the body unread, no credit comes back for this stream.
s.settimeout(0.3)
early = pump(lambda evs: any(isinstance(e, h2.events.WindowUpdated) and e.stream_id == 1 for e in evs), 0.3)
early_credit = any(isinstance(e, h2.events.WindowUpdated) and e.stream_id == 1 for e in early)
s.settimeout(5)
rest = b"y" * 200000
body = b""
def until(evs):
    global rest, body
    for e in evs:
        if isinstance(e, h2.events.DataReceived):
            body += e.data
        if isinstance(e, h2.events.StreamEnded):
            return True
    if rest:
        rest = send_body(1, rest)
        if not rest:
            c.end_stream(1)
    out = c.data_to_send()
    if out:
        s.sendall(out)
    return False
pump(until)
print(early_credit, body.decode())
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 265535 is the first window of 65535 bytes plus the 200000 sent later, so this also fixes the
    // initial window size.
    EXPECT_EQ(r.out, "False held len=265535\n");
}

TEST_F(Http2Test, ResetFloodEndsTheConnection) {
    start();
    // Each stream is reset before the next one opens, so at most one is open at a time from the
    // client's side and a limit on concurrent streams alone would not stop the flood. The server
    // has to count the resets, and it must say why it closes with a GOAWAY.
    auto r = python(R"PY(
pump(lambda evs: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in evs), 1)
# Each request reset right after it was sent, all in one write.
for i in range(300):
    sid = 1 + 2 * i
    c.send_headers(sid, [(":method", "POST"), (":path", "/wait?ms=1000"), (":scheme", "http"), (":authority", "t")])
    c.send_data(sid, b"body")
    c.reset_stream(sid)
s.sendall(c.data_to_send())
evs = pump(lambda evs: any(isinstance(e, h2.events.ConnectionTerminated) for e in evs))
codes = [int(e.error_code) for e in evs if isinstance(e, h2.events.ConnectionTerminated)]
print(codes)
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[11]\n");  // ENHANCE_YOUR_CALM
}

// Streams in every state when the client goes: handlers still running, some reset by the
// client, answers held back by a closed window. Every handler is cancelled, every stream record
// is let go (the sanitizer build reports one that is not), and the server serves on.
TEST_F(Http2Test, ClientHangingUpWithStreamsInEveryStateEndsThemAll) {
    start();
    // Streams 1 to 15 run handlers that wait 60 s, too long to end by themselves during the test.
    // Streams 17 to 23 ask for 300000 bytes each and get no credit back. Response headers are not
    // subject to flow control, so all four heads arrive although the bodies are stuck. In the
    // lambda, extend() returns None, so the "or" goes on to the count. Four waiting streams are
    // then reset, and the close cuts off the rest.
    auto r = python(R"PY(
pump(lambda evs: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in evs), 1)
for i in range(8):
    get("/wait?ms=60000", 1 + 2 * i)
for i in range(8, 12):
    get("/bytes?n=300000", 1 + 2 * i)
# The answers fill the default window and stop there.
heads = []
pump(lambda evs: heads.extend(e for e in evs if isinstance(e, h2.events.ResponseReceived)) or len(heads) >= 4)
for i in range(4):
    c.reset_stream(1 + 2 * i)
s.sendall(c.data_to_send())
s.close()
print("closed", len(heads))
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "closed 4\n");
    // Eight is the four handlers whose streams were reset plus the four still running at the
    // close. The count is polled because the server notices the close some time after the script
    // has ended.
    EXPECT_TRUE(wait_until([&] { return app_.cancelled.load() == 8; })) << app_.cancelled.load();
    auto after = run_process({"curl", "-sS", "--http2-prior-knowledge", url("/hello")});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.out, "hello world");
}

TEST_F(Http2Test, StreamsResetForTheirOwnErrorsAreLimited) {
    start();
    // Header checks and normalizing are switched off because the library would otherwise refuse or
    // lower-case the field name. Requests go out in batches of 50, and the script waits for the
    // reset of the last one or for a GOAWAY, so the resets are received before more requests
    // follow. The server must tolerate more than 1000 such resets and still end the connection
    // within the 1100 requests.
    auto r = python(R"PY(
c.config.validate_outbound_headers = False
c.config.normalize_outbound_headers = False
pump(lambda evs: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in evs), 1)
seen = []
for i in range(1100):
    # An upper-case field name makes the request malformed: the server resets that stream.
    c.send_headers(1 + 2 * i, [(":method", "GET"), (":path", "/hello"), (":scheme", "http"), (":authority", "t"),
                               ("X-Upper", "1")], end_stream=True)
    if i % 50 == 49:
        s.sendall(c.data_to_send())
        last = 1 + 2 * i
        seen += pump(lambda evs: any(isinstance(e, h2.events.ConnectionTerminated) or
                                     (isinstance(e, h2.events.StreamReset) and e.stream_id == last) for e in evs))
        if any(isinstance(e, h2.events.ConnectionTerminated) for e in seen):
            break
codes = [int(e.error_code) for e in seen if isinstance(e, h2.events.ConnectionTerminated)]
resets = sum(1 for e in seen if isinstance(e, h2.events.StreamReset))
print(codes, resets > 1000)
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[11] True\n");
    // A malformed request must be turned away before it reaches a handler.
    EXPECT_EQ(app_.calls.load(), 0);
}

TEST_F(Http2Test, WindowGrowsWithTheMeasuredBandwidth) {
    start();
    TempFile up(pattern_bytes(4 * 1024 * 1024));
    auto r = run_process({"nghttp", "-v", "-d", up.path(), url("/upload")}, 10000ms);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Our SETTINGS start at 65535; a later one raises the window.
    std::uint64_t biggest = 0;
    const std::string key = "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):";
    // Takes the largest value among all the SETTINGS frames that nghttp prints. stoull stops at
    // the closing bracket, so the text after the number does no harm.
    for (auto pos = r.out.find(key); pos != std::string::npos; pos = r.out.find(key, pos + 1))
        biggest = std::max<std::uint64_t>(biggest, std::stoull(r.out.substr(pos + key.size())));
    EXPECT_GT(biggest, 65535u) << r.out.substr(0, 3000);
    // 4194304 is the full 4 MiB, so changing the window during the upload must not lose any of the
    // body.
    EXPECT_NE(r.out.find("len=4194304 "), std::string::npos);
}

TEST_F(Http2Test, ContinuationFloodEndsTheConnection) {
    start();
    // Frames are built by hand because the library would always finish a header block. The frame
    // length takes 3 bytes, hence the 4-byte number without its first byte. One HEADERS frame
    // (type 1) and 100 CONTINUATION frames (type 9) all have flags 0, so END_HEADERS never comes
    // and the request is never complete. A failing send is tolerated because the server may close
    // while the script is still writing.
    auto r = python(R"PY(
import struct, hpack
pump(lambda evs: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in evs), 1)
enc = hpack.Encoder()
def frame(ftype, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload
block = enc.encode([(":method", "GET"), (":path", "/hello"), (":scheme", "http"), (":authority", "t")])
out = frame(1, 0, 1, block)
for i in range(100):
    out += frame(9, 0, 1, enc.encode([("x-pad-%d" % i, "a" * 100)]))
try:
    s.sendall(out)
except OSError:
    pass
closed = False
goaway = False
end = time.time() + 5
while time.time() < end:
    try:
        data = s.recv(65536)
    except (socket.timeout, OSError):
        closed = True
        break
    if not data:
        closed = True
        break
    # GOAWAY is frame type 7.
    i = 0
    while i + 9 <= len(data):
        ln = int.from_bytes(data[i:i+3], "big")
        if data[i+3] == 7:
            goaway = True
        i += 9 + ln
print(closed, goaway)
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "True True\n");
    EXPECT_EQ(app_.calls.load(), 0);
}

TEST_F(Http2Test, DrainSendsGoawayAndFinishesOpenStreams) {
    start();
    std::future<bool> drained;
    std::promise<std::future<bool>> started;
    // Starts the drain from within the server while the request is open. The future travels back
    // through the promise because the hook is called from the server side. A promise accepts one
    // value, so the hook may run just once per test. The coroutine lambda takes the pointer as a
    // parameter: captures would live in the temporary lambda object, which is gone by the time the
    // coroutine resumes.
    app_.on_drain_route = [&] {
        started.set_value(asio::co_spawn(
            rt_.context(1),
            [](ActiveServices* s) -> asio::awaitable<bool> { co_return co_await s->wait_for_drain(5000ms); }(
                server_.services.get()),
            asio::use_future));
    };
    auto r = python(R"PY(
import struct
get("/drain?ms=300", 1)
# Parse frames by hand: the client library stops taking frames once a GOAWAY came, while the
# server may still finish the streams the GOAWAY covers.
buf = b""
order = []
body = b""
eof = False
end = time.time() + 5
while time.time() < end and not eof:
    try:
        data = s.recv(65536)
    except socket.timeout:
        break
    if not data:
        eof = True
    buf += data
    while len(buf) >= 9:
        ln = int.from_bytes(buf[0:3], "big")
        if len(buf) < 9 + ln:
            break
        ftype, flags = buf[3], buf[4]
        sid = int.from_bytes(buf[5:9], "big") & 0x7fffffff
        payload = buf[9:9 + ln]
        buf = buf[9 + ln:]
        if ftype == 7:
            last, code = struct.unpack(">II", payload[:8])
            order.append("goaway:%d:%d" % (code, last & 0x7fffffff))
        elif ftype == 0:
            body += payload
        if ftype in (0, 1) and flags & 1:
            order.append("end:%d" % sid)
print(order, body.decode(), eof)
)PY");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The order is the point: GOAWAY with code 0 names stream 1 as the last one covered, that
    // stream still gets its full answer, and then the connection closes.
    EXPECT_EQ(r.out, "['goaway:0:1', 'end:1'] waited idx=1 True\n");
    auto fut = started.get_future().get();
    // wait_for_drain must report true, with its limit of 5000 ms far above the 300 ms the request
    // asks for.
    EXPECT_TRUE(fut.get());
}

TEST_F(Http2Test, KeepAlivePingsAndAnUnansweredPingClosesTheConnection) {
    auto s = test_settings();
    s.http2_keep_alive_interval = 200ms;
    // Generous: the client answers as soon as it runs, however busy the machine.
    s.http2_keep_alive_timeout = 20000ms;
    start(s);
    // No request is open, so the pings must come on an idle connection. The library queues an
    // answer to each ping and pump() sends it. Getting three without an "EOF" shows that answered
    // pings keep the connection alive.
    auto answered = python(R"PY(
s.settimeout(30)
pings = 0
def three_pings(evs):
    global pings
    pings += sum(1 for e in evs if isinstance(e, h2.events.PingReceived))
    return pings >= 3
evs = pump(three_pings, 30)
print(pings >= 3, "EOF" in evs)
)PY", 40000ms);
    EXPECT_EQ(answered.exit_code, 0) << answered.err;
    EXPECT_EQ(answered.out, "True False\n");

    // The timeout is handed over in start(), so the server is restarted to apply the shorter one.
    stop_server(rt_, server_);
    s.http2_keep_alive_timeout = 300ms;
    start(s);
    logging::EventCapture cap;
    // read_to_end() sends nothing, so the first ping stays unanswered. It gives True for a close
    // or a reset and False if 30 s pass without either.
    auto silent = python(R"PY(
# Read without ever answering: the server gives up after one unanswered ping.
print(read_to_end()[0])
)PY", 40000ms);
    EXPECT_EQ(silent.exit_code, 0) << silent.err;
    EXPECT_EQ(silent.out, "True\n");
    EXPECT_TRUE(wait_for([&] { return cap.has(logging::Level::Warn, "HTTP connection error: h2 error: keep-alive timed out"); }));
}

// A client that stops reading never sees the server's PING, so it is dropped at the keep-alive
// timeout. The client waits for the server's own verdict before it reads what had been sent.
TEST_F(Http2Test, ClientThatStopsReadingIsDroppedAtTheKeepAliveTimeout) {
    auto settings = test_settings();
    settings.http2_keep_alive_interval = 200ms;
    settings.http2_keep_alive_timeout = 300ms;
    start(settings);
    logging::EventCapture cap;
    // Only the path is wanted. The file is removed at once because its appearance is the signal
    // the script polls for.
    TempFile verdict("", ".verdict");
    ::unlink(verdict.path().c_str());
    // python() blocks until the script ends, and the script waits for the verdict file, so it runs
    // on a second thread while this one watches the log and then creates the file.
    auto client = std::async(std::launch::async, [&] {
        return python(R"PY(
import os
# Open the windows wide, ask for a big body and then read nothing. On a busy machine the
# server may already have dropped this silent client before the request goes out.
open_windows()
try:
    get("/stream?n=500000000", 1)
except (BrokenPipeError, ConnectionResetError):
    pass
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)
eof, got = read_to_end()
print(eof, got < 500000000)
)PY", 120000ms, {verdict.path()});
    });
    // EXPECT rather than ASSERT: even if the warning never comes, the file must still be written,
    // or the script would poll until its 120 s limit.
    EXPECT_TRUE(wait_for([&] { return cap.has(logging::Level::Warn, "HTTP connection error: h2 error: keep-alive timed out"); }));
    { std::ofstream(verdict.path()) << "dropped"; }
    // The file had to be written first, as the script cannot finish without it. The script then
    // reads what was already on its way and must find the end of the connection before the full
    // 500000000 bytes.
    auto r = client.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "True True\n");
}

// A client that reads a long answer slowly but answers every PING is kept for as long as the
// download takes, well past the keep-alive interval and timeout together.
TEST_F(Http2Test, SlowClientThatAnswersPingsKeepsItsDownload) {
    auto settings = test_settings();
    settings.http2_keep_alive_interval = 500ms;
    settings.http2_keep_alive_timeout = 3000ms;
    start(settings);
    logging::EventCapture cap;
    // The body is 100 MiB with a pause of 0.04 s after each MiB, so the pauses alone take about 4
    // s, longer than the 0.5 s interval plus the 3 s timeout. The script returns no credit, which
    // works because open_windows() adds 2**30 bytes to the connection window, about ten times the
    // body. Ping answers go out after each read, so a pause delays them by a small part of the
    // timeout.
    auto r = python(R"PY(
open_windows()
get("/stream?n=104857600", 1)
s.settimeout(30)
got, ended, pings, eof = 0, False, 0, False
pause_at = 1 << 20
started = time.time()
while not ended and not eof:
    data = s.recv(65536)
    if not data:
        eof = True
        break
    for e in c.receive_data(data):
        if isinstance(e, h2.events.DataReceived):
            got += len(e.data)
        elif isinstance(e, h2.events.StreamEnded):
            ended = True
        elif isinstance(e, h2.events.PingReceived):
            pings += 1
        elif isinstance(e, h2.events.ConnectionTerminated):
            eof = True
    out = c.data_to_send()
    if out:
        s.sendall(out)
    # About a hundred pauses: the download outlasts the interval and timeout together.
    if got >= pause_at:
        time.sleep(0.04)
        pause_at += 1 << 20
print(got, ended, eof, pings > 0, time.time() - started > 3.5)
)PY", 180000ms);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "104857600 True False True True\n");
    // The complete download already shows that the connection survived; this also rules out a
    // keep-alive timeout being logged for it.
    EXPECT_FALSE(cap.has(logging::Level::Warn, "HTTP connection error: h2 error: keep-alive timed out"));
}
