// Real PHP applications from Debian's packages, unchanged, behind a real php-fpm and MariaDB:
// WordPress in both ways of configuring PHP (an nginx-style site with try_files and a PHP
// location, and an override-file site with WordPress's usual rewrite rules), and DokuWiki's
// front page on an override-file site. Slow by nature: one flow per test. WordPress's PHP
// location keeps answers in the FastCGI cache, and the flow ends with a visitor's pages read
// through it.
//
// A step that fails until a known fault is mended is named, with that fault, in the test's
// pending list: its failure skips the test (every other step must pass) instead of failing it.
// Drop an entry once its fault is mended, so that the step guards against its return.

#include <sys/stat.h>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 18080;
constexpr std::uint16_t kFpmPort = 9000;
const std::string kWordPress = "/usr/share/wordpress";
const std::string kDokuWiki = "/usr/share/dokuwiki";
const std::string kCacheDir = "/var/lib/kirvo/cache";

// The packages a flow needs, by one file each; the first one missing, or empty.
std::string missing_package(const std::vector<std::pair<std::string, std::string>>& needs) {
    for (const auto& [package, file] : needs)
        if (!std::filesystem::exists(file)) return package + " (no " + file + ")";
    return {};
}

// A MariaDB server of the test's own on a socket in the scratch space, its data directory made
// there by mariadb-install-db.
class MariaDb {
public:
    ~MariaDb() { stop(); }

    void start() {
        dir_ = scratch() + "/mariadb";
        socket_ = dir_ + "/mariadb.sock";
        std::filesystem::remove_all(dir_);  // a fresh server for each test
        // Temporary tables go to a directory of the test's own: servers of tests running side by
        // side in other namespaces may have the same process id, and so the same file names.
        std::filesystem::create_directories(dir_ + "/tmp");
        ::chmod(dir_.c_str(), 0755);
        const ProcessResult made = run_process({"mariadb-install-db", "--no-defaults", "--user=root",
                                                "--datadir=" + dir_ + "/data", "--skip-test-db",
                                                "--auth-root-authentication-method=socket", "--tmpdir=" + dir_ + "/tmp"},
                                               180s);
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        run_.start_program({"/usr/sbin/mariadbd", "--no-defaults", "--user=root", "--datadir=" + dir_ + "/data",
                            "--tmpdir=" + dir_ + "/tmp",
                            "--socket=" + socket_, "--skip-networking", "--pid-file=" + dir_ + "/mariadb.pid",
                            "--log-error=" + dir_ + "/mariadb.err", "--innodb-buffer-pool-size=32M"});
        ASSERT_TRUE(wait_until([&] { return sql("SELECT 1").exit_code == 0; }, 120s))
            << read_file(dir_ + "/mariadb.err");
    }

    ProcessResult sql(const std::string& statements) const {
        return run_process({"mariadb", "--no-defaults", "-S", socket_, "-u", "root", "-e", statements}, 60s);
    }

    void stop() {
        if (!socket_.empty()) run_.stop(SIGTERM, 60s);
        socket_.clear();
    }
    const std::string& socket() const { return socket_; }

private:
    std::string dir_;
    std::string socket_;
    KirvoRun run_;
};

