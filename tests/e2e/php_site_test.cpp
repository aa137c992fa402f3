// PHP locations served through a real php-fpm started inside the test's namespace.

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;

const std::map<std::string, std::string> kScripts = {
    {"server.php",
     "<?php header('Content-Type: text/plain');\n"
     "foreach (['SCRIPT_NAME','PATH_INFO','PHP_SELF','REQUEST_URI','QUERY_STRING','HTTPS','HTTP_PROXY',"
     "'HTTP_COOKIE','DOCUMENT_URI','REQUEST_METHOD','SERVER_PROTOCOL','SERVER_PORT','HTTP_HOST','SERVER_NAME'] as $k)\n"
     "  echo $k, '=', $_SERVER[$k] ?? '<unset>', \"\\n\";\n"},
    {"index.php", "<?php echo 'index REQUEST_URI=', $_SERVER['REQUEST_URI'], ' QUERY_STRING=', $_SERVER['QUERY_STRING'], "
                  "' SCRIPT_NAME=', $_SERVER['SCRIPT_NAME'], \"\\n\";\n"},
    {"body.php", "<?php $b = file_get_contents('php://input'); echo strlen($b), ' ', hash('sha256', $b);\n"},
    {"big.php", "<?php for ($i = 0; $i < 1024; $i++) { echo str_repeat(chr(97 + $i % 26), 1024); flush(); }\n"},
    {"cookies.php", "<?php setcookie('a', '1'); setcookie('b', '2'); header('Set-Cookie: c=3', false); echo 'ok';\n"},
    {"kill.php", "<?php echo str_repeat('x', 100); flush(); posix_kill(getmypid(), 9);\n"},
    {"slow.php", "<?php sleep(4); echo 'late';\n"},
    {"log.php", "<?php error_log('something odd'); echo 'logged';\n"},
    {"accel_static.php", "<?php header('X-Accel-Redirect: /files/secret.txt'); echo 'php body';\n"},
    {"accel_php.php", "<?php header('X-Accel-Redirect: /index.php?from=accel'); echo 'php body';\n"},
    {"accel_twice.php", "<?php header('X-Accel-Redirect: /files/none.txt'); "
                        "header('X-Accel-Redirect: /files/secret.txt', false); echo 'php body';\n"},
    {"accel_keep_query.php", "<?php header('X-Accel-Redirect: /index.php'); echo 'php body';\n"},
    {"accel_no_query.php", "<?php header('X-Accel-Redirect: /index.php?'); echo 'php body';\n"},
    {"accel_again.php", "<?php header('X-Accel-Redirect: /accel_static.php'); echo 'first body';\n"},
    {"validators.php", "<?php header('ETag: \"v1\"'); header('Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT'); "
                       "echo 'fresh';\n"},
    {"missing.php", "<?php http_response_code(404); echo 'application 404';\n"},
    {"accel_relative.php", "<?php header('X-Accel-Redirect: files/secret.txt'); echo 'php body';\n"},
    {"accel_missing.php", "<?php header('X-Accel-Redirect: /files/none.txt'); echo 'php body';\n"},
    {"big60.php", "<?php header('Content-Type: application/octet-stream');\n"
                  "for ($i = 0; $i < 60; $i++) echo str_repeat(chr(97 + $i % 26), 1048576);\n"},
    {"flush.php", "<?php echo \"first\\n\"; flush();\n"
                  "for ($i = 0; $i < 600 && !file_exists($_GET['release']); $i++) usleep(50000);\n"
                  "echo 'second'; error_log('late words');\n"},
    {"expires.php", "<?php header('X-Accel-Expires: 60'); header('X-Accel-Buffering: no'); echo 'cached';\n"},
    {"info.php", "<?php echo 'info';\n"},
    {"status.php", "<?php header('Status: 101 Switching'); echo 'no';\n"},
    {"docs/page.html", "static page\n"},
    {"blog/index.php", "<?php echo 'blog REQUEST_URI=', $_SERVER['REQUEST_URI'], ' SCRIPT_NAME=', $_SERVER['SCRIPT_NAME'];\n"},
    {"protected/secret.txt", "top secret\n"},
};

