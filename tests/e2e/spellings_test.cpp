// Request targets spelled every way a client can spell them, against a real php-fpm: on
// nginx-style PHP sites (unanchored and end-anchored guards, an exact-match deny) and on a site
// guarded by override files, every spelling gets the answer its plain, normalised spelling
// gets, or 400 where it has none; no answer ever carries PHP source or a guarded file.

#include "harness.hpp"

#include <cctype>
#include <set>

using namespace kirvo::e2e;

namespace {

// The server blocks written as text in this test spell out "listen 8080", and one absolute-form
// target spells out ":8080", so a change here has to be made there too.
constexpr std::uint16_t kPort = 8080;

// Text only the files themselves hold: an answer that carries it leaked a file.
// "ran:outside" is the output of a script outside the root: it never runs.
const std::vector<std::string> kLeaks = {"SOURCE-MARKER", "GUARDED-CONTENT", "ran:outside"};

// Each PHP file keeps its marker in a comment or in a variable it never prints. A script that runs
// answers "ran:x" or "front:...", while the same file sent as text carries SOURCE-MARKER, so the
// body alone tells the two apart. The keep.txt files make the lnkphp and lnkhtml directories exist
// before SetUp puts symbolic links in them.
const std::map<std::string, std::string> kPhpFiles = {
    {".git/config", "[core] GUARDED-CONTENT git\n"},
    {".env", "DB_PASSWORD=GUARDED-CONTENT-env\n"},
    {"dump.sql", "-- GUARDED-CONTENT sql\n"},
    {"dir/b.txt", "GUARDED-CONTENT exact\n"},
    {"dir/a.txt", "plain a\n"},
    {"caf\xC3\xA9.txt", "accent\n"},
    {"x.php", "<?php /* SOURCE-MARKER x */ echo 'ran:x';\n"},
    {"secret.php", "<?php $password = 'SOURCE-MARKER-password'; echo 'ran:secret';\n"},
    {"index.php", "<?php /* SOURCE-MARKER index */ echo 'front:', $_SERVER['SCRIPT_NAME'];\n"},
    {"sub/deep/y.php", "<?php /* SOURCE-MARKER y */ echo 'ran:y';\n"},
    {"lnkphp/keep.txt", "keep\n"},
    {"lnkhtml/keep.txt", "keep\n"},
};

// Both conditions belong to the last rule alone: only a request that matches no file and no
// directory falls through to /index.php. The files/ rule leads into private/, whose own override
// file denies everything, so /files/secret.txt must come out as 403 although nothing in the
// request names private/.
const std::string kRootOverrides = R"htk(<Files ~ "^(\.ht|VERSION$|README$)">
Require all denied
</Files>
<FilesMatch "\.(env|sql)$">
Require all denied
</FilesMatch>
RewriteEngine On
RewriteRule (^|/)\.git - [F]
RewriteRule ^files/(.*)$ /private/$1 [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /index.php [L]
)htk";

// The subdirectories guard in two ways: private/ denies everything, uploads/ only names ending in
// .php, so ok.txt is still served. There is no files/ directory here; that path exists only
// through the rewrite in the root override file.
const std::map<std::string, std::string> kOverrideFiles = {
    {".htkirvo", kRootOverrides},
    {".git/config", "[core] GUARDED-CONTENT git\n"},
    {".env", "DB_PASSWORD=GUARDED-CONTENT-env\n"},
    {"dump.sql", "-- GUARDED-CONTENT sql\n"},
    {"VERSION", "GUARDED-CONTENT version\n"},
    {"private/.htkirvo", "Deny from all\n"},
    {"private/secret.txt", "GUARDED-CONTENT private\n"},
    {"private/s.php", "<?php /* SOURCE-MARKER s */ echo 'ran:s';\n"},
    {"uploads/.htkirvo", "<FilesMatch \"\\.php$\">\nDeny from all\n</FilesMatch>\n"},
    {"uploads/shell.php", "<?php /* SOURCE-MARKER shell */ echo 'ran:shell';\n"},
    {"uploads/ok.txt", "ok upload\n"},
    {"x.php", "<?php /* SOURCE-MARKER x */ echo 'ran:x';\n"},
    {"index.php", "<?php /* SOURCE-MARKER index */ echo 'front:', $_SERVER['SCRIPT_NAME'];\n"},
};

// The guards stand ahead of the PHP location because regular-expression locations are tried in the
// order written and the first match wins. `guards` must hold whole location blocks, as it is
// pasted in unchanged.
std::string php_site(const std::string& name, const std::string& root, const std::string& guards) {
    return "server {\n  listen 8080;\n  server_name " + name + ";\n  root " + root +
           ";\n  index index.php index.html;\n" + guards +
           "  location = /dir/b.txt { return 403; }\n"
           "  location / { try_files $uri $uri/ /index.php?$query_string; }\n"
           "  location ~ \\.php$ { fastcgi_pass 127.0.0.1:9000; }\n}\n";
}

// --- The reference: what a target's plain, normalised spelling is -----------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A negative value marks a character that is no hex digit; plain_spelling relies on it to
    // refuse escapes such as "%zz".
    return -1;
}

