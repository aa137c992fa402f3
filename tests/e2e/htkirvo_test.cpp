// Sites whose requests outside every location are decided by per-directory override files,
// served by the real binary with a real php-fpm behind the PHP location.

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;

const std::string kRootOverrides = R"(# A front controller in the common form
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteBase /
RewriteRule ^index\.php$ - [L]
RewriteRule ^old-page$ /new-page [R=301,L]
RewriteRule ^secret - [F]
RewriteRule ^removed - [G]
RewriteCond %{HTTP_HOST} !^(?=wp)
RewriteRule ^look$ /lookaround-tested-false [R,L]
RewriteRule ^(a+)+$ /pathological [R,L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /index.php [L]
</IfModule>
<FilesMatch "\.(ini|log)$">
Require all denied
</FilesMatch>
<IfModule mod_headers.c>
  <IfModule !mod_php.c>
    <Files "backup.sql">
      Deny from all
    </Files>
  </IfModule>
</IfModule>
)";

// The rules of a front controller, as applications ship them.
const std::string kFrontRules =
    "RewriteEngine On\nRewriteBase /\nRewriteRule ^index\\.php$ - [L]\n"
    "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule . /index.php [L]\n";

std::string override_site(const std::string& name, const std::string& root, const std::string& extra) {
    return "server {\n  listen " + std::to_string(kPort) + ";\n  server_name " + name + ";\n  root " + root +
           ";\n  htkirvo on;\n" + extra + "}\n";
}

struct Answer {
    int status = 0;
    std::string location;  // empty when absent
    std::string body;
    bool has_location = false;
};

Answer ask(const std::string& host, const std::string& target) {
    const std::string head_file = scratch() + "/head.txt";
    const ProcessResult r = curl({"-D", head_file, "-H", "Host: " + host, "http://127.0.0.1:8080" + target});
    Answer a;
    a.body = r.out;
    std::istringstream in(read_file(head_file));
    std::string line;
    if (std::getline(in, line) && line.size() > 12) a.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string lower = kirvo::test::lowercase(line);
        if (lower.rfind("location:", 0) == 0) {
            a.has_location = true;
            a.location = line.substr(9);
            while (!a.location.empty() && a.location.front() == ' ') a.location.erase(0, 1);
        }
    }
    return a;
}

class Overrides : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_docroot("wp", {{".htkirvo", kRootOverrides},
                                    {"index.php", "<?php echo 'front REQUEST_URI=', $_SERVER['REQUEST_URI'], "
                                                  "' SCRIPT_NAME=', $_SERVER['SCRIPT_NAME'], ' QUERY_STRING=', "
                                                  "$_SERVER['QUERY_STRING'];"},
                                    {"style.css", "body { color: red }\n"},
                                    {"config.ini", "secret=1\n"},
                                    {"backup.sql", "dump\n"},
                                    {"private/.htkirvo", "Deny from all\n"},
                                    {"private/file.txt", "hidden\n"},
                                    {"changing/x", "x\n"},
                                    {"changing/.htkirvo", "RewriteEngine On\nRewriteRule ^changing/x$ /first [R,L]\n"}});
        plain_root_ = make_docroot("plain", {{"style.css", "plain\n"}});
        std::string doubling = "RewriteEngine On\n";
        for (int i = 0; i < 40; ++i) doubling += "RewriteRule ^(.*)$ /$1$1\n";
        grow_root_ = make_docroot("grow", {{".htkirvo", doubling}, {"style.css", "grow\n"}});
        // A front controller whose answers the PHP location keeps in its FastCGI cache, keyed by
        // the address the client sent; its index files are PHP scripts.
        front_root_ = make_docroot("front", {{".htkirvo", kFrontRules},
                                             {"index.php", "<?php echo 'front ', $_SERVER['REQUEST_URI'], ' run ', "
                                                           "hrtime(true);"},
                                             {"sub/index.php", "<?php echo 'sub ', $_SERVER['REQUEST_URI'];"},
                                             {"sub/page.txt", "page\n"},
                                             {"locked/index.php", "<?php echo 'locked script ran';"},
                                             {"locked/.htkirvo", "<Files index.php>\nRequire all denied\n</Files>\n"}});
        fpm_.start(9000);
        if (HasFatalFailure()) return;
        write_main_config(main_config(1));
        write_site("front", override_site("front.test", front_root_,
                                          "  index index.php;\n  location ~ \\.php$ {\n"
                                          "    fastcgi_pass 127.0.0.1:9000;\n    fastcgi_cache on;\n"
                                          "    fastcgi_cache_key \"$scheme$host$request_uri\";\n"
                                          "    fastcgi_cache_valid 200 10m;\n  }\n"));
        write_site("wp", override_site("wp.test", root_, "  location ~ \\.php$ { fastcgi_pass 127.0.0.1:9000; }\n"));
        write_site("guarded", override_site("guarded.test", plain_root_, "  https_redirect on;\n"));
        write_site("denied", override_site("denied.test", plain_root_, "  deny 127.0.0.1;\n"));
        write_site("grow", override_site("grow.test", grow_root_, ""));
        start_master(master_, kPort);
    }
    void TearDown() override {
        master_.stop();
        fpm_.stop();
    }

    std::string root_;
    std::string front_root_;
    std::string plain_root_;
    std::string grow_root_;
    PhpFpm fpm_;
    KirvoRun master_;
};