std::string site_config(const std::string& root, const std::string& sock, const std::string& extra) {
    const std::string php = "    root " + root + ";\n    fastcgi_pass 127.0.0.1:9000;\n";
    return "server {\n  listen 8080 http2;\n  server_name php.test;\n  root " + root + ";\n" +
           "  location /files/ { root " + root + "/protected; strip_prefix on; }\n"
           "  location / { root " + root + "; try_files $uri /index.php?$query_string; }\n"
           "  location ~ [^/]\\.php(/|$) {\n" + php +
           "    fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n  }\n"
           "  location ^~ /app/ {\n" + php + "    strip_prefix on;\n  }\n"
           "  location ^~ /stream/ {\n" + php + "    strip_prefix on;\n    fastcgi_request_buffering off;\n  }\n"
           "  location ^~ /strict/ {\n" + php + "    strip_prefix on;\n    fastcgi_catch_stderr on;\n  }\n"
           "  location ^~ /quick/ {\n" + php + "    strip_prefix on;\n    fastcgi_read_timeout 1s;\n  }\n"
           "  location ^~ /unix/ {\n    root " + root + ";\n    fastcgi_pass unix:" + sock +
           ";\n    strip_prefix on;\n  }\n"
           "  location ^~ /named/ {\n    root " + root + ";\n    fastcgi_pass localhost:9000;\n    strip_prefix on;\n  }\n"
           "  location ^~ /intercept/ {\n" + php + "    strip_prefix on;\n    fastcgi_intercept_errors on;\n  }\n"
           "  location ^~ /pair/ {\n    root " + root + ";\n    fastcgi_pass 127.0.0.1:9000;\n    fastcgi_pass unix:" +
           sock + ";\n    strip_prefix on;\n  }\n"
           + extra + "  location ^~ /failover/ {\n    root " + root +
           ";\n    fastcgi_pass 127.0.0.1:9009;\n    fastcgi_pass 127.0.0.1:9000;\n    strip_prefix on;\n  }\n"
           "}\n"
           "server {\n  listen 8080 http2;\n  server_name small.test;\n  client_max_body_size 1k;\n  root " +
           root + ";\n  location ~ \\.php$ {\n" + php + "  }\n}\n";
}

std::string all_logs() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/var/log/kirvo"))
        if (e.path().extension() == ".log") out += read_file(e.path());
    return out;
}

// The status of an answer printed with -i ("HTTP/1.1 413 ..." or "HTTP/2 413"), 0 without one.
int status_of(const ProcessResult& r) {
    const std::size_t sp = r.out.find(' ');
    if (r.out.rfind("HTTP/", 0) != 0 || sp == std::string::npos) return 0;
    return std::atoi(r.out.c_str() + sp + 1);
}

std::string sha256_hex(const std::string& path) {
    const ProcessResult r = run_process({"sha256sum", path});
    return r.out.substr(0, 64);
}

class PhpSite : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_docroot("php", kScripts);
        sock_ = scratch() + "/fpm.sock";
        fpm_.start(9000, sock_);
        if (HasFatalFailure()) return;
        write_main_config(main_config(1));
        write_site("php", site_config(root_, sock_, extra_locations()) + extra_servers());
        // A loaded machine can take a while to bring a worker of a sanitizer build up.
        master_.start();
        ASSERT_TRUE(wait_until([] { return port_open(kPort); }, 90s)) << master_.err() << all_logs();
    }
    void TearDown() override {
        master_.stop();
        fpm_.stop();
    }
    virtual std::string extra_locations() { return ""; }
    virtual std::string extra_servers() { return ""; }

    ProcessResult get(const std::string& path, std::vector<std::string> extra = {}, const std::string& host = "php.test") {
        std::vector<std::string> args{"-i", "-H", "Host: " + host};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:8080" + path);
        return curl(args);
    }

    std::string root_;
    std::string sock_;
    PhpFpm fpm_;
    KirvoRun master_;
};