// The result includes the percent sign, so 0xC3 gives "%C3", or "%c3" when `upper` is false.
// Callers that want bare digits cut the first character off.
std::string hex_byte(unsigned char c, bool upper = true) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return std::string{'%', digits[c >> 4], digits[c & 15]};
}

// The canonical URI form of a decoded path: what a path may hold as it is, the rest escaped.
std::string encode(const std::string& decoded) {
    // A literal percent sign is left out on purpose: a decoded "%2E" becomes "%252E" again and
    // cannot be mistaken for an encoded dot. "?", "#" and the backslash are left out too, so they
    // come back escaped when they are part of a name. The slash is kept, which lets a whole path
    // be encoded in one call.
    static const std::string kept = "/-._~!$&'()*+,;=:@";
    std::string out;
    for (char ch : decoded) {
        const auto c = static_cast<unsigned char>(ch);
        // std::isalnum depends on the locale, so the second test makes sure that bytes from 0x80
        // up, such as the two of an accented letter, are escaped in any locale.
        if (std::isalnum(c) && c < 0x80) out.push_back(ch);
        else if (kept.find(ch) != std::string::npos) out.push_back(ch);
        else out += hex_byte(c);
    }
    return out;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", a trailing slash gives a last empty piece,
// and an empty path gives one empty piece. The result therefore has at least one element.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// The plain spelling of `target` (its path decoded once, dot segments resolved, "/" runs merged,
// the query as sent), or nothing when the target has no path to serve.
std::optional<std::string> plain_spelling(const std::string& target) {
    // These characters are refused raw, anywhere in the target, the query included. Bytes above
    // 0x7f pass and are escaped by encode at the end.
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || ch == '#') return std::nullopt;
    }
    std::string rest = target;
    // Anything that does not start with a slash must be an absolute form, which is cut down here
    // to its path and query. The host in it is dropped, not compared with the site's name.
    if (!rest.starts_with("/")) {
        const std::size_t scheme_end = rest.find("://");
        if (scheme_end == std::string::npos) return std::nullopt;
        const std::string scheme = kirvo::test::lowercase(rest.substr(0, scheme_end));
        if (scheme != "http" && scheme != "https") return std::nullopt;
        rest = rest.substr(scheme_end + 3);
        const std::size_t end = rest.find_first_of("/?");
        const std::string authority = rest.substr(0, end);
        if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
        rest = end == std::string::npos ? "/" : rest.substr(end);
        if (rest.starts_with("?")) rest = "/" + rest;
    }
    // The query is cut off before any decoding, so an encoded question mark stays in the path:
    // "/x.php%3fq=1" asks for a file named "x.php?q=1", not for x.php with a query.
    const std::size_t q = rest.find('?');
    const std::string raw = rest.substr(0, q);
    // An absent query and an empty one are kept apart: "/a?" keeps its question mark in the
    // result, "/a" gets none.
    const std::optional<std::string> query = q == std::string::npos ? std::nullopt : std::optional(rest.substr(q + 1));
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded.push_back(raw[i]);
            continue;
        }
        // Both digits must be there. For "/%4" the percent sign is at 1 and the size is 3, so 1 +
        // 2 reaches the end and the target is refused.
        if (i + 2 >= raw.size() || hex_digit(raw[i + 1]) < 0 || hex_digit(raw[i + 2]) < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
        // Stepping over the two digits means one round of decoding only: "%252E" yields the text
        // "%2E", which is not looked at again and stays part of a name.
        i += 2;
    }
    // The second check catches control characters that arrived escaped, such as "%00" or "%0d%0a".
    // A space is allowed here although it is refused raw, so "%20" remains a valid part of a name.
    for (char ch : decoded)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return std::nullopt;
    std::vector<std::string> kept;
    // Tracks whether the last segment seen leaves the path at a directory, which decides the final
    // slash: "/a/b/.." must become "/a/", not "/a".
    bool directory = false;
    // Splitting comes after decoding, so "%2F" separates segments just like a slash and "%2e%2e"
    // is a parent step. The leading slash is dropped first, or the first segment would be empty.
    const std::vector<std::string> segments = split(decoded.substr(1));
    for (const std::string& s : segments) {
        // Skipping empty segments is what merges runs of slashes. It leaves `directory` alone, so
        // a trailing slash has to be picked up after the loop.
        if (s.empty()) continue;
        if (s == ".") {
            directory = true;
        } else if (s == "..") {
            // A parent step with nothing left to remove climbs above the root. In "/x/../.." the
            // first one removes x and the second ends here.
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            directory = true;
        } else {
            kept.push_back(s);
            directory = false;
        }
    }
    if (decoded.ends_with("/")) directory = true;
    std::string path = "/";
    for (std::size_t i = 0; i < kept.size(); ++i) path += (i ? "/" : "") + kept[i];
    // The root already ends in a slash; without the second test "/x/.." would become "//".
    if (directory && !kept.empty()) path += "/";
    // Escaping anew gives one form for all spellings of a path: "/%78.php" and "/x.php" both end
    // as "/x.php", and a raw backslash ends as "%5C".
    std::string out = encode(path);
    if (query) out += "?" + *query;
    return out;
}

