// The decision of the override files along a request path: (tree of files, request, outcome).
#include "htkirvo/evaluate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "logging/capture.hpp"
#include "support/temp_dir.hpp"

namespace kirvo::htkirvo {
namespace {

using Outcome = HtkirvoOutcome;

// Leaving out `query` means that the outcome has no query at all, which is not the same as an
// empty one: a target ending in `?` is expected as rewrite("/new", "").
Outcome rewrite(std::string path, std::optional<std::string> query = std::nullopt) {
    return Outcome{Outcome::Rewrite{std::move(path), std::move(query)}};
}
// The status is passed on as given, so the cases can expect values such as 999 and 1000. A rule
// with G is expected in this form too, as an empty location with 410.
Outcome redirect(std::string location, std::uint16_t status) {
    return Outcome{Outcome::Redirect{std::move(location), status}};
}
const Outcome FORBIDDEN{Outcome::Forbidden{}};
const Outcome UNCHANGED{Outcome::Unchanged{}};
const Outcome TOO_LONG{Outcome::TooLong{}};

// Text for the failure message in run_cases. An empty query prints as `Rewrite /new?` and an
// absent one as `Rewrite /new (no query)`, so the two can be told apart. The last return takes
// whatever the tests above it let through, so a new alternative of Outcome needs its own branch or
// it will print as "Unchanged".
std::string show(const Outcome& o) {
    if (const auto* r = std::get_if<Outcome::Rewrite>(&o.value))
        return "Rewrite " + r->path + (r->query ? "?" + *r->query : " (no query)");
    if (const auto* r = std::get_if<Outcome::Redirect>(&o.value))
        return "Redirect " + std::to_string(r->status) + " '" + r->location + "'";
    if (std::holds_alternative<Outcome::Forbidden>(o.value)) return "Forbidden";
    if (std::holds_alternative<Outcome::TooLong>(o.value)) return "TooLong";
    return "Unchanged";
}

// The cases fill this by position, as in {"/a", false, "POST"}, so the order of the fields
// matters. A target alone means a GET in the clear.
struct Request {
    std::string target;  // path and query as received
    bool tls = false;
    std::string method = "GET";
};

// Files by path below `base`; a path ending in "/" is a directory.
void write_tree(const std::string& base, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, text] : files) {
        const std::string path = base + "/" + rel;
        // For an entry such as "d/" the parent path is `d` itself, so this call already makes the
        // directory and nothing is left to write. For "a/b.txt" it makes `a`. Parents are made for
        // each entry, so the sorted order of the map does not matter.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (rel.ends_with("/")) continue;
        // "wb" truncates, so a second call with the same name replaces the file's text, which
        // ChangesTakeEffectAtOnce relies on. Bytes go out as they are, including ones that are not
        // valid UTF-8.
        FILE* f = std::fopen(path.c_str(), "wb");
        // A fatal assertion returns from this function only, which is why it has to return void;
        // the caller carries on.
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    Request request;
    Outcome expected;
};

// Fixture that writes a tree of files below `root`, derives a context from a request and evaluates
// the one against the other. A test either calls tree() and eval() itself, working in `dir`, or
// hands its cases to run_cases, which points `root` at a new directory for each of them.
class HtkirvoEvaluate : public ::testing::Test {
protected:
    // Has to stay above `root`, whose initializer calls dir.path(): members are initialized in the
    // order of their declaration.
    test::TempDir dir;
    std::string root = dir.path();

    void tree(const std::map<std::string, std::string>& files) { write_tree(root, files); }

    // Derives the request's fields from its target. "/a/b?k=v" gives the path "/a/b", the query
    // "k=v", the request line "GET /a/b?k=v HTTP/1.1" and a file name of `root` followed by
    // "/a/b". Nothing is percent-decoded on the way.
    HtkirvoContext context(const Request& r) const {
        HtkirvoContext c;
        const std::size_t q = r.target.find('?');
        c.path = r.target.substr(0, q);
        // "/old?" sets an empty query, while a target without `?` leaves the field as constructed.
        // In that second case `q` is npos, and the substr above takes the whole target.
        if (q != std::string::npos) c.query = r.target.substr(q + 1);
        c.the_request = r.method + " " + r.target + " HTTP/1.1";
        // The conditions on HTTP_HOST in the cases are written against this fixed name.
        c.host = "example.com";
        c.document_root = root;
        c.request_filename = root;
        for (const auto& seg : std::filesystem::path(c.path)) {
            const std::string s = seg.string();
            // Iterating over a path yields "/" for the root and an empty element for a trailing
            // slash; neither may add to the file name. ".." is dropped, not resolved, so
            // "/a/../x/y" becomes `root` followed by "/a/x/y".
            if (s.empty() || s == "/" || s == "..") continue;
            c.request_filename += "/" + s;
        }
        c.method = r.method;
        c.remote_addr = "192.0.2.7";
        c.is_tls = r.tls;
        return c;
    }

    // The path goes in twice, once as the path to walk below `root` and once inside the context.
    // Both come from the same target, so they agree.
    Outcome eval(const Request& r) {
        const HtkirvoContext c = context(r);
        return evaluate(root, c.path, c);
    }