TEST_F(PhpSite, ServerValuesFollowTheLocation) {
    struct Case {
        std::string path;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"/server.php?a=1",
         {"SCRIPT_NAME=/server.php\n", "PATH_INFO=<unset>\n", "PHP_SELF=/server.php\n",
          "REQUEST_URI=/server.php?a=1\n", "QUERY_STRING=a=1\n", "HTTPS=<unset>\n", "SERVER_PORT=8080\n"}},
        {"/server.php/extra/bits?x=y",
         {"SCRIPT_NAME=/server.php\n", "PATH_INFO=/extra/bits\n", "PHP_SELF=/server.php/extra/bits\n",
          "REQUEST_URI=/server.php/extra/bits?x=y\n", "QUERY_STRING=x=y\n"}},
        {"/app/server.php?b=2",
         {"SCRIPT_NAME=/app/server.php\n", "PHP_SELF=/app/server.php\n", "REQUEST_URI=/app/server.php?b=2\n",
          "QUERY_STRING=b=2\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ProcessResult r = get(c.path, {"-H", "Proxy: http://evil.example"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("HTTP/1.1 200", 0), 0u) << r.out;
        for (const std::string& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
        EXPECT_EQ(r.out.find("evil.example"), std::string::npos) << r.out;
    }
    const ProcessResult cookies = get("/server.php", {"-H", "Cookie: a=1", "-H", "Cookie: b=2"});
    EXPECT_NE(cookies.out.find("HTTP_COOKIE=a=1; b=2\n"), std::string::npos) << cookies.out;
    const ProcessResult h2 = get("/server.php", {"--http2-prior-knowledge"});
    EXPECT_NE(h2.out.find("SERVER_PROTOCOL=HTTP/2.0\n"), std::string::npos) << h2.out;
    // SERVER_PORT is the port the request arrived on, whatever the request names; HTTP_HOST is
    // the host as the client wrote it, port included (applications build their absolute URLs
    // from it); SERVER_NAME is the host alone.
    EXPECT_NE(h2.out.find("SERVER_PORT=8080\n"), std::string::npos) << h2.out;
    EXPECT_NE(h2.out.find("HTTP_HOST=php.test\n"), std::string::npos) << h2.out;
    const ProcessResult named = get("/server.php", {}, "php.test:9999");
    EXPECT_NE(named.out.find("SERVER_PORT=8080\n"), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("HTTP_HOST=php.test:9999\n"), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("SERVER_NAME=php.test\n"), std::string::npos) << named.out;
}

TEST_F(PhpSite, StaticLocationHandsScriptsToPhpWithTheQueryOverride) {
    const ProcessResult r = get("/blog/post?id=7");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("index REQUEST_URI=/blog/post?id=7 QUERY_STRING=id=7 SCRIPT_NAME=/index.php"),
              std::string::npos)
        << r.out;
    // A directory index found by the static road runs without a second slash redirect.
    const ProcessResult dir = get("/blog/");
    EXPECT_EQ(dir.out.rfind("HTTP/1.1 200", 0), 0u) << dir.out;
    EXPECT_NE(dir.out.find("blog REQUEST_URI=/blog/ SCRIPT_NAME=/blog/index.php"), std::string::npos) << dir.out;
    const ProcessResult page = get("/docs/page.html");
    EXPECT_NE(page.out.find("static page"), std::string::npos) << page.out;
}

TEST_F(PhpSite, RequestBodiesArriveWholeStreamedAndBuffered) {
    const std::size_t sizes[] = {0, 65535, 65536, 65537, 10 * 1024 * 1024};
    for (std::size_t size : sizes) {
        const std::string file = scratch() + "/body-" + std::to_string(size);
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
        write_file(file, data);
        const std::string want = std::to_string(size) + " " + sha256_hex(file);
        struct Mode {
            std::string name;
            std::string path;
            std::vector<std::string> flags;
        };
        const Mode modes[] = {
            {"streamed", "/stream/body.php", {"-H", "Expect:"}},
            {"buffered chunked", "/body.php", {"-H", "Transfer-Encoding: chunked", "-H", "Expect:"}},
            {"buffered 100-continue", "/stream/body.php", {"-H", "Expect: 100-continue"}},
        };
        for (const Mode& m : modes) {
            SCOPED_TRACE(m.name + " " + std::to_string(size));
            std::vector<std::string> args{"-H", "Host: php.test", "-H", "Content-Type: application/octet-stream",
                                          "--data-binary", "@" + file};
            args.insert(args.end(), m.flags.begin(), m.flags.end());
            args.push_back("http://127.0.0.1:8080" + m.path);
            const ProcessResult r = curl(args);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, want);
        }
    }
}

TEST_F(PhpSite, OutputCookiesAndAccelHeaders) {
    const ProcessResult big = curl({"-H", "Host: php.test", "http://127.0.0.1:8080/big.php"});
    ASSERT_EQ(big.out.size(), 1024u * 1024u);
    EXPECT_EQ(big.out.substr(1024, 3), "bbb");

    const ProcessResult c = get("/cookies.php");
    const std::string lower = kirvo::test::lowercase(c.out);
    for (const char* v : {"set-cookie: a=1", "set-cookie: b=2", "set-cookie: c=3"})
        EXPECT_NE(lower.find(v), std::string::npos) << v << "\n" << c.out;

    const ProcessResult e = get("/expires.php");
    const std::string el = kirvo::test::lowercase(e.out);
    EXPECT_NE(el.find("cache-control: max-age=60"), std::string::npos) << e.out;
    EXPECT_NE(el.find("expires:"), std::string::npos) << e.out;
    EXPECT_EQ(el.find("x-accel"), std::string::npos) << e.out;
}