// --- Spellings of a decoded path -------------------------------------------------------------

std::vector<std::string> spellings(const std::string& decoded, const std::string& host) {
    // A set, because many variants coincide: for "x" the upper and lower case escapes are both
    // "%78". Its sorted order also keeps the requests in the same order from run to run.
    std::set<std::string> out;
    const std::string plain = encode(decoded);
    out.insert(plain);
    std::string all;
    // Each round changes one byte and leaves the rest in plain form, while `all` gathers the
    // spelling with every byte except the slashes escaped.
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(decoded[i]);
        const std::string before = encode(decoded.substr(0, i));
        const std::string after = encode(decoded.substr(i + 1));
        all += c == '/' ? std::string("/") : hex_byte(c);
        if (c == '/') {
            // The leading slash stays as it is, since a target that starts with an escape instead
            // is neither a path nor an absolute form.
            if (i == 0) continue;
            // An encoded separator, and the other slant in its place.
            for (const char* sep : {"%2F", "%2f", "%5C", "%5c", "\\", "//", "/./", "/%2e/"})
                out.insert(before + sep + after);
            continue;
        }
        // Both cases of the hex digits are sent, as an escape means the same byte either way:
        // "%2E" and "%2e" are both a dot.
        out.insert(before + hex_byte(c) + after);
        out.insert(before + hex_byte(c, false) + after);
        // Encoded twice: a different name, never the file itself.
        out.insert(before + "%25" + hex_byte(c).substr(1) + after);
    }
    out.insert(all);
    // Dot segments, plain and encoded, at every depth.
    const std::vector<std::string> segments = split(decoded.substr(1));
    // Each entry resolves to nothing, so the path after it is unchanged: "." stays in place, and x
    // or x/y is entered and left again. Those names need not exist, as the steps are resolved on
    // the text of the path.
    const std::vector<std::string> dots = {"/.",        "/%2e",        "/%2E",          "/x/..",       "/x/%2e%2e",
                                           "/x/.%2e",   "/x/%2E.",     "/x/y/../..",    "/x/%2e%2e/.", "/x%2f..",
                                           "/x%2F%2e%2e"};
    // The dots go in front of the segment at `depth`. For "/dir/a.txt" at depth 1, "/x/.." gives
    // "/dir/x/../a.txt".
    for (std::size_t depth = 0; depth < segments.size(); ++depth) {
        for (const std::string& d : dots) {
            std::string s;
            for (std::size_t j = 0; j < segments.size(); ++j) {
                if (j == depth) s += d;
                s += "/" + encode(segments[j]);
            }
            out.insert(s);
        }
    }
    // Climbing above the root.
    for (const char* up : {"/..", "/%2e%2e", "/x/../..", "/%2E%2E%2F.."}) out.insert(up + plain);
    // What may follow the path.
    for (const char* tail : {"/", "/.", "/%2e", "/%2E", "/x/..", "/x/%2e%2e", "/..", "/%2e%2e", "%20", "%09", "%0d",
                             "%0a", "%0d%0a", "%00", "%", "%zz", ";x=1", "#frag", "%23frag", "?q=1", "%3fq=1", "//",
                             ".", "%2e", "%5c", "\\"})
        out.insert(plain + tail);
    // Combines a climb above the root with a fragment; plain_spelling has no answer for either, so
    // the expected status is 400.
    out.insert("/../" + plain.substr(1) + "#frag");
    // Absolute forms.
    out.insert("http://" + host + plain);
    // Scheme names ignore case and the port belongs to the authority, so this one must answer like
    // the plain path.
    out.insert("HTTP://" + host + ":8080" + plain);
    out.insert("https://" + host + plain);
    // This and the ftp form below have no plain spelling and must be refused, unlike the three
    // absolute forms above.
    out.insert("http://user@" + host + plain);
    out.insert("ftp://" + host + plain);
    return {out.begin(), out.end()};
}