    // Each case in a fresh root of its own.
    void run_cases(const std::vector<Case>& cases) {
        // Leaves `root` naming the last case's directory, whose TempDir has gone out of scope by
        // then. A test that goes on after this call has to set `root` again, as FileTests does.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Declared inside the loop so that no case finds the override files of the one before
            // it.
            test::TempDir scratch;
            root = scratch.path();
            tree(c.files);
            const Outcome got = eval(c.request);
            // Not fatal, so the remaining cases still run after a mismatch.
            EXPECT_EQ(got, c.expected) << show(got) << " instead of " << show(c.expected);
        }
    }
};

// A pattern sees the whole path even in a deeper file: for "/blog/x" the subject is "blog/x", so
// `^x$` in blog/.htkirvo fails where `^blog/x$` matches. The engine switch and the base carry over
// from the root's file to deeper ones until they are set again, which is how `y` becomes "/two/y".
// Access works the same way, with the deeper grant replacing the root's denial. In "/a/../x/y" the
// `..` does not lead back out of `a`, so the denial in x/.htkirvo must not show.
TEST_F(HtkirvoEvaluate, FilesAlongThePath) {
    run_cases({
        {"no override file anywhere", {{"a/b.txt", "x"}}, {"/a/b.txt"}, UNCHANGED},
        {"the subject is the whole path without its first slash",
         {{".htkirvo", "RewriteEngine On"}, {"blog/.htkirvo", "RewriteRule ^x$ y [L]"}},
         {"/blog/x"},
         UNCHANGED},
        {"a deeper file's rule runs with the root's engine",
         {{".htkirvo", "RewriteEngine On"}, {"blog/.htkirvo", "RewriteRule ^blog/x$ /y [L]"}},
         {"/blog/x"},
         rewrite("/y")},
        {"the root's rules run first",
         {{".htkirvo", "RewriteEngine On\nRewriteRule ^blog/x$ /root [L]"},
          {"blog/.htkirvo", "RewriteRule ^blog/x$ /deep [L]"}},
         {"/blog/x"},
         rewrite("/root")},
        {"a later base replaces an earlier one",
         {{".htkirvo", "RewriteEngine On\nRewriteBase /one/"}, {"d/.htkirvo", "RewriteBase /two/\nRewriteRule ^d/x$ y"}},
         {"/d/x"},
         rewrite("/two/y")},
        {"granted below a denied root",
         {{".htkirvo", "Require all denied"}, {"open/.htkirvo", "Require all granted"}},
         {"/open/page"},
         UNCHANGED},
        {"denied outside the granted directory",
         {{".htkirvo", "Require all denied"}, {"open/.htkirvo", "Require all granted"}},
         {"/other/page"},
         FORBIDDEN},
        {"a file below a segment that is no directory is never read",
         {{".htkirvo", ""}, {"a", "file"}, {"x/.htkirvo", "Deny from all"}},
         {"/a/../x/y"},
         UNCHANGED},
        {"empty, . and .. segments are skipped; segments stay encoded",
         {{"sub dir/.htkirvo", "Deny from all"}, {"sub%20dir/.htkirvo", "Allow from all"}},
         {"/./sub%20dir//x"},
         UNCHANGED},
        {"an unreadable file counts as absent",
         {{".htkirvo", "RewriteBase /caf\xe9"}, {"d/.htkirvo", "Deny from all"}},
         {"/d/x"},
         FORBIDDEN},
    });
}