TEST_F(PhpSite, AccelRedirectLeavesThePhpAnswerBehind) {
    // The static location strips its prefix: /files/secret.txt is protected/secret.txt.
    for (const char* script : {"/accel_static.php", "/accel_relative.php"}) {
        SCOPED_TRACE(script);
        const ProcessResult s = get(script);
        EXPECT_EQ(status_of(s), 200) << s.out;
        EXPECT_NE(s.out.find("top secret"), std::string::npos) << s.out;
        EXPECT_EQ(s.out.find("php body"), std::string::npos) << s.out;
        EXPECT_EQ(kirvo::test::lowercase(s.out).find("x-accel-redirect"), std::string::npos) << s.out;
    }
    // The file stands in for the script's answer whatever the request's method: it is fetched as
    // by GET, never refused as a method the static road does not serve.
    const ProcessResult posted = get("/accel_static.php", {"-X", "POST", "--data-binary", "form=1"});
    EXPECT_EQ(status_of(posted), 200) << posted.out;
    EXPECT_NE(posted.out.find("top secret"), std::string::npos) << posted.out;

    const ProcessResult p = get("/accel_php.php?orig=1");
    EXPECT_NE(p.out.find("index REQUEST_URI=/accel_php.php?from=accel QUERY_STRING=from=accel"), std::string::npos)
        << p.out;

    // Of two lines the CGI response keeps the last (one value per name but Set-Cookie); none
    // reaches the client.
    const ProcessResult twice = get("/accel_twice.php");
    EXPECT_NE(twice.out.find("top secret"), std::string::npos) << twice.out;
    EXPECT_EQ(kirvo::test::lowercase(twice.out).find("x-accel-redirect"), std::string::npos) << twice.out;
    // A target without a query keeps the client's; a lone "?" drops it.
    const ProcessResult kept = get("/accel_keep_query.php?y=1");
    EXPECT_NE(kept.out.find("QUERY_STRING=y=1 "), std::string::npos) << kept.out;
    const ProcessResult dropped = get("/accel_no_query.php?y=1");
    EXPECT_NE(dropped.out.find("QUERY_STRING= "), std::string::npos) << dropped.out;
    // One redirect at most: the target's own redirect is not followed.
    const ProcessResult again = get("/accel_again.php");
    EXPECT_NE(again.out.find("php body"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("top secret"), std::string::npos) << again.out;
}

TEST_F(PhpSite, AccelRedirectAnswersCarryTheCommonHeaders) {
    struct Case {
        const char* script;
        int status;
        const char* body;
    } cases[] = {
        {"/accel_static.php", 200, "top secret"},
        {"/accel_missing.php", 404, "not found"},
        {"/accel_php.php", 200, "index REQUEST_URI="},
    };
    for (const Case& c : cases) {
        for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
            SCOPED_TRACE(std::string(c.script) + " " + version);
            const ProcessResult r = get(c.script, {version});
            EXPECT_EQ(status_of(r), c.status) << r.out;
            EXPECT_NE(r.out.find(c.body), std::string::npos) << r.out;
            const std::string head = kirvo::test::lowercase(r.out.substr(0, r.out.find("\r\n\r\n")));
            EXPECT_NE(head.find("\r\nserver: vessik kirvo"), std::string::npos) << r.out;
            EXPECT_NE(head.find("\r\ndate: "), std::string::npos) << r.out;
            EXPECT_NE(head.find("\r\nx-request-id: "), std::string::npos) << r.out;
            EXPECT_EQ(head.find("x-accel-redirect"), std::string::npos) << r.out;
        }
    }
}

TEST_F(PhpSite, ValidatorsDropAndErrorsAreInterceptedWhereAsked) {
    const ProcessResult v = get("/validators.php");
    EXPECT_EQ(status_of(v), 200) << v.out;
    const std::string lower = kirvo::test::lowercase(v.out);
    EXPECT_EQ(lower.find("etag:"), std::string::npos) << v.out;
    EXPECT_EQ(lower.find("last-modified:"), std::string::npos) << v.out;

    const ProcessResult own = get("/missing.php");
    EXPECT_EQ(status_of(own), 404) << own.out;
    EXPECT_NE(own.out.find("application 404"), std::string::npos) << own.out;
    const ProcessResult intercepted = get("/intercept/missing.php");
    EXPECT_EQ(status_of(intercepted), 404) << intercepted.out;
    EXPECT_NE(intercepted.out.find("fastcgi intercepted error"), std::string::npos) << intercepted.out;
    EXPECT_EQ(intercepted.out.find("application 404"), std::string::npos) << intercepted.out;
}

