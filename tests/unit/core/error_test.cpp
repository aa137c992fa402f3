/*
 * Pins down the error type: the texts each kind produces, the gateway status an upstream error
 * turns into, and how the try macros hand errors up. The texts matter beyond display, because the
 * status of a config error is decided by searching its text. Result and Status carry either a
 * value or one of these errors, and the small functions near the end exist only to drive the
 * macros.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kirvo::core {
namespace {

using Kind = KirvoError::Kind;

struct VariantCase {
    KirvoError error;
    Kind kind;
    std::string display;
    std::string debug;
    bool has_cause;
};

// display puts a prefix before the text, while debug names the variant and quotes the text. For an
// engine error the prefix is the engine name passed in, which debug leaves out.
TEST(KirvoError, DisplayDebugAndCauseOfEveryVariant) {
    const std::vector<VariantCase> cases = {
        {KirvoError::io(IoError::timed_out("client body timeout")), Kind::Io,
         "io error: client body timeout", "Io(\"client body timeout\")", true},
        {KirvoError::config("x"), Kind::ConfigError, "config error: x", "ConfigError(\"x\")", false},
        {KirvoError::yaml("bad indent"), Kind::Yaml, "yaml error: bad indent", "Yaml(\"bad indent\")", true},
        {KirvoError::tls("no certificate"), Kind::TlsError, "tls error: no certificate",
         "TlsError(\"no certificate\")", false},
        {KirvoError::http_engine("nghttp2", "stream reset"), Kind::HttpEngine, "nghttp2 error: stream reset",
         "HttpEngine(\"stream reset\")", true},
        {KirvoError::http("invalid header name"), Kind::Http, "http error: invalid header name",
         "Http(\"invalid header name\")", true},
        {KirvoError::invalid_uri("empty host"), Kind::InvalidUri, "invalid uri: empty host",
         "InvalidUri(\"empty host\")", true},
        {KirvoError::json("missing member addr"), Kind::Json, "json error: missing member addr",
         "Json(\"missing member addr\")", true},
        {KirvoError::php("connection closed"), Kind::Php, "php-fpm error: connection closed",
         "Php(\"connection closed\")", false},
        {KirvoError::reload("worker failed"), Kind::Reload, "reload error: worker failed",
         "Reload(\"worker failed\")", false},
        // An empty text leaves the bare prefix, its final blank included.
        {KirvoError::over_capacity(""), Kind::OverCapacity, "over capacity: ", "OverCapacity(\"\")", false},
    };
    // This counts the rows, not the enumerators of Kind, so a new kind needs its own row and a
    // higher number here.
    ASSERT_EQ(cases.size(), 11u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_TRUE(c.error.is(c.kind));
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.cause().has_value(), c.has_cause);
        // The cause, where there is one, is the bare text without the display prefix. It is
        // dereferenced only for rows that expect it.
        if (c.has_cause) {
            EXPECT_EQ(*c.error.cause(), c.error.text());
        }
    }
}

// The expected message and the number 111 are those of Linux. The errno value stays readable
// through io_error, which is null for an error of another kind.
TEST(KirvoError, OsErrorTextCarriesNumber) {
    const KirvoError e = KirvoError::io_errno(ECONNREFUSED);
    EXPECT_EQ(e.display(), "io error: Connection refused (os error 111)");
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(e.io_error()->code, ECONNREFUSED);
    EXPECT_EQ(e.cause(), "Connection refused (os error 111)");
    EXPECT_EQ(KirvoError::config("x").io_error(), nullptr);
}

// Three rules decide the status. A config error gives 504 if its text contains "timeout" in any
// letter case, so "readTimeOut" matches and "time out" does not. An io error goes by its code
// alone, so a refused connection whose text says timeout stays 502. The other kinds listed give
// 502 whatever their text says.
TEST(UpstreamErrorStatus, Table) {
    struct Case {
        const char* name;
        KirvoError error;
        std::uint16_t status;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"config connect timeout", KirvoError::config("proxy connect timeout"), 504, "upstream request timeout"},
        {"config capitals", KirvoError::config("PROXY SEND TIMEOUT"), 504, "upstream request timeout"},
        {"config mixed case inside a word", KirvoError::config("readTimeOut"), 504, "upstream request timeout"},
        {"config two words", KirvoError::config("time out"), 502, "upstream request failed"},
        {"config without the word", KirvoError::config("request body too large"), 502, "upstream request failed"},
        {"io timed out, any message", KirvoError::io(IoError::timed_out("no reply")), 504, "upstream request timeout"},
        {"io timed out from the os", KirvoError::io_errno(ETIMEDOUT), 504, "upstream request timeout"},
        {"io refused saying timeout", KirvoError::io(IoError::custom(ECONNREFUSED, "timeout")), 502,
         "upstream request failed"},
        {"php timeout", KirvoError::php("read timeout"), 502, "upstream request failed"},
        {"tls timeout", KirvoError::tls("handshake timeout"), 502, "upstream request failed"},
        {"engine timeout", KirvoError::http_engine("nghttp2", "timeout"), 502, "upstream request failed"},
        {"over capacity", KirvoError::over_capacity("timeout"), 502, "upstream request failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorStatus s = upstream_error_status(c.error);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.message, c.message);
    }
}

// Value and error both convert implicitly to the result. A negative odd number fails too, as its
// remainder is -1 and not zero.
Result<int> half(int v) {
    if (v % 2) return KirvoError::config("odd value");
    return v / 2;
}

// Each KIRVO_TRY declares its variable on success and returns the error from this function
// otherwise. 12 passes as 6 and then 3; 6 passes the first step as 3 and fails in the second.
Result<int> quarter(int v) {
    KIRVO_TRY(int h, half(v));
    KIRVO_TRY(int q, half(h));
    return q;
}

// The value is dropped and only the error is kept, which also shows an error crossing from
// Result<int> to a function with a different return type.
Status check_even(int v) {
    KIRVO_TRY_VOID(half(v));
    return {};
}

TEST(Result, TryPropagatesTheFirstError) {
    auto ok = quarter(12);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 3);
    auto bad = quarter(6);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "config error: odd value");
    EXPECT_TRUE(check_even(4).ok());
    EXPECT_EQ(check_even(5).error(), KirvoError::config("odd value"));
}

}  // namespace
}  // namespace kirvo::core