// A target without `?` keeps the request's query and one with `?` replaces it. QSA joins the two,
// "x=1" and "y=2" giving "x=1&y=2", and adds no `&` when the request's query is empty. A denial
// stays pending while later rules run: a redirect overrides it, a rewrite does not. A relative
// target is put after the last slash of the base, so `y` gives "/y" under "/blog" and "/blog/y"
// under "/blog/". A group that took no part in the match expands to nothing, which turns `/x$2y`
// into "/xy".
TEST_F(HtkirvoEvaluate, RewriteRules) {
    // A std::string and not a literal, because `on + "..."` would not compile with two literals.
    // Cases that leave it out start with the engine off.
    const std::string on = "RewriteEngine On\n";
    run_cases({
        {"catch-all to index.php keeps the query",
         {{".htkirvo", on + "RewriteRule ^(.*)$ index.php [L]"}},
         {"/a/b?k=v"},
         rewrite("/index.php", "k=v")},
        {"engine off: rules do nothing", {{".htkirvo", "RewriteRule ^ /x [L]"}}, {"/a"}, UNCHANGED},
        {"engine switched off again", {{".htkirvo", on + "RewriteEngine off\nRewriteRule ^ /x"}}, {"/a"}, UNCHANGED},
        {"QSA appends the request's query", {{".htkirvo", on + "RewriteRule ^old$ /new?x=1 [QSA,L]"}}, {"/old?y=2"},
         rewrite("/new", "x=1&y=2")},
        {"without QSA the new query replaces it", {{".htkirvo", on + "RewriteRule ^old$ /new?x=1 [L]"}},
         {"/old?y=2"}, rewrite("/new", "x=1")},
        {"a final ? leaves an empty, present query", {{".htkirvo", on + "RewriteRule ^old$ /new? [L]"}},
         {"/old?y=2"}, rewrite("/new", "")},
        {"QSA with an empty query", {{".htkirvo", on + "RewriteRule ^old$ /new?x=1 [QSA]"}}, {"/old?"},
         rewrite("/new", "x=1")},
        {"absolute target: 302 with the query", {{".htkirvo", on + "RewriteRule ^old$ https://other.example/new"}},
         {"/old?a=1"}, redirect("https://other.example/new?a=1", 302)},
        {"absolute target with R=301", {{".htkirvo", on + "RewriteRule ^old$ https://other.example/new [R=301]"}},
         {"/old?a=1"}, redirect("https://other.example/new?a=1", 301)},
        {"R without a status", {{".htkirvo", on + "RewriteRule ^x$ /y [R]"}}, {"/x"}, redirect("/y", 302)},
        {"R=999 is kept", {{".htkirvo", on + "RewriteRule ^x$ /y [R=999]"}}, {"/x"}, redirect("/y", 999)},
        {"R=1000 is left to the pipeline", {{".htkirvo", on + "RewriteRule ^x$ /y [R=1000]"}}, {"/x"},
         redirect("/y", 1000)},
        {"F with -", {{".htkirvo", on + "RewriteRule ^secret - [F]"}}, {"/secret/a"}, FORBIDDEN},
        {"G with -", {{".htkirvo", on + "RewriteRule ^old - [G]"}}, {"/old"}, redirect("", 410)},
        {"F with a target", {{".htkirvo", on + "RewriteRule ^a /b [F]"}}, {"/a"}, FORBIDDEN},
        {"deny then a redirect: the redirect wins", {{".htkirvo", "Deny from all\n" + on + "RewriteRule ^ /y [R]"}},
         {"/a"}, redirect("/y", 302)},
        {"deny then a rewrite: forbidden", {{".htkirvo", "Deny from all\n" + on + "RewriteRule ^ /y [L]"}}, {"/a"},
         FORBIDDEN},
        {"a redirect ends the list before a later deny",
         {{".htkirvo", on + "RewriteRule ^ /y [R=301]\nDeny from all"}}, {"/a"}, redirect("/y", 301)},
        {"S=1 skips the next rule", {{".htkirvo", on + "RewriteRule ^ - [S=1]\nRewriteRule ^ /one [L]\nRewriteRule ^ /two [L]"}},
         {"/a"}, rewrite("/two")},
        {"relative target under a base without a final slash",
         {{".htkirvo", on + "RewriteBase /blog\nRewriteRule ^x$ y"}}, {"/x"}, rewrite("/y")},
        {"relative target under a base with a final slash",
         {{".htkirvo", on + "RewriteBase /blog/\nRewriteRule ^x$ y"}}, {"/x"}, rewrite("/blog/y")},
        {"a target equal to the path is no change", {{".htkirvo", on + "RewriteRule ^(.*)$ $1"}}, {"/a"}, UNCHANGED},
        {"rules run on after a rewrite without L",
         {{".htkirvo", on + "RewriteRule ^a$ /b\nRewriteRule ^b$ /c"}}, {"/a"}, rewrite("/c")},
        {"L ends the list", {{".htkirvo", on + "RewriteRule ^a$ /b [L]\nRewriteRule ^b$ /c"}}, {"/a"}, rewrite("/b")},
        {"END ends the list", {{".htkirvo", on + "RewriteRule ^a$ /b [END]\nRewriteRule ^b$ /c"}}, {"/a"},
         rewrite("/b")},
        {"NC matches in any case", {{".htkirvo", on + "RewriteRule ^ABC$ /x [NC]"}}, {"/abc"}, rewrite("/x")},
        {"no NC: case counts", {{".htkirvo", on + "RewriteRule ^ABC$ /x"}}, {"/abc"}, UNCHANGED},
        {"a leading ! is part of the pattern", {{".htkirvo", on + "RewriteRule !x /y"}}, {"/a!x"}, rewrite("/y")},
        {"captures", {{".htkirvo", on + "RewriteRule ^(a)(b)?$ /x$2y"}}, {"/a"}, rewrite("/xy")},
        {"group 0", {{".htkirvo", on + "RewriteRule ^(.*)$ /p/$0"}}, {"/q"}, rewrite("/p/q")},
        {"request_uri and query_string", {{".htkirvo", on + "RewriteRule ^a$ /s?q=$query_string&u=$request_uri"}},
         {"/a?b=1"}, rewrite("/s", "q=b=1&u=/a")},
    });
}