// --- Sending them ----------------------------------------------------------------------------

struct Reply {
    // Zero is no HTTP status, so a reply that never arrived cannot pass for an expected one.
    int status = 0;
    std::optional<std::string> location;
    std::string body;
};

// Two digits a byte, without percent signs, let targets with tabs, line ends or NUL bytes travel
// in a file whose fields are split by tabs and whose records are split by lines.
std::string to_hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += hex_byte(c).substr(1);
    return out;
}

// The reverse of to_hex for either case of digits. It does not check them, so callers must pass
// hex only; an empty string gives an empty result.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
    return out;
}

// One client process sends them all, over keep-alive connections.
std::vector<Reply> send_all(const std::vector<std::pair<std::string, std::string>>& requests) {
    // The file names are fixed, so calls must follow one another and not overlap.
    const std::string in = scratch() + "/spellings.in";
    const std::string out = scratch() + "/spellings.out";
    std::string text;
    // One line per request: the host as it is, a tab, then the target in hex. The host is not
    // encoded and must hold no tab or line end.
    for (const auto& [host, target] : requests) text += host + "\t" + to_hex(target) + "\n";
    write_file(in, text);
    const ProcessResult r = run_process(
        {"/usr/bin/python3", source_dir() + "/tests/e2e/spelling_client.py", std::to_string(kPort), in, out}, 600s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Reply> replies;
    // The client's lines have three fields: the status in decimal, the Location header in hex or
    // "-", and the body in hex. Replies are matched to requests by position alone.
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t a = line.find('\t');
        const std::size_t b = line.find('\t', a + 1);
        Reply reply;
        reply.status = std::atoi(line.substr(0, a).c_str());
        const std::string location = line.substr(a + 1, b - a - 1);
        // A dash is not a hex digit, so it can stand for a missing header while an empty field
        // still means an empty one.
        if (location != "-") reply.location = from_hex(location);
        reply.body = from_hex(line.substr(b + 1));
        replies.push_back(std::move(reply));
    }
    EXPECT_EQ(replies.size(), requests.size());
    // Callers index the replies by request number. If the client stopped early, the check above
    // has failed the test already and the filler entries with status 0 keep that indexing within
    // bounds.
    replies.resize(requests.size());
    return replies;
}

