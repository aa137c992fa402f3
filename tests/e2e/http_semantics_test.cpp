// What static answers mean, as clients and caches read them: validators of the compressed
// form, Vary, methods, preconditions, ranges, media types and dates; over HTTP/1.1 and HTTP/2.

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

// The port is repeated in kBase, in the listen line that SetUp writes and in the Python script of
// the last test, so a change here has to be made in all of them.
constexpr std::uint16_t kPort = 8080;
const std::string kBase = "http://127.0.0.1:8080";

// Text that compresses, with every offset telling where it is.
std::string script_text(std::size_t n) {
    std::string s;
    for (std::size_t line = 0; s.size() < n; ++line) s += "console.log(\"line " + std::to_string(line) + "\");\n";
    // Whole lines are added until there are at least n bytes, so the last one is usually cut
    // short; the result has exactly n, which the range tests count on.
    s.resize(n);
    return s;
}

struct Answer {
    // Stays 0 when the output holds no status line, so a comparison with a real status then fails.
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; the last value of each
    std::string body;
    std::string raw_head;

    // Gives an empty string both for a missing header and for an empty one. Checks that a header
    // is absent therefore use headers.count.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Splits curl's -i output at the first blank line. Without a blank line everything is taken as the
// head and the body stays empty. Only the first head is parsed; whatever follows it counts as
// body.
Answer parse_answer(const ProcessResult& r) {
    Answer a;
    const auto end = r.out.find("\r\n\r\n");
    a.raw_head = r.out.substr(0, end);
    if (end != std::string::npos) a.body = r.out.substr(end + 4);
    std::istringstream lines(a.raw_head);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // getline splits at the line feed and leaves the carriage return, which would otherwise
        // end up in each value and break the exact comparisons.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            first = false;
            const auto sp = line.find(' ');
            // Takes the number after the first space, so "HTTP/1.1 405 Method Not Allowed" gives
            // 405. The reason phrase is not needed, which matters because HTTP/2 has none.
            if (sp != std::string::npos) a.status = std::atoi(line.c_str() + sp + 1);
            continue;
        }
        // The first colon splits the line, so a value with colons of its own, such as the time in
        // a date, stays whole.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // HTTP/2 sends names in lower case while HTTP/1.1 may use capitals; folding them lets one
        // expectation serve both protocols.
        a.headers[kirvo::test::lowercase(line.substr(0, colon))] = value;
    }
    return a;
}

struct Protocol {
    const char* name;
    const char* flag;
};
// Prior knowledge makes curl speak HTTP/2 from the first byte on a plain connection, with no
// upgrade; the site's listen line has http2 for this.
const Protocol kProtocols[] = {{"HTTP/1.1", "--http1.1"}, {"HTTP/2", "--http2-prior-knowledge"}};

// GoogleTest builds a new fixture object for each test, so the server is started and stopped
// around each one, while both protocols within a test talk to the same server.
class HttpSemantics : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = script_text(20000);
        // Some contents are tied to expectations: small.txt is five bytes long, and its word
        // "tiny" is searched for in refusals. The wasm bytes begin with a NUL, so their length 8
        // is given; without it the string would be empty.
        root_ = make_docroot("semantics", {{"app.js", script_},
                                           {"small.txt", "tiny\n"},
                                           {"photo.png", std::string(5000, 'p')},
                                           {"mod.mjs", "export const x = 1;\n"},
                                           {"code.wasm", std::string("\0asm\1\0\0\0", 8)},
                                           {"pic.avif", "avif"},
                                           {"site.webmanifest", "{}"},
                                           {"data.json", "{}"},
                                           {"docs/readme.txt", "read me\n"}});
        write_main_config(main_config(1));
        // With autoindex on, /docs/ is a directory without an index file that can still be listed,
        // which gives the method test a target other than a file.
        write_site("semantics", "server {\n  listen 8080 http2;\n  server_name example.test;\n  root " + root_ +
                                    ";\n  gzip on;\n  location / { autoindex on; }\n}\n");
        start_master(master_, kPort);
    }
    void TearDown() override { master_.stop(); }

    // One request with curl over `p`; `args` come before the URL path.
    Answer ask(const Protocol& p, const std::string& path, std::vector<std::string> args = {}) {
        // parse_answer needs the head that -i puts into the output. The Host header selects the
        // site, since the URL holds only the loopback address.
        std::vector<std::string> argv{p.flag, "-i", "-H", "Host: example.test"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(kBase + path);
        const ProcessResult r = curl(argv);
        // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in
        // a function that returns an Answer.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return parse_answer(r);
    }

    std::string root_;
    std::string script_;
    KirvoRun master_;
};