// Two failures of a chained rule differ. When its pattern matches but its conditions fail, the
// next rule is skipped, and skipping goes on for as long as the skipped rules are chained
// themselves: with /b [C], /c [C], /d and /e, the first that can run is /e. When its pattern does
// not match, the next rule runs as usual. Another directive in between, such as RewriteBase, ends
// the skipping.
TEST_F(HtkirvoEvaluate, ChainsAndConditions) {
    const std::string on = "RewriteEngine On\n";
    // Conditions without OR must all hold, so the rewrite happens only for a name that is neither
    // a file nor a directory.
    const std::string front = on + "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\n"
                                   "RewriteRule . /index.php [L]\n";
    // "uploads/" ends in a slash, so write_tree makes a directory of it and the -d condition has
    // something to find.
    const std::map<std::string, std::string> site{{".htkirvo", front}, {"style.css", "x"}, {"uploads/", ""}};
    // OR binds a condition to the one after it. With HTTPS off, a GET and the host example.com,
    // the three conditions read (false or true) and true, so the rule applies; asking for POST
    // instead makes the group false and the rule fails. REQUEST_URI depends on where it stands:
    // after a rewrite from /a to /b a condition sees "/b", but a substitution still inserts "/a".
    // In `/b%2c` the `%2` refers to a group of the condition and is dropped, leaving "/bc".
    // Variables set with E= last for their own list and are not seen inside a section.
    run_cases({
        {"front controller: an existing file", site, {"/style.css"}, UNCHANGED},
        {"front controller: an existing directory", site, {"/uploads"}, UNCHANGED},
        {"front controller: anything else", site, {"/blog/post?p=1"}, rewrite("/index.php", "p=1")},
        {"a chained rule whose conditions fail skips the next one",
         {{".htkirvo", on + "RewriteCond %{HTTPS} on\nRewriteRule ^a$ /b [C]\nRewriteRule ^a$ /c [L]"}}, {"/a"},
         UNCHANGED},
        {"skipping runs on through chained rules",
         {{".htkirvo", on + "RewriteCond %{HTTPS} on\nRewriteRule ^a$ /b [C]\nRewriteRule ^a$ /c [C]\n"
                              "RewriteRule ^a$ /d\nRewriteRule ^a$ /e"}},
         {"/a"}, rewrite("/e")},
        {"skipping stops at a directive that is no rule",
         {{".htkirvo", on + "RewriteCond %{HTTPS} on\nRewriteRule ^a$ /b [C]\nRewriteBase /x/\nRewriteRule ^a$ c"}},
         {"/a"}, rewrite("/x/c")},
        {"a chained rule whose pattern does not match lets the next run",
         {{".htkirvo", on + "RewriteRule ^z$ /b [C]\nRewriteRule ^a$ /c [L]"}}, {"/a"}, rewrite("/c")},
        {"a rule that does not match takes its conditions with it",
         {{".htkirvo", on + "RewriteCond %{HTTPS} on\nRewriteRule ^z$ /b\nRewriteRule ^a$ /c"}}, {"/a"},
         rewrite("/c")},
        {"conditions met while the engine is off are ignored",
         {{".htkirvo", "RewriteCond %{HTTPS} on\n" + on + "RewriteRule ^a$ /c"}}, {"/a"}, rewrite("/c")},
        {"the user agent is never known",
         {{".htkirvo", on + "RewriteCond %{HTTP_USER_AGENT} bot\nRewriteRule ^ /bot"}}, {"/a"}, UNCHANGED},
        {"a negated user-agent test always holds",
         {{".htkirvo", on + "RewriteCond %{HTTP_USER_AGENT} !bot\nRewriteRule ^ /human"}}, {"/a"}, rewrite("/human")},
        {"comparison forms never hold",
         {{".htkirvo", on + "RewriteCond %{REQUEST_METHOD} =POST\nRewriteRule ^ /post"}}, {"/a", false, "POST"},
         UNCHANGED},
        {"negated comparison forms always hold",
         {{".htkirvo", on + "RewriteCond %{REQUEST_METHOD} !=POST\nRewriteRule ^ /x"}}, {"/a", false, "POST"},
         rewrite("/x")},
        {"SERVER_PORT over TLS", {{".htkirvo", on + "RewriteCond %{SERVER_PORT} ^443$\nRewriteRule ^ /tls"}},
         {"/a", true}, rewrite("/tls")},
        {"SERVER_PORT in the clear", {{".htkirvo", on + "RewriteCond %{SERVER_PORT} ^443$\nRewriteRule ^ /tls"}},
         {"/a"}, UNCHANGED},
        {"lower-case names stay as written",
         {{".htkirvo", on + "RewriteCond %{http_host} ^%\\{http_host\\}$\nRewriteRule ^ /lit"}}, {"/a"},
         rewrite("/lit")},
        {"query condition; its group is dropped from the substitution",
         {{".htkirvo", on + "RewriteCond %{QUERY_STRING} (^|&)id=(\\d+)\nRewriteRule ^a$ /b%2c"}}, {"/a?x=1&id=5"},
         rewrite("/bc", "x=1&id=5")},
        {"REQUEST_URI in a condition is the working path",
         {{".htkirvo", on + "RewriteRule ^a$ /b\nRewriteCond %{REQUEST_URI} ^/b$\nRewriteRule ^b$ /c"}}, {"/a"},
         rewrite("/c")},
        {"REQUEST_URI in a substitution is the request's path",
         {{".htkirvo", on + "RewriteRule ^a$ /b\nRewriteRule ^b$ /x%{REQUEST_URI}"}}, {"/a"}, rewrite("/x/a")},
        {"an E= value is seen by later conditions of the same list",
         {{".htkirvo", on + "RewriteRule ^ - [E=STAGE:beta]\nRewriteCond %{STAGE} ^beta$\nRewriteRule ^ /beta"}},
         {"/a"}, rewrite("/beta")},
        {"a section starts with an empty table",
         {{".htkirvo", on + "RewriteRule ^ - [E=STAGE:beta]\n<IfModule mod_rewrite.c>\nRewriteEngine On\n"
                              "RewriteCond %{STAGE} ^beta$\nRewriteRule ^ /beta\n</IfModule>"}},
         {"/a"}, UNCHANGED},
        {"OR as the last condition counts like a plain one",
         {{".htkirvo", on + "RewriteCond %{HTTPS} on [OR]\nRewriteRule ^ /x"}}, {"/a"}, UNCHANGED},
        {"(one or two) and three",
         {{".htkirvo", on + "RewriteCond %{HTTPS} on [OR]\nRewriteCond %{REQUEST_METHOD} GET\n"
                              "RewriteCond %{HTTP_HOST} example\nRewriteRule ^ /x"}},
         {"/a"}, rewrite("/x")},
        {"a false group makes the list false",
         {{".htkirvo", on + "RewriteCond %{HTTPS} on [OR]\nRewriteCond %{REQUEST_METHOD} POST\n"
                              "RewriteCond %{HTTP_HOST} example\nRewriteRule ^ /x"}},
         {"/a"}, UNCHANGED},
        {"NC on a condition", {{".htkirvo", on + "RewriteCond %{HTTP_HOST} ^EXAMPLE [NC]\nRewriteRule ^ /x"}},
         {"/a"}, rewrite("/x")},
        {"a lone ! matches everything, so it fails",
         {{".htkirvo", on + "RewriteCond %{HTTP_HOST} !\nRewriteRule ^ /x"}}, {"/a"}, UNCHANGED},
        {"a lookaround condition does not compile: false",
         {{".htkirvo", on + "RewriteCond %{HTTP_HOST} ^(?=example)\nRewriteRule ^ /x"}}, {"/a"}, UNCHANGED},
        {"a negated lookaround condition: true",
         {{".htkirvo", on + "RewriteCond %{HTTP_HOST} !^(?=example)\nRewriteRule ^ /x"}}, {"/a"}, rewrite("/x")},
    });
}