TEST_F(PhpSite, BodiesOverTheSiteLimitAnswer413) {
    const std::string over(2048, 'x');
    const std::string fits(1024, 'y');
    const std::string over_file = scratch() + "/over";
    const std::string fits_file = scratch() + "/fits";
    write_file(over_file, over);
    write_file(fits_file, fits);
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(protocol);
        const std::vector<std::string> head{"-i", "-sS", "--max-time", "30", protocol, "-H", "Host: small.test",
                                            "-H", "Expect:"};
        auto post = [&](std::vector<std::string> extra, const std::string& input) {
            std::vector<std::string> args{"curl"};
            args.insert(args.end(), head.begin(), head.end());
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back("http://127.0.0.1:8080/body.php");
            return run_process(args, 40s, input);
        };
        // A declared length, then a body of unknown length (read from standard input).
        const ProcessResult declared = post({"--data-binary", "@" + over_file}, "");
        EXPECT_EQ(status_of(declared), 413) << declared.out << declared.err;
        const ProcessResult streamed = post({"-X", "POST", "-T", "-"}, over);
        EXPECT_EQ(status_of(streamed), 413) << streamed.out << streamed.err;
        const ProcessResult exact = post({"--data-binary", "@" + fits_file}, "");
        EXPECT_EQ(status_of(exact), 200) << exact.out << exact.err;
        EXPECT_NE(exact.out.find("1024 " + sha256_hex(fits_file)), std::string::npos) << exact.out;
    }
}

TEST_F(PhpSite, ParameterTooLargeForOneRecordAnswers431) {
    // The HTTP/1.1 head limit answers first; over HTTP/2 the fields reach the FastCGI road. curl
    // and nghttp refuse to send a header block over 64 KiB, hence the bare client.
    const std::vector<std::vector<std::string>> cases = {
        {"x-big:" + std::string(70 * 1024, 'a')},
        // Cookie fields are joined into one HTTP_COOKIE.
        {"cookie:a=" + std::string(40000, 'b'), "cookie:c=" + std::string(40000, 'd')},
    };
    for (const auto& headers : cases) {
        std::vector<std::string> args{"/usr/bin/python3", source_dir() + "/tests/e2e/h2_client.py", "127.0.0.1:8080",
                                      "php.test", "/pair/info.php"};
        args.insert(args.end(), headers.begin(), headers.end());
        const ProcessResult r = run_process(args, 40s);
        ASSERT_EQ(r.exit_code, 0) << r.err << all_logs();
        EXPECT_EQ(status_of(r), 431) << r.out.substr(0, 400);
        EXPECT_NE(r.out.find("request header fields too large"), std::string::npos) << r.out.substr(0, 400);
    }
    // The request's own fault: no backend of the pair was marked, the next request is served.
    const ProcessResult next = get("/pair/log.php", {"--http2-prior-knowledge"});
    EXPECT_EQ(status_of(next), 200) << next.out;
    ASSERT_TRUE(wait_until([] { return all_logs().find("php-fpm stderr: ") != std::string::npos; })) << all_logs();
    EXPECT_EQ(all_logs().find("backend marked unhealthy"), std::string::npos) << all_logs();
}

TEST_F(PhpSite, FailuresAnswer502AndMarkOnlyTheBackendAtFault) {
    const ProcessResult killed = get("/kill.php");
    EXPECT_EQ(killed.out.rfind("HTTP/1.1 502", 0), 0u) << killed.out;
    const ProcessResult slow = get("/quick/slow.php");
    EXPECT_EQ(slow.out.rfind("HTTP/1.1 502", 0), 0u) << slow.out;
    const ProcessResult bad_status = get("/status.php");
    EXPECT_EQ(bad_status.out.rfind("HTTP/1.1 502", 0), 0u) << bad_status.out;
    // The worker that was killed is replaced: the pool answers again.
    EXPECT_TRUE(wait_until([&] { return get("/info.php").out.find("info") != std::string::npos; }));

    for (int i = 0; i < 4; ++i) {
        const ProcessResult r = get("/failover/info.php");
        EXPECT_EQ(r.out.rfind("HTTP/1.1 200", 0), 0u) << r.out;
    }
    EXPECT_TRUE(wait_until([] {
        return all_logs().find("backend marked unhealthy after FastCGI error") != std::string::npos;
    })) << all_logs();
}

TEST_F(PhpSite, ClientsThatHangUpMarkNoBackend) {
    // Each client gives up while its script runs, over both protocols: the exchange its hang-up
    // cuts short says nothing about the backend (two failures would mark it).
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge", "--http1.1", "--http2-prior-knowledge"}) {
        const ProcessResult r = get("/slow.php", {protocol, "--max-time", "1"});
        EXPECT_EQ(r.exit_code, 28) << r.out << r.err;
    }
    // Every exchange is over once kirvo has closed its connections to php-fpm; a line logged
    // after that comes after anything those exchanges logged.
    ASSERT_TRUE(wait_until([] {
        return run_process({"ss", "-Htn", "state", "established", "dport", "=", ":9000"}).out.empty();
    }, 60s));
    const ProcessResult logged = get("/log.php");
    EXPECT_EQ(logged.out.rfind("HTTP/1.1 200", 0), 0u) << logged.out;
    ASSERT_TRUE(wait_until([] { return all_logs().find("php-fpm stderr: ") != std::string::npos; })) << all_logs();
    EXPECT_EQ(all_logs().find("backend marked unhealthy"), std::string::npos) << all_logs();
    EXPECT_EQ(all_logs().find("fastcgi request failed"), std::string::npos) << all_logs();
}