std::string gunzip(const std::string& path) {
    const ProcessResult r = run_process({"gzip", "-dc", path}, 15s);
    // The failure text takes the place of the content, so a comparison with the script fails and
    // prints gzip's own message.
    return r.exit_code == 0 ? r.out : "(not valid gzip: " + r.err + ")";
}

TEST_F(HttpSemantics, CompressedFormHasItsOwnTagAndAResumeGivesAValidFile) {
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.name);
        // curl sends no Accept-Encoding unless told to, so this is the uncompressed form.
        const Answer identity = ask(p, "/app.js");
        ASSERT_EQ(identity.status, 200);
        EXPECT_EQ(identity.body, script_);
        EXPECT_EQ(identity.header("vary"), "Accept-Encoding") << identity.raw_head;
        EXPECT_EQ(identity.header("accept-ranges"), "bytes");
        const std::string identity_tag = identity.header("etag");
        // rfind from position 0 tests for a prefix. A strong tag starts with a quote, a weak one
        // with W/; the tags expected below are built from this one, hence the ASSERT.
        ASSERT_EQ(identity_tag.rfind("\"", 0), 0u) << identity.raw_head;

        const Answer coded = ask(p, "/app.js", {"-H", "Accept-Encoding: gzip"});
        ASSERT_EQ(coded.status, 200);
        EXPECT_EQ(coded.header("content-encoding"), "gzip");
        EXPECT_EQ(coded.header("vary"), "Accept-Encoding");
        EXPECT_EQ(coded.headers.count("accept-ranges"), 0u) << coded.raw_head;
        const std::string coded_tag = coded.header("etag");
        EXPECT_NE(coded_tag, identity_tag);
        // The closing quote is dropped before the suffix goes on: an identity tag "abc" leads to
        // W/"abc-gzip".
        EXPECT_EQ(coded_tag, "W/" + identity_tag.substr(0, identity_tag.size() - 1) + "-gzip\"");

        // A download of the coded form broke off after 100 bytes; the client resumes it, naming
        // what it holds. It splices a 206 onto its part and starts again on a 200.
        const std::string partial = coded.body.substr(0, 100);
        // The resume is tried with the coded form's weak tag in If-Range and with no If-Range at
        // all. Both must bring the whole answer.
        for (const std::vector<std::string>& resume :
             {std::vector<std::string>{"-H", "If-Range: " + coded_tag}, std::vector<std::string>{}}) {
            SCOPED_TRACE(resume.empty() ? "without If-Range" : "with If-Range");
            std::vector<std::string> args{"-H", "Accept-Encoding: gzip", "-H", "Range: bytes=100-"};
            args.insert(args.end(), resume.begin(), resume.end());
            const Answer next = ask(p, "/app.js", args);
            const std::string file = scratch() + "/resumed.js.gz";
            // Doing what a real client does with each status means that a wrong 206 also shows its
            // effect: the spliced file has to unpack to the script.
            if (next.status == 206) write_file(file, partial + next.body);
            else write_file(file, next.body);
            EXPECT_EQ(next.status, 200) << next.raw_head;
            EXPECT_EQ(gunzip(file), script_);
        }
        // Naming the identity form gets a part of it, cut from the identity bytes.
        const Answer part = ask(p, "/app.js", {"-H", "Range: bytes=100-199", "-H", "If-Range: " + identity_tag});
        // If-Range needs a strong match, which the identity tag gives. Both ends of a range count,
        // so 100-199 is 100 bytes, the same as substr(100, 100).
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body, script_.substr(100, 100));
        EXPECT_EQ(part.header("vary"), "Accept-Encoding") << part.raw_head;
        EXPECT_EQ(part.headers.count("content-encoding"), 0u);

        // Each form revalidates with its own tag, and the 304 says the answer varies.
        const Answer coded304 = ask(p, "/app.js", {"-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + coded_tag});
        EXPECT_EQ(coded304.status, 304);
        EXPECT_EQ(coded304.header("etag"), coded_tag);
        EXPECT_EQ(coded304.header("vary"), "Accept-Encoding") << coded304.raw_head;
        const Answer identity304 = ask(p, "/app.js", {"-H", "If-None-Match: " + identity_tag});
        EXPECT_EQ(identity304.status, 304);
        EXPECT_EQ(identity304.header("etag"), identity_tag);
        EXPECT_EQ(identity304.header("vary"), "Accept-Encoding") << identity304.raw_head;
        // The identity tag does not stand for the coded form.
        EXPECT_EQ(ask(p, "/app.js", {"-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + identity_tag}).status,
                  200);

        // Answers that never depend on Accept-Encoding do not say they do.
        EXPECT_EQ(ask(p, "/photo.png").headers.count("vary"), 0u);
        EXPECT_EQ(ask(p, "/small.txt").headers.count("vary"), 0u);
    }
}

TEST_F(HttpSemantics, MethodsOnTheStaticRoad) {
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(ask(p, "/small.txt").status, 200);
        const Answer head = ask(p, "/small.txt", {"-I"});
        EXPECT_EQ(head.status, 200);
        // An answer to HEAD carries no body, so this header is what tells the length of "tiny" and
        // its newline.
        EXPECT_EQ(head.header("content-length"), "5");

        const Answer options = ask(p, "/small.txt", {"-X", "OPTIONS"});
        EXPECT_EQ(options.status, 204);
        EXPECT_EQ(options.header("allow"), "GET, HEAD, OPTIONS");
        EXPECT_TRUE(options.body.empty());

        for (const char* method : {"PUT", "DELETE", "TRACE", "POST", "PATCH"}) {
            SCOPED_TRACE(method);
            for (const char* path : {"/small.txt", "/docs/"}) {
                // -X replaces the method word while --data-binary still sends a body, so each
                // refusal is also tried with request content. /small.txt is a file and /docs/ a
                // listing.
                const Answer refused = ask(p, path, {"-X", method, "--data-binary", "uploaded bytes"});
                EXPECT_EQ(refused.status, 405) << refused.raw_head;
                EXPECT_EQ(refused.header("allow"), "GET, HEAD, OPTIONS");
                EXPECT_NE(refused.body.find("405"), std::string::npos);
                // The refusal must not carry the content of small.txt.
                EXPECT_EQ(refused.body.find("tiny"), std::string::npos);
            }
        }
        // Neither a range nor a validator turns another method into a file answer.
        EXPECT_EQ(ask(p, "/small.txt", {"-X", "POST", "-H", "Range: bytes=0-1"}).status, 405);
        EXPECT_EQ(ask(p, "/small.txt", {"-X", "POST", "-H", "If-None-Match: *"}).status, 405);

        const Answer unknown = ask(p, "/small.txt", {"-X", "FOO"});
        // A method the server does not know gets 501 and no Allow, unlike the known but refused
        // ones above, which get 405 with the list.
        EXPECT_EQ(unknown.status, 501);
        EXPECT_EQ(unknown.headers.count("allow"), 0u);
        // A path that names nothing is not found, whatever the method.
        EXPECT_EQ(ask(p, "/nothing.txt", {"-X", "DELETE"}).status, 404);
    }
    // nghttp as a second HTTP/2 client.
    const ProcessResult put = run_process({"nghttp", "-v", "-H", ":method: PUT", "-H", ":authority: example.test",
                                           kBase + "/small.txt"},
                                          15s);
    // The verbose output of nghttp prints the header fields it received, so the status and Allow
    // are looked for as text.
    EXPECT_NE(put.out.find(":status: 405"), std::string::npos) << put.out;
    EXPECT_NE(put.out.find("allow: GET, HEAD, OPTIONS"), std::string::npos) << put.out;
}

TEST_F(HttpSemantics, Preconditions) {
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.name);
        const Answer first = ask(p, "/small.txt");
        const std::string tag = first.header("etag");
        // An empty tag would make the cases below send malformed conditions, so the test stops
        // here.
        ASSERT_FALSE(tag.empty());
        struct Case {
            const char* name;
            std::vector<std::string> args;
            int status;
        };
        // If-None-Match compares weakly, so W/ before the file's own tag still matches and gives
        // 304. If-Match compares strongly, so the same weak tag fails with 412. In the last case
        // If-None-Match alone would give 304; the 412 shows that If-Match is decided first.
        const std::vector<Case> cases = {
            {"if-none-match star", {"-H", "If-None-Match: *"}, 304},
            {"if-none-match weak", {"-H", "If-None-Match: W/" + tag}, 304},
            {"if-none-match weak on HEAD", {"-I", "-H", "If-None-Match: W/" + tag}, 304},
            {"if-none-match other", {"-H", "If-None-Match: \"other\""}, 200},
            {"if-match other", {"-H", "If-Match: \"other\""}, 412},
            {"if-match weak", {"-H", "If-Match: W/" + tag}, 412},
            {"if-match own", {"-H", "If-Match: " + tag}, 200},
            {"if-unmodified-since older", {"-H", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, 412},
            {"if-unmodified-since later", {"-H", "If-Unmodified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 200},
            {"failed if-match comes first", {"-H", "If-Match: \"other\"", "-H", "If-None-Match: " + tag}, 412},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(ask(p, "/small.txt", c.args).status, c.status);
        }
    }
}

TEST_F(HttpSemantics, RangePastTheEndAndAFinishedDownload) {
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.name);
        const std::string size = std::to_string(script_.size());
        // The script has 20000 bytes and its last offset is 19999, so bytes=20000- is the first
        // start that cannot be met. The second range lies wholly beyond the end.
        for (const std::string& range : {"bytes=" + size + "-", std::string("bytes=99999-100000")}) {
            const Answer a = ask(p, "/app.js", {"-H", "Range: " + range});
            EXPECT_EQ(a.status, 416) << a.raw_head;
            EXPECT_EQ(a.header("content-range"), "bytes */" + size);
            EXPECT_TRUE(a.body.empty());
        }
        // Resuming a download that is already whole costs nothing and leaves it whole.
        const std::string file = scratch() + "/whole.js";
        write_file(file, script_);
        // With -C - curl takes the offset from the length of the output file, here 20000, and so
        // asks for the very range that got 416 above.
        const ProcessResult again =
            curl({p.flag, "-H", "Host: example.test", "-C", "-", "-o", file, kBase + "/app.js"});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 20000-byte texts.
        EXPECT_TRUE(read_file(file) == script_);
    }
}