// A relative test string is looked up below the document root, and one that already starts with
// that root is found as it stands. `%{UNKNOWN}` expands to nothing, which leaves the root itself
// for -d to test. The -F case names a directory and still holds, so -F does not ask for a regular
// file as -f does.
TEST_F(HtkirvoEvaluate, FileTests) {
    const std::string on = "RewriteEngine On\n";
    // Builds an override file with one condition and a pattern that matches any path, so the
    // outcome is "/yes" exactly when the condition holds.
    auto rule_for = [&](const std::string& cond) { return on + "RewriteCond " + cond + "\nRewriteRule ^ /yes"; };
    run_cases({
        {"-f relative to the root", {{".htkirvo", rule_for("a.txt -f")}, {"a.txt", "x"}}, {"/q"}, rewrite("/yes")},
        {"-f on a directory", {{".htkirvo", rule_for("d -f")}, {"d/", ""}}, {"/q"}, UNCHANGED},
        {"-d on a directory", {{".htkirvo", rule_for("d -d")}, {"d/", ""}}, {"/q"}, rewrite("/yes")},
        {"-d on the root itself", {{".htkirvo", rule_for("%{UNKNOWN} -d")}}, {"/q"}, rewrite("/yes")},
        {"-s on an empty file", {{".htkirvo", rule_for("empty -s")}, {"empty", ""}}, {"/q"}, UNCHANGED},
        {"-s on a file with bytes", {{".htkirvo", rule_for("full -s")}, {"full", "x"}}, {"/q"}, rewrite("/yes")},
        {"-F below the root", {{".htkirvo", rule_for("///d -F")}, {"d/", ""}}, {"/q"}, rewrite("/yes")},
        {"-U of a missing path", {{".htkirvo", rule_for("/missing -U")}}, {"/q"}, UNCHANGED},
        {"-f on an absolute path", {{".htkirvo", rule_for("%{DOCUMENT_ROOT}/a.txt -f")}, {"a.txt", "x"}}, {"/q"},
         rewrite("/yes")},
    });
    // A symbolic link: -l sees the link itself, -f what it names.
    test::TempDir scratch;
    // run_cases has left `root` on a directory of its own, so it is pointed at a new one here. The
    // files are made by hand because write_tree has no entry for a link.
    root = scratch.path();
    FILE* f = std::fopen((scratch / ".htkirvo").c_str(), "wb");
    // Both conditions have to hold, so one evaluation checks -l and -f on the same name.
    const std::string text = on + "RewriteCond link -l\nRewriteCond link -f\nRewriteRule ^ /yes";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // Opened and closed without a write: -f asks for a regular file, not for bytes in it, as -s
    // would.
    f = std::fopen((scratch / "target").c_str(), "wb");
    std::fclose(f);
    // A relative link target is resolved from the directory that holds the link, so it names the
    // file made just above.
    ASSERT_EQ(::symlink("target", (scratch / "link").c_str()), 0);
    EXPECT_EQ(eval({"/q"}), rewrite("/yes"));
}