// A package's directory with files of the test's own laid over it (an overlay in the test's
// mount namespace, until unmount_package_dir): the package stays as installed.
void overlay_package_dir(const std::string& dir, const std::map<std::string, std::string>& files) {
    const std::string base = scratch() + "/overlay" + dir;
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    const ProcessResult r = run_process({"mount", "-t", "overlay", "overlay", "-o",
                                         "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work",
                                         dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& [rel, text] : files) {
        write_file(dir + "/" + rel, text);
        ::chmod((dir + "/" + rel).c_str(), 0644);
    }
}

void clear_directory(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

void unmount_package_dir(const std::string& dir) {
    const std::string mounts = read_file("/proc/self/mounts");
    if (mounts.find(" " + dir + " overlay ") != std::string::npos) run_process({"umount", dir});
}

std::string all_logs() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/var/log/kirvo"))
        if (e.path().extension() == ".log") out += "== " + e.path().string() + "\n" + read_file(e.path());
    return out;
}

// The PHP location both styles share: every script under the document root goes to php-fpm.
const std::string kPhpLocation = "  location ~ \\.php$ {\n    fastcgi_pass 127.0.0.1:9000;\n  }\n";

// WordPress's PHP location with its answers kept in the FastCGI cache, keyed by the address the
// client sent; a request with any cookie (a logged-in user) neither reads nor fills it.
const std::string kCachedPhpLocation =
    "  location ~ \\.php$ {\n    fastcgi_pass 127.0.0.1:9000;\n    fastcgi_cache on;\n"
    "    fastcgi_cache_key \"$scheme$host$request_uri\";\n    fastcgi_cache_valid 200 10m;\n"
    "    fastcgi_cache_bypass $http_cookie;\n    fastcgi_no_cache $http_cookie;\n  }\n";

// A known fault that a mend still waits for: what it is, and a text that a step failing through
// it prints (a step that fails otherwise fails the test).
struct Fault {
    std::string what, sign;
};
// A step of the WordPress flow that fails until the faults it names are mended.
struct Pending {
    std::string step;
    std::vector<Fault> faults;
};

// WordPress's usual rewrite rules, as it writes them into a .htaccess file.
const std::string kWordPressRules =
    "# BEGIN WordPress\n"
    "<IfModule mod_rewrite.c>\n"
    "RewriteEngine On\n"
    "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\n"
    "RewriteBase /\n"
    "RewriteRule ^index\\.php$ - [L]\n"
    "RewriteCond %{REQUEST_FILENAME} !-f\n"
    "RewriteCond %{REQUEST_FILENAME} !-d\n"
    "RewriteRule . /index.php [L]\n"
    "</IfModule>\n"
    "# END WordPress\n";

class WordPress : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missing_package({{"wordpress", kWordPress + "/wp-settings.php"},
                                                     {"wordpress-theme-twentytwentythree",
                                                      kWordPress + "/wp-content/themes/twentytwentythree/theme.json"},
                                                     {"mariadb-server", "/usr/sbin/mariadbd"},
                                                     {"php8.2-mysql", "/etc/php/8.2/mods-available/mysqli.ini"},
                                                     {"php8.2-fpm", "/usr/sbin/php-fpm8.2"}});
        if (!missing.empty()) GTEST_SKIP() << "package missing: " << missing << "; scripts/install-deps installs it";

        db_.start();
        if (HasFatalFailure()) return;
        const ProcessResult made = db_.sql(
            "CREATE DATABASE wordpress; CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-secret';"
            "GRANT ALL ON wordpress.* TO 'wp'@'localhost';");
        ASSERT_EQ(made.exit_code, 0) << made.err;
        // Debian's WordPress reads the configuration of the host it is asked for.
        std::string config = "<?php\ndefine('DB_NAME', 'wordpress');\ndefine('DB_USER', 'wp');\n"
                             "define('DB_PASSWORD', 'wp-secret');\ndefine('DB_HOST', 'localhost:" +
                             db_.socket() + "');\n";
        for (const char* key : {"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT",
                                "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"})
            config += std::string("define('") + key + "', 'kirvo-e2e-" + key + "');\n";
        write_file("/etc/wordpress/config-wp.test.php", config);
        ::chmod("/etc/wordpress/config-wp.test.php", 0644);

        fpm_.start(kFpmPort, "", "www-data");
        if (HasFatalFailure()) return;
        write_main_config(main_config(1));
        // Each flow starts with an empty cache (the tests of one process share /var).
        clear_directory(kCacheDir);
    }
    void TearDown() override {
        master_.stop();
        fpm_.stop();
        db_.stop();
        unmount_package_dir(kWordPress);
    }

    void serve(const std::string& site) {
        write_site("wordpress", site);
        master_.start();
        ASSERT_TRUE(wait_until([] { return port_open(kPort); }, 90s)) << master_.err() << all_logs();
    }

    // The browser-like flow: one line per step, with the answer of each step that went wrong. The
    // test passes when every step passes; when only steps of `pending` failed it is skipped,
    // naming the faults they wait for.
    void browse(const std::vector<Pending>& pending) {
        std::vector<std::string> args{"/usr/bin/python3", source_dir() + "/tests/e2e/wordpress_flow.py",
                                      std::to_string(kPort), "wp.test"};
        for (const Pending& p : pending) {
            std::string arg = p.step;
            for (const Fault& f : p.faults) arg += "|" + f.sign;
            args.push_back("--pending");
            args.push_back(arg);
        }
        const ProcessResult r = run_process(args, 600s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << "\nphp-fpm:\n" << fpm_.log() << "\n" << all_logs();
        std::string waiting;
        for (const Pending& p : pending) {
            if (r.out.find("PENDING " + p.step + ":") == std::string::npos) continue;
            waiting += "\n- " + p.step + ":";
            for (const Fault& f : p.faults) waiting += "\n  " + f.what;
        }
        if (!waiting.empty())
            GTEST_SKIP() << "every other step passed; these wait for a mend:" << waiting << "\n\n" << r.out;
    }

    MariaDb db_;
    PhpFpm fpm_;
    KirvoRun master_;
};