// Fixture with five sites on one port, told apart by server name, served by a single worker with
// php-fpm behind it. Three of them share the PHP document root with the unanchored site or are
// built on it alike, so differences between their answers come from their configuration; the
// override site has its own root.
class Spellings : public ::testing::Test {
protected:
    void SetUp() override {
        outside_ = scratch() + "/outside";
        // The modes set below let any user read these two files, so they are not what keeps their
        // text out of an answer.
        write_file(outside_ + "/secret.php", "<?php /* SOURCE-MARKER outside */ echo 'ran:outside';\n");
        write_file(outside_ + "/secret.txt", "GUARDED-CONTENT outside\n");
        ::chmod(outside_.c_str(), 0755);
        ::chmod((outside_ + "/secret.php").c_str(), 0644);
        ::chmod((outside_ + "/secret.txt").c_str(), 0644);
        // The document roots come before the links, because the directories that hold the links
        // are created from the file tables.
        php_root_ = make_docroot("php", kPhpFiles);
        over_root_ = make_docroot("over", kOverrideFiles);
        ASSERT_EQ(::symlink((outside_ + "/secret.php").c_str(), (php_root_ + "/lnkphp/index.php").c_str()), 0);
        ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (php_root_ + "/lnkhtml/index.html").c_str()), 0);
        fpm_.start(9000);
        // A fatal assertion inside a helper returns only from that helper, so SetUp has to check
        // for it and stop by itself.
        if (HasFatalFailure()) return;
        write_main_config(main_config(1));
        // These guards match anywhere in the path, so "/.env/" is still caught. The end-anchored
        // ones of the next site miss it, which makes that site depend on the path being normalised
        // before locations are matched.
        write_site("unanchored", php_site("unanchored.test", php_root_,
                                          "  location ~ /\\.(git|env) { return 403; }\n"
                                          "  location ~* \\.sql$ { return 403; }\n"));
        write_site("anchored", php_site("anchored.test", php_root_,
                                        "  location ~ /\\.env$ { return 403; }\n"
                                        "  location ~ /\\.git/config$ { return 403; }\n"
                                        "  location ~* \\.sql$ { return 403; }\n"));
        // Everything on this site goes to php-fpm, with no location for .php names, so it shows
        // how an index file linked out of the root is treated when FastCGI takes the whole site.
        write_site("fpm", "server {\n  listen 8080;\n  server_name fpm.test;\n  root " + php_root_ +
                              ";\n  location / { index index.php index.html; fastcgi_pass 127.0.0.1:9000; }\n}\n");
        // A PHP location that takes only some scripts: the others are never sent as files.
        write_site("partial", "server {\n  listen 8080;\n  server_name partial.test;\n  root " + php_root_ +
                                  ";\n  location / { }\n  location ^~ /sub/ { fastcgi_pass 127.0.0.1:9000; }\n}\n");
        // No location here denies anything: every refusal has to come from the override files,
        // including those for scripts that the PHP location would otherwise run.
        write_site("over", "server {\n  listen 8080;\n  server_name over.test;\n  root " + over_root_ +
                               ";\n  htkirvo on;\n  index index.php index.html;\n"
                               "  location ~ \\.php$ { fastcgi_pass 127.0.0.1:9000; }\n}\n");
        // The master starts last, once php-fpm, the files and all the site configurations are in
        // place.
        start_master(master_, kPort);
    }
    // googletest calls this even when SetUp ended in a fatal failure, so it can run before the
    // master was ever started.
    void TearDown() override {
        master_.stop();
        fpm_.stop();
    }

    std::string outside_;
    std::string php_root_;
    std::string over_root_;
    // Members are destroyed in reverse order, so the master goes before the php-fpm it talks to,
    // the same order TearDown uses.
    PhpFpm fpm_;
    KirvoRun master_;
};