// A section is evaluated as a list of its own, with its own engine switch and its own denial. If
// it comes to an outcome, that outcome ends the outer list, even over an earlier denial outside.
// That is why `Deny from all` followed by a section that rewrites gives "/x", while the same two
// steps in a single list give Forbidden. If it comes to none, the outer list goes on, and a denial
// taken back inside leaves no trace.
TEST_F(HtkirvoEvaluate, Sections) {
    const std::string on = "RewriteEngine On\n";
    // File sections test the last segment of the working path: "/a/b.ini" matches `\.ini$`,
    // "/a/b.ini/c" does not, and "/a" does once a rule has turned it into "/b.ini". A plain Files
    // name is a literal substring, so 'wp-config.php' matches "old-wp-config.php.bak" but its dot
    // does not match the X in "wp-configXphp". With `~` the name is a regular expression. Module
    // names compare case by case, and both mod_rewrite.c and mod_headers, without its suffix,
    // count as present.
    run_cases({
        {"rules in a section need their own engine",
         {{".htkirvo", on + "<IfModule mod_rewrite.c>\nRewriteRule ^ /x\n</IfModule>"}}, {"/a"}, UNCHANGED},
        {"with the engine inside the section",
         {{".htkirvo", "<IfModule mod_rewrite.c>\nRewriteEngine On\nRewriteRule ^ /x\n</IfModule>"}}, {"/a"},
         rewrite("/x")},
        {"an absent module is skipped", {{".htkirvo", "<IfModule mod_php.c>\nRequire all denied\n</IfModule>"}},
         {"/a"}, UNCHANGED},
        {"a negated absent module is entered", {{".htkirvo", "<IfModule !mod_php.c>\nRequire all denied\n</IfModule>"}},
         {"/a"}, FORBIDDEN},
        {"module names are exact", {{".htkirvo", "<IfModule Mod_Rewrite.c>\nRequire all denied\n</IfModule>"}},
         {"/a"}, UNCHANGED},
        {"nested modules",
         {{".htkirvo", "<IfModule mod_rewrite.c>\n<IfModule mod_headers>\nDeny from all\n</IfModule>\n</IfModule>"}},
         {"/a"}, FORBIDDEN},
        {"a section's denial does not leak out unless it is its outcome",
         {{".htkirvo", "<IfModule mod_rewrite.c>\nDeny from all\nAllow from all\n</IfModule>"}}, {"/a"}, UNCHANGED},
        {"a section's outcome ends the list, an earlier denial notwithstanding",
         {{".htkirvo", "Deny from all\n<IfModule mod_rewrite.c>\nRewriteEngine On\nRewriteRule ^ /x\n</IfModule>"}},
         {"/a"}, rewrite("/x")},
        {"FilesMatch on the file name", {{".htkirvo", "<FilesMatch '\\.ini$'>\nRequire all denied\n</FilesMatch>"}},
         {"/a/b.ini"}, FORBIDDEN},
        {"FilesMatch does not see directories", {{".htkirvo", "<FilesMatch '\\.ini$'>\nRequire all denied\n</FilesMatch>"}},
         {"/a/b.ini/c"}, UNCHANGED},
        {"Files matches names that contain the name",
         {{".htkirvo", "<Files 'wp-config.php'>\nDeny from all\n</Files>"}}, {"/old-wp-config.php.bak"}, FORBIDDEN},
        {"Files with ~ is a regular expression",
         {{".htkirvo", "<Files ~ \"^([\\._]ht|README$|VERSION$|COPYING$)\">\nRequire all denied\n</Files>"}},
         {"/VERSION"}, FORBIDDEN},
        {"Files with ~ matches what its expression matches only",
         {{".htkirvo", "<Files ~ \"^([\\._]ht|README$|VERSION$|COPYING$)\">\nRequire all denied\n</Files>"}},
         {"/doku.php"}, UNCHANGED},
        {"Files is literal", {{".htkirvo", "<Files 'wp-config.php'>\nDeny from all\n</Files>"}}, {"/wp-configXphp"},
         UNCHANGED},
        {"an empty Files name matches every file", {{".htkirvo", "<Files>\nDeny from all\n</Files>"}}, {"/x"},
         FORBIDDEN},
        {"a FilesMatch pattern that does not compile skips the section",
         {{".htkirvo", "<FilesMatch '(?<=a)b'>\nDeny from all\n</FilesMatch>"}}, {"/ab"}, UNCHANGED},
        {"FilesMatch sees the working path after a rewrite",
         {{".htkirvo", "RewriteEngine On\nRewriteRule ^a$ /b.ini\n<FilesMatch '\\.ini$'>\nDeny from all\n</FilesMatch>"}},
         {"/a"}, FORBIDDEN},
        {"a rewrite inside a section is measured against the request",
         {{".htkirvo", "<FilesMatch x>\nRewriteEngine On\nRewriteRule ^x$ /y\n</FilesMatch>"}}, {"/x"}, rewrite("/y")},
    });
}

// The two broken patterns are an unclosed group and a lookahead. Arguments end at a space, so the
// first pattern is `^(a` and not `^(a b`, as the expected message shows.
TEST_F(HtkirvoEvaluate, InvalidRulePatternsWarnEveryTime) {
    // The pending condition (false here) goes with the invalid rule, so the last rule applies.
    tree({{".htkirvo", "RewriteEngine On\nRewriteCond %{HTTPS} on\nRewriteRule ^(a b /x\n"
                       "RewriteRule (?=look)ahead /y\nRewriteRule ^a /z"}});
    // The second round evaluates the same unchanged file. Warnings given only on a first reading
    // would leave its count at zero.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Opened before eval and anew in each round, so the count below belongs to this round
        // alone.
        logging::EventCapture cap;
        EXPECT_EQ(eval({"/a"}), rewrite("/z"));
        std::vector<std::string> warnings;
        for (const auto& e : cap.events())
            if (e.level == logging::Level::Warn) {
                EXPECT_EQ(e.target, "kirvo::htkirvo");
                warnings.push_back(e.message);
            }
        // Fatal, because the lines below index both elements.
        ASSERT_EQ(warnings.size(), 2u);
        // Only the beginning is compared, which leaves the wording of the error after the colon
        // free to change.
        EXPECT_TRUE(warnings[0].starts_with("htkirvo: invalid RewriteRule pattern '^(a': ")) << warnings[0];
        EXPECT_TRUE(warnings[1].starts_with("htkirvo: invalid RewriteRule pattern '(?=look)ahead': ")) << warnings[1];
    }
}