// The nginx way: static files first, everything else to index.php, and a PHP location.
TEST_F(WordPress, InstallsPublishesAndServesPrettyUrlsOnAnNginxStyleSite) {
    serve("server {\n  listen 18080;\n  server_name wp.test;\n  root " + kWordPress +
          ";\n  index index.php;\n"
          "  location / {\n    try_files $uri $uri/ /index.php?$query_string;\n  }\n" +
          kCachedPhpLocation + "}\n");
    if (HasFatalFailure()) return;
    browse({});
}

// The override-file way: WordPress's own rewrite rules in the document root's .htkirvo.
TEST_F(WordPress, InstallsPublishesAndServesPrettyUrlsOnAnOverrideFileSite) {
    overlay_package_dir(kWordPress, {{".htkirvo", kWordPressRules}});
    if (HasFatalFailure()) return;
    serve("server {\n  listen 18080;\n  server_name wp.test;\n  root " + kWordPress +
          ";\n  htkirvo on;\n  index index.php;\n" + kCachedPhpLocation + "}\n");
    if (HasFatalFailure()) return;
    browse({});
}

TEST(DokuWiki, FrontPageAnswersOnAnOverrideFileSite) {
    const std::string missing = missing_package(
        {{"dokuwiki", kDokuWiki + "/doku.php"}, {"php8.2-fpm", "/usr/sbin/php-fpm8.2"}});
    if (!missing.empty()) GTEST_SKIP() << "package missing: " << missing << "; scripts/install-deps installs it";

    // The wiki's start page, kept where the package keeps its pages, as its own user.
    const std::string page = "/var/lib/dokuwiki/data/pages/start.txt";
    write_file(page, "====== Kirvo wiki ======\n\nThis page is served unchanged.\n");
    const ProcessResult owned = run_process({"chown", "www-data:www-data", page});
    ASSERT_EQ(owned.exit_code, 0) << owned.err;

    PhpFpm fpm;
    fpm.start(kFpmPort, "", "www-data");
    if (HasFatalFailure()) return;
    write_main_config(main_config(1));
    write_site("wiki", "server {\n  listen 18080;\n  server_name wiki.test;\n  root " + kDokuWiki +
                           ";\n  htkirvo on;\n  index doku.php;\n" + kPhpLocation + "}\n");
    KirvoRun master;
    master.start();
    ASSERT_TRUE(wait_until([] { return port_open(kPort); }, 90s)) << master.err() << all_logs();

    // The wiki's front script shows the start page; so does the document root, whose index it is.
    const auto shows_the_page = [&](const std::string& target) {
        const ProcessResult r = curl({"-i", "-H", "Host: wiki.test:18080", "http://127.0.0.1:18080" + target});
        const bool ok = r.out.rfind("HTTP/1.1 200", 0) == 0 && r.out.find("Kirvo wiki") != std::string::npos &&
                        r.out.find("This page is served unchanged.") != std::string::npos;
        return std::make_pair(ok, r.out.substr(0, 2000));
    };
    const auto [script_ok, script] = shows_the_page("/doku.php");
    EXPECT_TRUE(script_ok) << script << "\n" << fpm.log() << all_logs();
    const auto [front_ok, front] = shows_the_page("/");
    EXPECT_TRUE(front_ok) << front << "\n" << fpm.log() << all_logs();
    master.stop();
    fpm.stop();
}

// The PHP sites that operators are told to copy pass the configuration test as they stand, with
// no directive left unsupported.
TEST(PhpExamples, PassTheConfigurationTest) {
    write_main_config(main_config(1));
    for (const char* name : {"wordpress", "wordpress-htkirvo"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all("/etc/kirvo/sites-enabled");
        write_site(name, read_file(source_dir() + "/examples/sites-available/" + name + ".conf"));
        KirvoRun t;
        t.start({"-t"});
        EXPECT_EQ(exit_code(t.stop(0)), 0) << t.err();
        EXPECT_EQ(t.out(), "Configuration OK.\n") << t.err();
        EXPECT_EQ(t.err(), "");
    }
}

}  // namespace
