/*
 * Checks how a site's access configuration turns into the allow and deny networks of the routing
 * table. Most tests call build_access_rules directly with inline entries, an allow file or named
 * lists, and compare the resulting networks as text; the last one runs a whole router build to see
 * the rules arrive on the site. The return value nests an optional inside a result, so ok() comes
 * first, and a successful build may still hold no rules. Messages that end in the parser's own
 * wording are compared by prefix.
 */
#include <gtest/gtest.h>

#include "table_fixtures.hpp"

namespace kirvo::router {
namespace {

using namespace testing;
using V = std::vector<std::string>;

std::vector<std::string> texts(const std::vector<core::IpNetwork>& nets) {
    std::vector<std::string> out;
    for (const auto& n : nets) out.push_back(n.to_string());
    return out;
}

TEST(TableAccessTest, InlineEntries) {
    struct Case {
        const char* name;
        V allow, deny;
        V want_allow, want_deny;
        std::string error;  // empty: builds
        bool allow_all = false, deny_all = false;
    };
    const std::vector<Case> cases = {
        {"networks", {"10.0.0.0/8", "2001:db8::/32"}, {"10.1.0.0/16"}, {"10.0.0.0/8", "2001:db8::/32"}, {"10.1.0.0/16"}, ""},
        {"plain addresses are single hosts", {"10.0.0.1", "::1"}, {"192.0.2.7"}, {"10.0.0.1/32", "::1/128"},
         {"192.0.2.7/32"}, ""},
        // "all" is a word of its own: a deny entry 0.0.0.0/0 must still win over an allow
        // entry, while `deny all` must not.
        {"allow all", {"all"}, {}, {}, {}, "", true, false},
        {"deny all", {"127.0.0.1"}, {"all"}, {"127.0.0.1/32"}, {}, "", false, true},
        {"deny all beside a zero network", {}, {"0.0.0.0/0", "all"}, {}, {"0.0.0.0/0"}, "", false, true},
        {"bad allow entry", {"10.0.0.0/8", "not-an-ip"}, {}, {}, {}, "invalid CIDR not-an-ip in allow directive for site s: "},
        {"bad deny entry", {}, {"10.0.0.0/33"}, {}, {}, "invalid CIDR 10.0.0.0/33 in deny directive for site s: "},
        {"ALL is not all", {"ALL"}, {}, {}, {}, "invalid CIDR ALL in allow directive for site s: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::AccessControlConfig access;
        access.allow = c.allow;
        access.deny = c.deny;
        // No case names a list or a file, so a directory that does not exist must not matter.
        auto r = build_access_rules(access, "s", "/nonexistent");
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().is(core::KirvoError::Kind::ConfigError));
            EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
            EXPECT_GT(r.error().text().size(), c.error.size());  // the parser's own text follows
            // A failed result holds no rules to read, so the checks below are for successful
            // builds.
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().display();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(texts((*r)->allow), c.want_allow);
        EXPECT_EQ(texts((*r)->deny), c.want_deny);
        EXPECT_EQ((*r)->allow_all, c.allow_all);
        EXPECT_EQ((*r)->deny_all, c.deny_all);
    }
}

// With `all` as the only entry both network lists stay empty, just as with no access settings. The
// builder must therefore look at the flags too before it decides that there are no rules.
TEST(TableAccessTest, AllAloneStillMakesRules) {
    for (const char* list : {"allow", "deny"}) {
        SCOPED_TRACE(list);
        config::AccessControlConfig access;
        (std::string_view(list) == "allow" ? access.allow : access.deny) = {"all"};
        auto r = build_access_rules(access, "s", "/nonexistent");
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->has_value()) << "a site with only `" << list << " all` would admit everyone";
    }
}

TEST(TableAccessTest, EmptyListsGiveNoRules) {
    config::AccessControlConfig access;
    auto r = build_access_rules(access, "s", "/nonexistent");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    ScratchDir dir;
    // Naming a file is not enough to create rules: comments, blank lines and spaces add no
    // networks, so the result stays empty.
    access.allow_file = dir.write("empty.txt", "# only comments\n\n   \n");
    r = build_access_rules(access, "s", dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

TEST(TableAccessTest, AllowFile) {
    ScratchDir dir;
    config::AccessControlConfig access;
    access.allow = {"10.0.0.0/8"};
    access.allow_file = dir.write("allow.txt", "# office\r\n192.0.2.0/24\r\n\n  198.51.100.7  \n2001:db8::/48");
    auto r = build_access_rules(access, "s", dir.path());
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Inline entries come first, then the file's entries in file order.
    EXPECT_EQ(texts((*r)->allow), (V{"10.0.0.0/8", "192.0.2.0/24", "198.51.100.7/32", "2001:db8::/48"}));

    // One bad line fails the whole build, even though the line before it parses.
    access.allow_file = dir.write("bad.txt", "192.0.2.0/24\nnonsense\n");
    r = build_access_rules(access, "s", dir.path());
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means the text has this
    // prefix.
    EXPECT_EQ(r.error().text().rfind("invalid CIDR nonsense in allow file " + dir.file("bad.txt") + ": ", 0), 0u)
        << r.error().text();

    access.allow_file = dir.file("missing.txt");
    r = build_access_rules(access, "s", dir.path());
    ASSERT_FALSE(r.ok());
    // Compared in full, because this message ends in the system's error text and not in the
    // parser's.
    EXPECT_EQ(r.error().text(),
              "failed to read allow file " + dir.file("missing.txt") + ": No such file or directory (os error 2)");
}

TEST(TableAccessTest, NamedLists) {
    ScratchDir dir;
    dir.write("office.txt", "# office\n10.1.0.0/16\r\n\n fd00::/8 \n");
    dir.write("bots.txt", "203.0.113.0/24\n");
    // The first line is valid and the second has no prefix length. Named lists reject that, unlike
    // the allow file, so the errors below quote 10.2.3.4.
    dir.write("plain.txt", "10.0.0.0/8\n10.2.3.4\n");
    config::AccessControlConfig access;
    // Lists are named without directory or extension: "office" is read from office.txt in the
    // directory given to build_access_rules.
    access.allow_lists = {"office"};
    access.deny_lists = {"bots"};
    auto r = build_access_rules(access, "s", dir.path());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(texts((*r)->allow), (V{"10.1.0.0/16", "fd00::/8"}));
    EXPECT_EQ(texts((*r)->deny), (V{"203.0.113.0/24"}));

    struct Case {
        const char* name;
        V allow_lists, deny_lists;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"missing allow list", {"nope"}, {},
         "failed to read allow list " + dir.file("nope.txt") + ": No such file or directory (os error 2)"},
        {"missing deny list", {}, {"nope"},
         "failed to read deny list " + dir.file("nope.txt") + ": No such file or directory (os error 2)"},
        {"plain address in allow list", {"plain"}, {}, "invalid CIDR 10.2.3.4 in allow list " + dir.file("plain.txt") + ": "},
        {"plain address in deny list", {}, {"plain"}, "invalid CIDR 10.2.3.4 in deny list " + dir.file("plain.txt") + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::AccessControlConfig a;
        a.allow_lists = c.allow_lists;
        a.deny_lists = c.deny_lists;
        auto bad = build_access_rules(a, "s", dir.path());
        ASSERT_FALSE(bad.ok());
        EXPECT_TRUE(bad.error().is(core::KirvoError::Kind::ConfigError));
        EXPECT_EQ(bad.error().text().substr(0, c.prefix.size()), c.prefix);
    }
}

TEST(TableAccessTest, SiteCarriesItsRules) {
    ScratchDir dir;
    dir.write("ops.txt", "10.9.0.0/16\n");
    config::SiteConfig s = site_named("s", {"s"});
    // The access settings are optional on a site and must be filled before the arrow below may be
    // used.
    s.access = config::AccessControlConfig{};
    s.access->allow = {"192.0.2.1"};
    s.access->allow_lists = {"ops"};
    auto r = build({s}, {}, dir.path());
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE((*r->sites)[0].access);
    EXPECT_EQ(texts((*r->sites)[0].access->allow), (V{"192.0.2.1/32", "10.9.0.0/16"}));
    // The allow entries still in s built fine above, so the added deny entry alone causes this
    // failure.
    s.access->deny = {"bogus"};
    EXPECT_EQ(build_error({s}, {}, dir.path()).rfind("invalid CIDR bogus in deny directive for site s: ", 0), 0u);
}

}  // namespace
}  // namespace kirvo::router
