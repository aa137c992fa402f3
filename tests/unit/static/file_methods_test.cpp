/*
 * Checks how request methods are sorted for static files: served, answered with options, refused
 * as known, or unknown.
 */
#include <gtest/gtest.h>

#include "static/file_methods.hpp"

using namespace kirvo::router;

namespace {

TEST(StaticMethods, Table) {
    using M = StaticMethod;
    struct Case {
        std::string method;
        StaticMethod want;
    };
    // Names are compared exactly and in upper case, so "get" is unknown rather than refused. A
    // registered method such as PROPFIND gives NotAllowed, an unregistered one such as FOO gives
    // NotImplemented.
    const std::vector<Case> cases = {
        {"GET", M::Serve},           {"HEAD", M::Serve},           {"OPTIONS", M::Options},
        {"POST", M::NotAllowed},     {"PUT", M::NotAllowed},       {"DELETE", M::NotAllowed},
        {"PATCH", M::NotAllowed},    {"TRACE", M::NotAllowed},     {"CONNECT", M::NotAllowed},
        {"PROPFIND", M::NotAllowed}, {"MKCOL", M::NotAllowed},     {"QUERY", M::NotAllowed},
        {"BASELINE-CONTROL", M::NotAllowed}, {"VERSION-CONTROL", M::NotAllowed},
        {"FOO", M::NotImplemented},  {"get", M::NotImplemented},   {"Get", M::NotImplemented},
        {"GETS", M::NotImplemented}, {"", M::NotImplemented},      {"*", M::NotImplemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(static_method(c.method), c.want);
    }
    // The allowed list has to name exactly the methods that the table above does not refuse.
    EXPECT_EQ(STATIC_ALLOW, "GET, HEAD, OPTIONS");
}

// These names extend the registered set beyond the table; leaving one out would turn its answer
// from NotAllowed into NotImplemented.
TEST(StaticMethods, RegisteredMethods) {
    for (const char* m : {"ACL", "BIND", "CHECKIN", "CHECKOUT", "COPY", "LABEL", "LINK", "LOCK", "MERGE",
                          "MKACTIVITY", "MKCALENDAR", "MKREDIRECTREF", "MKWORKSPACE", "MOVE", "ORDERPATCH", "PRI",
                          "PROPPATCH", "REBIND", "REPORT", "SEARCH", "UNBIND", "UNCHECKOUT", "UNLINK", "UNLOCK",
                          "UPDATE", "UPDATEREDIRECTREF"}) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(is_registered_method(m));
    }
    EXPECT_FALSE(is_registered_method("BREW"));
    EXPECT_FALSE(is_registered_method("lock"));
}

}  // namespace