TEST_F(PhpSite, ErrorOutputIsLoggedOrFailsTheRequest) {
    const ProcessResult ok = get("/log.php");
    EXPECT_EQ(ok.out.rfind("HTTP/1.1 200", 0), 0u) << ok.out;
    EXPECT_NE(ok.out.find("logged"), std::string::npos);
    EXPECT_TRUE(wait_until([] { return all_logs().find("php-fpm stderr: ") != std::string::npos; })) << all_logs();
    const ProcessResult strict = get("/strict/log.php");
    EXPECT_EQ(strict.out.rfind("HTTP/1.1 502", 0), 0u) << strict.out;
}

// A socket name whose first byte is NUL is a Linux abstract name.
class PhpAbstractSocket : public PhpSite {
protected:
    std::string extra_locations() override {
        return "  location ^~ /abstract/ {\n    root " + root_ + ";\n    fastcgi_pass unix:" + std::string(1, '\0') +
               "kirvo-fpm-test;\n    strip_prefix on;\n  }\n";
    }
};

TEST_F(PhpAbstractSocket, UnixAndAbstractSockets) {
    const ProcessResult u = get("/unix/info.php");
    EXPECT_NE(u.out.find("info"), std::string::npos) << u.out;
    KirvoRun relay;
    relay.start_program({"/usr/bin/socat", "ABSTRACT-LISTEN:kirvo-fpm-test,fork", "UNIX-CONNECT:" + sock_});
    EXPECT_TRUE(wait_until([&] { return get("/abstract/info.php").out.find("info") != std::string::npos; }));
    relay.stop(SIGTERM);
}

// An address by number is connected to directly, a name through the system resolver (where
// "localhost" may give ::1 first, on which nothing listens: the next address is tried).
TEST_F(PhpSite, AddressesByNumberAndByName) {
    for (const std::string path : {"/app/info.php", "/named/info.php"}) {
        const ProcessResult r = get(path);
        EXPECT_EQ(status_of(r), 200) << path << "\n" << r.out;
        EXPECT_NE(r.out.find("info"), std::string::npos) << path << "\n" << r.out;
    }
}

TEST_F(PhpSite, PathsOutsideTheRootAndSlashRedirects) {
    ASSERT_EQ(::symlink("/etc/hostname", (root_ + "/escape.php").c_str()), 0);
    const ProcessResult link = get("/escape.php");
    EXPECT_EQ(link.out.rfind("HTTP/1.1 404", 0), 0u) << link.out;
    const ProcessResult up = get("/app/../../etc/passwd", {"--path-as-is"});
    EXPECT_EQ(up.out.find("root:"), std::string::npos) << up.out;
    const ProcessResult slash = get("/info.php/?q=1");
    EXPECT_EQ(slash.out.rfind("HTTP/1.1 301", 0), 0u) << slash.out;
    EXPECT_NE(kirvo::test::lowercase(slash.out).find("location: /info.php?q=1"), std::string::npos) << slash.out;
}

// An application's site in the nginx style: files first, everything else to its front script,
// whose answers the PHP location keeps in its FastCGI cache keyed by the address the client sent.
class PhpFrontScript : public PhpSite {
protected:
    std::string extra_servers() override {
        const std::string front = make_docroot("front", {{"index.php", "<?php echo 'front ', $_SERVER['REQUEST_URI'], "
                                                                       "' run ', hrtime(true);\n"}});
        return "server {\n  listen 8080;\n  server_name front.test;\n  root " + front +
               ";\n  index index.php;\n  location / {\n    try_files $uri $uri/ /index.php?$query_string;\n  }\n"
               "  location ~ \\.php$ {\n    fastcgi_pass 127.0.0.1:9000;\n    fastcgi_cache on;\n"
               "    fastcgi_cache_key \"$scheme$host$request_uri\";\n    fastcgi_cache_valid 200 10m;\n  }\n}\n"
               // The same application behind an upstream block whose first server is down.
               "upstream php_pool {\n  server 127.0.0.1:9;\n  server 127.0.0.1:9000;\n}\n"
               "server {\n  listen 8080;\n  server_name pool.test;\n  root " + front +
               ";\n  index index.php;\n  location / {\n    try_files $uri $uri/ /index.php?$args;\n  }\n"
               "  location ~ \\.php$ {\n    fastcgi_pass php_pool;\n  }\n}\n";
    }
    ProcessResult front(const std::string& path) { return get(path, {}, "front.test"); }
};