// The three steps share one root and path, so a result or a parsed file kept from an earlier step
// would show. tree() overwrites the file in place, and the unlink then covers a file that
// disappears between two evaluations.
TEST_F(HtkirvoEvaluate, ChangesTakeEffectAtOnce) {
    tree({{".htkirvo", "Deny from all"}});
    EXPECT_EQ(eval({"/a"}), FORBIDDEN);
    tree({{".htkirvo", "Allow from all"}});
    EXPECT_EQ(eval({"/a"}), UNCHANGED);
    ASSERT_EQ(::unlink((dir / ".htkirvo").c_str()), 0);
    EXPECT_EQ(eval({"/a"}), UNCHANGED);
}

// Nested repetitions such as `(a+)+` and `(x+x+)+y` let a backtracking matcher try a number of
// splits that grows exponentially with the subject. The first request matches both the condition
// and the rule; the second, all `x` and no `y`, has to fail, which is the costly direction for
// such a matcher.
TEST_F(HtkirvoEvaluate, LongSubjectsAgainstBacktrackingPatterns) {
    tree({{".htkirvo", "RewriteEngine On\nRewriteCond %{QUERY_STRING} ^(a|aa)+$\nRewriteRule ^(a+)+$ /match\n"
                       "RewriteRule ^(x+x+)+y$ /never"}});
    // 60 KiB is well above the 8 KiB at which the next test expects TooLong. That limit concerns
    // what substitutions produce, so the long request path is accepted and its query comes back
    // whole.
    const std::string as(60 * 1024, 'a');
    EXPECT_EQ(eval({"/" + as + "?" + as}), rewrite("/match", as));
    EXPECT_EQ(eval({"/" + std::string(60 * 1024, 'x')}), UNCHANGED);
}

// The limit is 8192 bytes, a path's leading slash included: "/" and 8191 letters pass. After n
// doublings "/ab" is 1 + 2 * 2^n bytes long, so the twelfth gives 8193 and is the first to go
// over. A rewritten path, a new query and a redirect's location are each held to the limit, but
// the request's own query of 20000 bytes passes when the rule does not touch it.
TEST_F(HtkirvoEvaluate, SubstitutionsThatGrowThePathEndTheEvaluation) {
    std::string doubling = "RewriteEngine On\n";
    // No L flag, so each rule works on the result of the one before.
    for (int i = 0; i < 20; ++i) doubling += "RewriteRule ^(.*)$ /$1$1\n";
    std::string quadrupling = "RewriteEngine On\n";
    // Each rule also builds a query from the same capture, so path and query grow together. "/abc"
    // is 3073 bytes long after five rules and would be 12289 after the sixth.
    for (int i = 0; i < 40; ++i) quadrupling += "RewriteRule ^(.*)$ /$1$1$1$1?$1$1\n";
    run_cases({
        // Twenty doublings of "ab" would make a path of two MiB.
        {"doubling rules", {{".htkirvo", doubling}}, {"/ab"}, TOO_LONG},
        {"growth inside a section",
         {{".htkirvo", "<IfModule mod_rewrite.c>\n" + doubling + "</IfModule>\n"}},
         {"/ab"},
         TOO_LONG},
        {"a query made too long", {{".htkirvo", "RewriteEngine On\nRewriteRule ^(.*)$ /x?" +
                                                    std::string(9000, 'q') + "\n"}},
         {"/a"},
         TOO_LONG},
        {"a redirect target too long",
         {{".htkirvo", "RewriteEngine On\nRewriteRule ^(.*)$ /" + std::string(9000, 'r') + " [R=302]\n"}},
         {"/a"},
         TOO_LONG},
        {"forty quadruplings", {{".htkirvo", quadrupling}}, {"/abc"}, TOO_LONG},
        {"eight KiB exactly is still a path",
         {{".htkirvo", "RewriteEngine On\nRewriteRule ^(.*)$ /" + std::string(8191, 'p') + " [L]\n"}},
         {"/a"},
         rewrite("/" + std::string(8191, 'p'))},
        {"a long query the rule leaves alone",
         {{".htkirvo", "RewriteEngine On\nRewriteRule ^a$ /b [L]\n"}},
         {"/a?" + std::string(20000, 'k')},
         rewrite("/b", std::string(20000, 'k'))},
    });
}

// Expansion ends soon after the result has passed the limit. The result is then longer than the
// limit, so a caller can tell it from one that just fits.
TEST(HtkirvoExpand, SubstitutionsStopPastTheirLimit) {
    HtkirvoContext c;
    c.path = "/" + std::string(1000, 'a');
    router::Captures none;
    const std::string many(5000, 'x');
    // One byte over the limit of 100 is enough to show the excess. The next line gives no limit,
    // and the default leaves 5000 bytes whole.
    EXPECT_EQ(expand_substitution(many, none, c, {}, 100).size(), 101u);
    EXPECT_EQ(expand_substitution(many, none, c, {}), many);
    std::string refs;
    for (int i = 0; i < 1000; ++i) refs += "$request_uri";
    // A variable's value may go in as a whole, so the result can exceed the limit by up to one
    // value. The path is 1001 bytes long, and three copies make 3003, already past 3000.
    EXPECT_LE(expand_substitution(refs, none, c, {}, 3000).size(), 3000u + c.path.size());
}