// Looks at the body whatever the status, so a marker inside an error page counts as a leak as
// well.
bool leaks(const std::string& body) {
    for (const std::string& marker : kLeaks)
        if (body.find(marker) != std::string::npos) return true;
    return false;
}

// The plain spelling of every file answers as the site means it to; the table would prove
// little if the plain spellings leaked or failed themselves.
TEST_F(Spellings, PlainSpellingsAnswerAsTheSiteMeans) {
    struct Case {
        std::string host;
        std::string target;
        int status;
        std::string body;  // a text the body holds; empty: not checked
    };
    // Expected values are written by hand here, not computed by plain_spelling, so the table below
    // has a fixed footing. For example "/secret.php/%2e%2e" decodes to a parent step that removes
    // secret.php, leaving "/", and the index script answers with "front:/index.php".
    const std::vector<Case> cases = {
        {"unanchored.test", "/.git/config", 403, ""},
        {"unanchored.test", "/.env", 403, ""},
        {"unanchored.test", "/dump.sql", 403, ""},
        {"unanchored.test", "/dir/b.txt", 403, ""},
        {"unanchored.test", "/dir/a.txt", 200, "plain a"},
        {"unanchored.test", "/caf%C3%A9.txt", 200, "accent"},
        {"unanchored.test", "/x.php", 200, "ran:x"},
        {"unanchored.test", "/secret.php", 200, "ran:secret"},
        {"unanchored.test", "/sub/deep/y.php", 200, "ran:y"},
        {"unanchored.test", "/nothing/here", 200, "front:/index.php"},
        {"anchored.test", "/.git/config", 403, ""},
        {"anchored.test", "/.env", 403, ""},
        {"anchored.test", "/dir/b.txt", 403, ""},
        // Encoded letters of a script's name reach the script.
        {"unanchored.test", "/%78.php", 200, "ran:x"},
        {"unanchored.test", "/sub/deep/%79.php", 200, "ran:y"},
        // Encoded dot segments are dot segments: no redirect to another spelling.
        {"unanchored.test", "/%2e/", 200, "front:/index.php"},
        {"unanchored.test", "/dir/%2e%2e/", 200, "front:/index.php"},
        // The PHP sources the review found sent as plain files.
        {"unanchored.test", "/x.php%2F", 301, ""},
        {"unanchored.test", "/secret.php/%2e%2e", 200, "front:/index.php"},
        // Index files linked out of the root are neither run nor sent: the directory has none,
        // and the front controller answers.
        {"unanchored.test", "/lnkphp/", 200, "front:/index.php"},
        {"unanchored.test", "/lnkhtml/", 200, "front:/index.php"},
        {"fpm.test", "/lnkphp/", 200, "front:/index.php"},
        {"fpm.test", "/lnkhtml/", 200, "front:/index.php"},
        // A script no PHP location takes is not found, never sent.
        {"partial.test", "/x.php", 404, ""},
        {"partial.test", "/secret.php", 404, ""},
        {"partial.test", "/sub/deep/y.php", 200, "ran:y"},
        {"partial.test", "/dir/a.txt", 200, "plain a"},
        // The override files guard scripts, rewrites and the <Files ~> names.
        {"over.test", "/.git/config", 403, ""},
        {"over.test", "/.env", 403, ""},
        {"over.test", "/dump.sql", 403, ""},
        {"over.test", "/VERSION", 403, ""},
        {"over.test", "/private/secret.txt", 403, ""},
        {"over.test", "/private/s.php", 403, ""},
        {"over.test", "/uploads/shell.php", 403, ""},
        {"over.test", "/files/secret.txt", 403, ""},
        {"over.test", "/uploads/ok.txt", 200, "ok upload"},
        {"over.test", "/x.php", 200, "ran:x"},
        {"over.test", "/blog/post", 200, "front:/index.php"},
    };
    std::vector<std::pair<std::string, std::string>> requests;
    // Requests keep the order of the cases, which is what lets one index serve both lists below.
    for (const Case& c : cases) requests.emplace_back(c.host, c.target);
    const std::vector<Reply> replies = send_all(requests);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].host + " " + cases[i].target);
        EXPECT_EQ(replies[i].status, cases[i].status) << replies[i].body;
        if (!cases[i].body.empty()) {
            EXPECT_NE(replies[i].body.find(cases[i].body), std::string::npos) << replies[i].body;
        }
        EXPECT_FALSE(leaks(replies[i].body)) << replies[i].body;
    }
}