// Scripts reached by try_files or as a directory's index go to the servers of the location's
// upstream block, passing over one that is down, as scripts named directly do.
TEST_F(PhpFrontScript, HandedOnScriptsUseTheLocationsUpstreamBlock) {
    for (const char* target : {"/index.php?a=1", "/2026/12/17/a-post/?a=1", "/?a=1"}) {
        SCOPED_TRACE(target);
        for (int i = 0; i < 2; ++i) {
            const ProcessResult r = get(target, {}, "pool.test");
            ASSERT_EQ(status_of(r), 200) << r.out << all_logs();
            EXPECT_EQ(response_body(r).rfind("front ", 0), 0u) << r.out;
            EXPECT_NE(response_body(r).find("?a=1 run "), std::string::npos) << r.out;
        }
    }
}

// A pretty URL ends in "/" and names no file: try_files hands it to the front script (no
// redirect to the form without the slash, which the application would send back), and the
// script's answer comes from the cache the second time.
TEST_F(PhpFrontScript, PrettyUrlsWithASlashReachTheScriptAndItsCache) {
    const ProcessResult post = front("/2026/12/17/a-post/");
    ASSERT_EQ(status_of(post), 200) << post.out << all_logs();
    const std::string body = response_body(post);
    EXPECT_EQ(body.rfind("front /2026/12/17/a-post/ run ", 0), 0u) << body;
    const ProcessResult again = front("/2026/12/17/a-post/");
    EXPECT_EQ(response_body(again), body) << "not answered from the cache";
    const ProcessResult other = front("/2026/12/17/other/?x=1");
    EXPECT_EQ(response_body(other).rfind("front /2026/12/17/other/?x=1 run ", 0), 0u) << other.out;
    // The slash form of a file is still sent to the file.
    const ProcessResult slash = front("/index.php/");
    EXPECT_EQ(status_of(slash), 301) << slash.out;
}

// The directory's index is found by routing; the cache key keeps the address the client sent,
// so the script named by its own address is a page of its own.
TEST_F(PhpFrontScript, TheIndexOfADirectoryKeepsTheRequestUriOfTheCacheKey) {
    const ProcessResult root = front("/");
    ASSERT_EQ(status_of(root), 200) << root.out << all_logs();
    EXPECT_EQ(response_body(root).rfind("front / run ", 0), 0u) << root.out;
    const ProcessResult script = front("/index.php");
    EXPECT_EQ(response_body(script).rfind("front /index.php run ", 0), 0u) << script.out;
    EXPECT_EQ(response_body(front("/")), response_body(root));
}

// The same scripts behind a TLS listener: HTTPS is "on" there and only there.
class PhpOverTls : public PhpSite {
protected:
    void SetUp() override {
        const ProcessResult cert = make_certificate("/etc/kirvo/certs", "php.test", {"-addext", "subjectAltName=DNS:php.test"});
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        PhpSite::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until([] { return port_open(8443); })) << all_logs();
    }
    std::string extra_servers() override {
        return "server {\n  listen 8443 ssl http2;\n  server_name php.test;\n  root " + root_ +
               ";\n  ssl_certificate /etc/kirvo/certs/cert.pem;\n  ssl_certificate_key /etc/kirvo/certs/key.pem;\n"
               "  location ~ \\.php$ {\n    root " + root_ + ";\n    fastcgi_pass 127.0.0.1:9000;\n  }\n}\n";
    }
};

TEST_F(PhpOverTls, HttpsIsOnOnlyOverTls) {
    for (const char* protocol : {"--http1.1", "--http2"}) {
        SCOPED_TRACE(protocol);
        const ProcessResult tls = curl({"-k", protocol, "--resolve", "php.test:8443:127.0.0.1",
                                        "https://php.test:8443/server.php"});
        ASSERT_EQ(tls.exit_code, 0) << tls.err;
        EXPECT_NE(tls.out.find("HTTPS=on\n"), std::string::npos) << tls.out;
    }
    const ProcessResult plain = get("/server.php");
    EXPECT_NE(plain.out.find("HTTPS=<unset>\n"), std::string::npos) << plain.out;
}

}  // namespace

// Answers of a location that buffers (the default) and of one that does not.
class PhpAnswers : public PhpSite {
protected:
    std::string extra_locations() override {
        return "  location ^~ /unbuffered/ {\n    root " + root_ +
               ";\n    fastcgi_pass 127.0.0.1:9000;\n    strip_prefix on;\n    fastcgi_buffering off;\n  }\n";
    }