TEST_F(HttpSemantics, MediaTypesAndAFutureModificationTime) {
    // A file stamped a day ahead by a wrong clock.
    const std::string future = root_ + "/small.txt";
    const std::time_t ahead = std::time(nullptr) + 86400;
    // The first entry is the access time and the second the modification time, which Last-Modified
    // is drawn from.
    const struct timespec times[2] = {{ahead, 0}, {ahead, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, future.c_str(), times, 0), 0);
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.name);
        const std::vector<std::pair<std::string, std::string>> types = {
            {"/mod.mjs", "text/javascript; charset=utf-8"},  {"/app.js", "text/javascript; charset=utf-8"},
            {"/code.wasm", "application/wasm"},              {"/pic.avif", "image/avif"},
            {"/site.webmanifest", "application/manifest+json"}, {"/data.json", "application/json"},
        };
        for (const auto& [path, type] : types) {
            SCOPED_TRACE(path);
            EXPECT_EQ(ask(p, path).header("content-type"), type);
        }
        const Answer a = ask(p, "/small.txt");
        ASSERT_EQ(a.status, 200);
        // Both come from the same clock; a second may turn between the two.
        const std::string lm = a.header("last-modified");
        const std::string date = a.header("date");
        ASSERT_FALSE(lm.empty());
        std::tm lm_tm{}, date_tm{};
        // strptime returns null when the text does not fit, so this checks the date format as well
        // as reading it.
        ASSERT_NE(::strptime(lm.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &lm_tm), nullptr) << lm;
        ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date_tm), nullptr) << date;
        // timegm reads the fields as UTC; mktime would apply the local time zone.
        const std::time_t lm_t = ::timegm(&lm_tm);
        const std::time_t date_t = ::timegm(&date_tm);
        // The pair allows a Last-Modified equal to Date or one second before it. Sending the
        // file's real stamp would put it about 86400 seconds after Date and fail here.
        EXPECT_LE(lm_t, date_t) << lm << " / " << date;
        EXPECT_GE(lm_t + 1, date_t) << lm << " / " << date;
    }
}