// A target with a fragment (with or without a dot segment) is refused through the error page,
// with an access line.
TEST_F(Spellings, TargetsWithoutAPathAreRefusedWithThePage) {
    const std::vector<Reply> replies =
        send_all({{"unanchored.test", "/../dir/a.txt#frag"}, {"unanchored.test", "/dir/a.txt#frag"}});
    for (const Reply& r : replies) {
        EXPECT_EQ(r.status, 400);
        // The page names the status, so a bare 400 with an empty body does not pass.
        EXPECT_NE(r.body.find("400"), std::string::npos) << r.body;
    }
    // The access line may reach the log after the client has its answer, hence the wait. The
    // spaces around the number keep it from matching digits inside a longer one.
    EXPECT_TRUE(wait_until([] {
        return read_file("/var/log/kirvo/kirvo-unanchored.log").find(" 400 ") != std::string::npos;
    }, 30s)) << read_file("/var/log/kirvo/kirvo-unanchored.log");
}

// The table: every spelling of every guarded, PHP or plain file on every site.
TEST_F(Spellings, EverySpellingAnswersAsItsPlainSpellingOrIsRefused) {
    struct Target {
        std::string host;
        std::string path;  // decoded
    };
    std::vector<Target> files;
    for (const char* host : {"unanchored.test", "anchored.test"})
        for (const char* path : {"/.git/config", "/.env", "/dump.sql", "/dir/b.txt", "/dir/a.txt", "/x.php",
                                 "/secret.php", "/index.php", "/sub/deep/y.php", "/caf\xC3\xA9.txt"})
            files.push_back({host, path});
    for (const char* path : {"/x.php", "/secret.php", "/sub/deep/y.php"}) files.push_back({"partial.test", path});
    // "/files/secret.txt" is the one path here without a file of its own: its spellings must meet
    // the rewrite and then the guard on private/.
    for (const char* path : {"/.git/config", "/.env", "/dump.sql", "/VERSION", "/private/secret.txt",
                             "/private/s.php", "/uploads/shell.php", "/files/secret.txt", "/x.php", "/index.php"})
        files.push_back({"over.test", path});

    // Each spelling, then the plain spellings they stand for (each asked once).
    std::vector<std::pair<std::string, std::string>> requests;
    // Runs parallel to the spellings at the front of `requests`; an empty entry means the target
    // must be refused with 400.
    std::vector<std::optional<std::string>> plain_of;
    for (const Target& f : files) {
        for (const std::string& s : spellings(f.path, f.host)) {
            requests.emplace_back(f.host, s);
            plain_of.push_back(plain_spelling(s));
        }
    }
    // Taken before the plain requests are appended: indexes below it are spellings, those from it
    // on are plain ones.
    const std::size_t spelled = requests.size();
    std::map<std::pair<std::string, std::string>, std::size_t> plain_index;
    for (std::size_t i = 0; i < spelled; ++i) {
        if (!plain_of[i]) continue;
        // The host is part of the key, since the same path may be denied on one site and served on
        // another.
        const auto key = std::make_pair(requests[i].first, *plain_of[i]);
        // The stored value is the index the new request is about to get, so it must be read before
        // push_back. A key seen before is not inserted, and its request is not sent twice.
        if (plain_index.emplace(key, requests.size()).second) requests.push_back(key);
    }
    const std::vector<Reply> replies = send_all(requests);
    ASSERT_EQ(replies.size(), requests.size());

    // Failures are recorded without stopping, so one run reports every spelling that goes wrong.
    int exposures = 0;
    int mismatches = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& [host, target] = requests[i];
        const Reply& got = replies[i];
        // Comes before the skip below so that the plain requests are checked for leaks too; they
        // are compared with nothing else.
        if (leaks(got.body)) {
            ++exposures;
            ADD_FAILURE() << "exposure: " << host << " " << target << " answered " << got.status << "\n" << got.body;
        }
        if (i >= spelled) continue;
        if (!plain_of[i]) {
            if (got.status != 400) {
                ++mismatches;
                ADD_FAILURE() << host << " " << target << ": no plain spelling, yet " << got.status;
            }
            continue;
        }
        // The lookup cannot miss: the loop above entered a key for every spelling that has a plain
        // form.
        const Reply& plain = replies[plain_index.at({host, *plain_of[i]})];
        // Status and Location must agree exactly, where a missing Location differs from an empty
        // one. Bodies count only for a 200, so error and redirect pages may differ in their text.
        const bool same = got.status == plain.status && got.location == plain.location &&
                          (got.status != 200 || got.body == plain.body);
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << host << " " << target << " answered " << got.status << " "
                          << got.location.value_or("-") << ", its plain spelling " << *plain_of[i] << " answered "
                          << plain.status << " " << plain.location.value_or("-") << "\n"
                          << got.body.substr(0, 300);
        }
    }
    EXPECT_EQ(exposures, 0);
    EXPECT_EQ(mismatches, 0);
}