TEST_F(Overrides, TheFilesDecideAlongThePath) {
    struct Case {
        std::string target;
        int status;
        std::string location;  // expected Location, when the answer has one
        std::string body;      // a text the body holds
    } cases[] = {
        // Existing files are served directly; everything else goes to the front controller,
        // which sees the path and query the client asked for.
        {"/style.css", 200, "", "body { color: red }"},
        {"/blog/2024/hello-world?p=1", 200, "",
         "front REQUEST_URI=/blog/2024/hello-world?p=1 SCRIPT_NAME=/index.php QUERY_STRING=p=1"},
        {"/index.php", 200, "", "front REQUEST_URI=/index.php SCRIPT_NAME=/index.php QUERY_STRING="},
        {"/private/file.txt", 403, "", "access denied by htkirvo"},
        {"/old-page?x=1&y=2", 301, "/new-page?x=1&y=2", ""},
        {"/secret/plans", 403, "", "access denied by htkirvo"},
        {"/removed", 410, "", ""},
        {"/config.ini", 403, "", "access denied by htkirvo"},
        {"/backup.sql", 403, "", "access denied by htkirvo"},
        {"/look", 302, "/lookaround-tested-false", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Answer a = ask("wp.test", c.target);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.location.empty()) {
            EXPECT_EQ(a.location, c.location);
        }
        if (!c.body.empty()) {
            EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
        }
    }
    // The gone answer carries an empty Location header and no body.
    const Answer gone = ask("wp.test", "/removed");
    EXPECT_TRUE(gone.has_location);
    EXPECT_TRUE(gone.body.empty());

    // Long subjects against patterns that backtrack in other engines answer all the same.
    const std::string as(60 * 1024, 'a');
    const Answer matched = ask("wp.test", "/" + as);
    EXPECT_EQ(matched.status, 302);
    EXPECT_EQ(matched.location, "/pathological");
    const Answer missed = ask("wp.test", "/" + as + "!");
    EXPECT_EQ(missed.status, 200);
    EXPECT_NE(missed.body.find("front REQUEST_URI=/" + as + "! SCRIPT_NAME=/index.php"), std::string::npos);
}

TEST_F(Overrides, AChangedFileTakesEffectAtOnce) {
    EXPECT_EQ(ask("wp.test", "/changing/x").location, "/first");
    write_file(root_ + "/changing/.htkirvo", "RewriteEngine On\nRewriteRule ^changing/x$ /second [R,L]\n");
    EXPECT_EQ(ask("wp.test", "/changing/x").location, "/second");
    write_file(root_ + "/changing/.htkirvo", "Deny from all\n");
    EXPECT_EQ(ask("wp.test", "/changing/x").status, 403);
}