// The two HTTP/1 specific items, on raw connections.
TEST_F(HttpSemantics, Http1MinorVersionAndALongTarget) {
    // A raw socket can send a version of HTTP/1.2 in the request line. Connection: close makes the
    // server end the connection, which is what ends the read loop; latin-1 maps each byte to a
    // character, so decoding cannot fail.
    const ProcessResult later = run_process(
        {"/usr/bin/python3", "-c",
         "import socket\n"
         "s = socket.create_connection(('127.0.0.1', 8080))\n"
         "s.sendall(b'GET /small.txt HTTP/1.2\\r\\nHost: example.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
         "out = b''\n"
         "while True:\n"
         "    b = s.recv(65536)\n"
         "    if not b: break\n"
         "    out += b\n"
         "print(out.decode('latin-1'))\n"},
        15s);
    // The answer names the server's own version, 1.1, not the 1.2 of the request.
    EXPECT_EQ(later.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << later.out << later.err;
    EXPECT_NE(later.out.find("\r\n\r\ntiny\n"), std::string::npos) << later.out;

    // The slash and 70000 letters make a target of 70001 bytes.
    const ProcessResult long_target =
        curl({"--http1.1", "-i", "-H", "Host: example.test", kBase + "/" + std::string(70000, 'a')});
    // Exit code 0 means curl received a complete answer, not just a dropped connection.
    EXPECT_EQ(long_target.exit_code, 0) << long_target.err;
    const Answer a = parse_answer(long_target);
    EXPECT_EQ(a.status, 414) << a.raw_head;
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    // The operator's error page, filled in.
    EXPECT_NE(a.body.find("414"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("request target too long"), std::string::npos) << a.body;
    // Braces left in the body would be a placeholder that was not replaced.
    EXPECT_EQ(a.body.find("{{"), std::string::npos);
}

}  // namespace