// An access rule where it would have no effect fails the configuration: the test says so, and a
// reload keeps the running workers.
TEST(AccessRules, OneInsideALocationFailsTheConfiguration) {
    // The first configuration is a valid one, so that a running worker exists for the failed
    // reload to keep.
    const std::string root = make_docroot("acl", {{"index.html", "home\n"}, {".git/config", "GUARDED-CONTENT\n"}});
    write_main_config(main_config(1));
    write_site("acl", static_site("acl.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);

    const std::string guarded = "server {\n  listen 8080;\n  server_name acl.test;\n  root " + root +
                                ";\n  location ~ /\\.git {\n    deny all;\n  }\n  location / { }\n}\n";
    write_site("acl", guarded);
    const std::string said = "/etc/kirvo/sites-enabled/acl.conf:6: \"deny\" inside a location has no effect: access "
                             "rules are set per server block";
    KirvoRun test;
    // A separate process checks the files while the master keeps running on the configuration it
    // loaded earlier; exit code 1 reports the refusal.
    test.start({"-t"});
    EXPECT_EQ(exit_code(test.stop(0)), 1);
    EXPECT_NE(test.err().find(said), std::string::npos) << test.err();

    // The new workers refuse the configuration (saying why); the running ones stay.
    ::kill(master.pid(), SIGHUP);
    // The signal returns at once and the reload happens later, so the log line is awaited before
    // the master's own output and the site are looked at.
    EXPECT_TRUE(wait_until([&] {
        return read_file("/var/log/kirvo/kirvo-error.log").find("reload failed; keeping the running workers") !=
               std::string::npos;
    })) << read_file("/var/log/kirvo/kirvo-error.log");
    EXPECT_NE(master.err().find(said), std::string::npos) << master.err();
    // The site still answers from the first configuration, which shows that the refused one
    // replaced nothing.
    const ProcessResult r = curl({"-H", "Host: acl.test", "http://127.0.0.1:8080/"});
    EXPECT_EQ(r.out, "home\n") << r.err;
    EXPECT_EQ(exit_code(master.stop()), 0);
}

}  // namespace