TEST_F(Overrides, RulesThatDoubleThePathEndWithAnError) {
    std::vector<pid_t> workers;
    ASSERT_TRUE(wait_until([&] { return (workers = children_named(master_.pid(), "kirvo-worker")).size() == 1; }));
    const auto rss = [&] { return std::stoul(status_field(workers.front(), "VmRSS")); };
    // Each of the forty rules doubles the path: the first path past 8 KiB ends the evaluation.
    (void)ask("grow.test", "/warm-up");
    const std::size_t before = rss();
    for (const char* target : {"/abc", "/a/b/c/d", "/x?q=1"}) {
        SCOPED_TRACE(target);
        const Answer a = ask("grow.test", target);
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_NE(a.body.find("rewritten path too long"), std::string::npos) << a.body;
    }
    EXPECT_LE(rss(), before + 64 * 1024) << "worker grew from " << before << " KiB";
    EXPECT_EQ(children_named(master_.pid(), "kirvo-worker"), workers);
}

TEST_F(Overrides, TheSitePolicyHoldsOnThisRoad) {
    const Answer redirected = ask("guarded.test", "/style.css?v=2");
    EXPECT_EQ(redirected.status, 308);
    EXPECT_EQ(redirected.location, "https://guarded.test/style.css?v=2");
    const Answer refused = ask("denied.test", "/style.css");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("access denied"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("plain"), std::string::npos);
}

// A directory whose index is a PHP script is answered by the PHP location (with or without a
// query), as is a path the rules rewrite to the front script; the location's cache keeps each
// page by the address the client sent, so a rewritten page is answered from it the second
// time, and / and /index.php stay two pages.
TEST_F(Overrides, PhpIndexesAndRewritesGoThroughThePhpLocationAndItsCache) {
    const Answer root = ask("front.test", "/");
    ASSERT_EQ(root.status, 200) << root.body;
    EXPECT_EQ(root.body.rfind("front / run ", 0), 0u) << root.body;
    const Answer query = ask("front.test", "/?p=7");
    EXPECT_EQ(query.status, 200) << query.body;
    EXPECT_EQ(query.body.rfind("front /?p=7 run ", 0), 0u) << query.body;
    const Answer sub = ask("front.test", "/sub/");
    EXPECT_EQ(sub.status, 200) << sub.body;
    EXPECT_EQ(sub.body, "sub /sub/");
    EXPECT_EQ(ask("front.test", "/sub/page.txt").body, "page\n");

    const Answer post = ask("front.test", "/2026/12/17/a-post/");
    ASSERT_EQ(post.status, 200) << post.body;
    EXPECT_EQ(post.body.rfind("front /2026/12/17/a-post/ run ", 0), 0u) << post.body;
    EXPECT_EQ(ask("front.test", "/2026/12/17/a-post/").body, post.body) << "not answered from the cache";
    const Answer other = ask("front.test", "/2026/12/17/other/");
    EXPECT_EQ(other.body.rfind("front /2026/12/17/other/ run ", 0), 0u) << other.body;

    EXPECT_EQ(ask("front.test", "/").body, root.body) << "not answered from the cache";
    const Answer script = ask("front.test", "/index.php");
    EXPECT_EQ(script.body.rfind("front /index.php run ", 0), 0u) << script.body;
}

// A section refusing a script by its name refuses it however it is reached: named, or as the
// index of its directory.
TEST_F(Overrides, ARefusedIndexScriptIsRefusedAsTheDirectorysIndex) {
    for (const char* target : {"/locked/index.php", "/locked/", "/locked/?p=1", "/locked//"}) {
        SCOPED_TRACE(target);
        const Answer a = ask("front.test", target);
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_EQ(a.body.find("locked script ran"), std::string::npos) << a.body;
    }
}

}  // namespace