    pid_t worker() {
        std::vector<pid_t> w;
        EXPECT_TRUE(wait_until([&] { return (w = children_named(master_.pid(), "kirvo-worker")).size() == 1; }));
        return w.empty() ? -1 : w.front();
    }

    static std::size_t rss_kib(pid_t pid) {
        const std::string v = status_field(pid, "VmRSS");
        return v.empty() ? 0 : std::stoul(v);
    }

    // The worker's open temporary answer files: (size, mode) of each.
    static std::vector<std::pair<std::uint64_t, unsigned>> answer_files(pid_t pid) {
        std::vector<std::pair<std::uint64_t, unsigned>> out;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
            std::error_code lec;
            const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
            if (lec || target.rfind("/var/lib/kirvo/client-body/", 0) != 0) continue;
            if (target.find("(deleted)") == std::string::npos) continue;
            struct stat st {};
            if (::stat(e.path().c_str(), &st) == 0) out.emplace_back(st.st_size, st.st_mode & 0777);
        }
        return out;
    }
};

TEST_F(PhpAnswers, SixSlowReadersOfLargeAnswersKeepTheWorkerSmall) {
    constexpr std::uint64_t kSize = 60ull * 1024 * 1024;
    const pid_t w = worker();
    ASSERT_GT(w, 0);
    // Warm the road once, so that the idle size includes what any first answer sets up.
    const ProcessResult warm = get("/info.php");
    ASSERT_EQ(status_of(warm), 200) << warm.out;
    const std::size_t idle = rss_kib(w);
    ASSERT_GT(idle, 0u);

    const std::string release = scratch() + "/release-readers";
    std::vector<std::unique_ptr<KirvoRun>> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back(std::make_unique<KirvoRun>());
        readers.back()->start_program({"/usr/bin/python3", source_dir() + "/tests/e2e/php_clients.py", "slow",
                                       std::to_string(kPort), "php.test", "/big60.php?n=" + std::to_string(i),
                                       std::to_string(kSize), release});
    }
    // Every answer has been taken from the application while no client reads: all six wait
    // in temporary files, or (held in memory) the worker has long passed its bound.
    std::size_t peak = 0;
    const bool settled = wait_until(
        [&] {
            peak = std::max(peak, rss_kib(w));
            if (peak > idle + 64 * 1024) return true;
            const auto files = answer_files(w);
            return files.size() == 6 && std::all_of(files.begin(), files.end(), [&](const auto& f) {
                       return f.first >= kSize;
                   });
        },
        120s);
    peak = std::max(peak, rss_kib(w));
    EXPECT_TRUE(settled) << "answer files: " << answer_files(w).size();
    EXPECT_LE(peak, idle + 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    for (const auto& [size, mode] : answer_files(w)) EXPECT_EQ(mode, 0600u);

    write_file(release, "go");
    for (auto& r : readers) {
        ASSERT_TRUE(wait_until([&] { return r->out().find("ok") != std::string::npos || r->stop(0).has_value(); }, 120s));
        EXPECT_NE(r->out().find("ok"), std::string::npos) << r->out() << r->err();
    }
    // The files went with their answers.
    EXPECT_TRUE(wait_until([&] { return answer_files(w).empty(); })) << answer_files(w).size();
    EXPECT_LE(rss_kib(w), idle + 64 * 1024);
}

TEST_F(PhpAnswers, UnbufferedOutputArrivesWhileTheScriptRuns) {
    const std::string release = scratch() + "/release-flush";
    KirvoRun client;
    client.start_program({"/usr/bin/python3", source_dir() + "/tests/e2e/php_clients.py", "first",
                          std::to_string(kPort), "php.test", "/unbuffered/flush.php?release=" + release, "first"});
    // The script waits for the release, so what arrived was sent before it ended.
    ASSERT_TRUE(wait_until([&] { return client.out().find("seen") != std::string::npos; }, 30s))
        << client.out() << client.err() << all_logs();
    write_file(release, "go");
    ASSERT_TRUE(wait_until([&] { return client.out().find("body:") != std::string::npos; }, 30s)) << client.err();
    EXPECT_NE(client.out().find("body:first\nsecond"), std::string::npos) << client.out();
    // Error output after the answer began is logged, not a failure.
    EXPECT_TRUE(wait_until([] { return all_logs().find("late words") != std::string::npos; })) << all_logs();

    // The same script through a buffering location: one whole answer at its end.
    const std::string release2 = scratch() + "/release-flush-2";
    write_file(release2, "go");
    const ProcessResult whole = get("/app/flush.php?release=" + release2);
    EXPECT_EQ(status_of(whole), 200) << whole.out;
    EXPECT_EQ(response_body(whole), "first\nsecond");
}