// A `$` reference takes a single digit, so `$1$12` is two references and a literal 2. A variable
// name runs as far as its letters do, which leaves `$request_urix` as unknown text. Names in
// `%{...}` are treated more loosely than in test strings: a missing closing brace is tolerated,
// and an unknown name, lower case included, expands to nothing.
TEST(HtkirvoExpand, Substitutions) {
    HtkirvoContext c;
    c.path = "/a";
    c.query = "b=1";
    c.host = "example.com";
    c.method = "GET";
    c.is_tls = true;
    // HTTP_COOKIE is in the table here and in TestStrings with different results: a substitution
    // inserts the value "c", while a test string yields nothing.
    EnvTable env{{"STAGE", "beta"}, {"HTTP_COOKIE", "c"}};
    // Without captures `$1` expands to nothing, so `$$1` leaves just its first dollar sign.
    router::Captures none;
    struct Case {
        std::string substitution;
        std::string expected;
    } cases[] = {
        {"/s?q=$query_string&u=$request_uri", "/s?q=b=1&u=/a"},
        {"$foo", "$foo"},
        {"$request_urix", "$request_urix"},
        {"$ré", "$ré"},
        {"100%", "100%"},
        {"%1x", "x"},
        {"a$", "a$"},
        {"$$1", "$"},
        {"$-", "$-"},
        {"%{HTTPS}-%{REQUEST_SCHEME}-%{SERVER_PORT}", "on-https-443"},
        {"%{STAGE}", "beta"},
        {"%{HTTP_COOKIE}", "c"},
        {"%{HTTP_HOST", "example.com"},
        {"%{lower}", ""},
        {"%x%", "%x%"},
        {"$1$12", "2"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.substitution);
        EXPECT_EQ(expand_substitution(tc.substitution, none, c, env), tc.expected);
    }
}

// REQUEST_URI and QUERY_STRING come from the arguments "/work" and "w=1" and not from the context,
// whose path is "/orig". REMOTE_ADDR is left unset and expands to nothing. Text that does not form
// a known reference stays as written, `$1` and `%1` included. In `%{%{HTTPS}}` only the inner part
// is a name, and the resulting `%{off}` is not expanded again.
TEST(HtkirvoExpand, TestStrings) {
    HtkirvoContext c;
    c.path = "/orig";
    c.method = "POST";
    c.the_request = "POST /orig?x HTTP/1.1";
    c.host = "example.com";
    c.document_root = "/srv/www";
    c.request_filename = "/srv/www/orig";
    EnvTable env{{"STAGE", "beta"}, {"HTTP_COOKIE", "c"}};
    const std::optional<std::string> query = "w=1";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"%{REQUEST_URI}?%{QUERY_STRING}", "/work?w=1"},
        {"%{THE_REQUEST}", "POST /orig?x HTTP/1.1"},
        {"%{REMOTE_ADDR}|%{HTTPS}|%{SERVER_PORT}", "|off|80"},
        {"%{DOCUMENT_ROOT} %{REQUEST_FILENAME} %{SERVER_NAME}", "/srv/www /srv/www/orig example.com"},
        {"%{HTTP_COOKIE}%{HTTP_USER_AGENT}%{HTTP_ACCEPT}%{HTTP_REFERER}", ""},
        {"%{STAGE}%{UNKNOWN}", "beta"},
        {"%{http_host} %{} %{%{HTTPS}} $1 %1", "%{http_host} %{} %{off} $1 %1"},
        {"%{STAGE", "%{STAGE"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(expand_test_string(tc.text, "/work", query, c, env), tc.expected);
    }
}

}  // namespace
}  // namespace kirvo::htkirvo

namespace kirvo::htkirvo {
namespace {

// The request path is decoded: a "?" it holds, carried into a substitution by a capture, stays
// in the path; only the substitution's own "?" starts a query.
TEST(HtkirvoSubstitution, OnlyItsOwnQuestionMarkStartsAQuery) {
    HtkirvoContext ctx;
    ctx.path = "/a?b";
    ctx.query = "q=1";
    // Parses the text directly, so these checks need neither files nor a document root.
    const auto rules = [](std::string_view text) { return parse_htkirvo_text(text, "test").directives; };
    // `$1` is "a?b" here. Splitting the expanded text at its first `?` would give the path "/x/a"
    // and the query "b", and the request's "q=1" would be lost.
    EXPECT_EQ(evaluate_directives(rules("RewriteEngine On\nRewriteRule ^(.*)$ /x/$1 [L]\n"), ctx),
              (HtkirvoOutcome{HtkirvoOutcome::Rewrite{"/x/a?b", "q=1"}}));
    // Now the substitution has a `?` of its own, so the captured one lands in the query as plain
    // text and QSA adds "q=1" after it.
    EXPECT_EQ(evaluate_directives(rules("RewriteEngine On\nRewriteRule ^(.*)$ /x?p=$1 [L,QSA]\n"), ctx),
              (HtkirvoOutcome{HtkirvoOutcome::Rewrite{"/x", "p=a?b&q=1"}}));
}

}  // namespace
}  // namespace kirvo::htkirvo
