/*
 * Checks the PEM reader in three steps that build on each other: parse_pem turns text into
 * labelled blocks of decoded bytes, private_key_blocks picks usable key bodies out of such blocks,
 * and load_pem_certs reads a file and returns its certificate bodies. The first two tests are
 * tables over in-memory values, while the last writes files into a temporary directory that is
 * removed with its CertDir. The bodies are short words and not real DER, so passing also shows
 * that these functions do not look inside the decoded bytes.
 */
#include <gtest/gtest.h>

#include "test_certs.hpp"
#include "tls/pem.hpp"

namespace kirvo::tls {
namespace {

// "hello" and "world!" in base64.
constexpr const char* kHello = "aGVsbG8=";
constexpr const char* kWorld = "d29ybGQh";

// Ends with a line break after the END line, so results can be joined with + and the next BEGIN
// still starts its own line.
std::string block(const std::string& label, const std::string& body) {
    return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

TEST(PemTest, ParsesBlocksAndRefusesMalformedOnes) {
    struct Case {
        std::string name;
        std::string text;
        // nullopt means the whole text is refused; an empty vector means success with no block
        // found.
        std::optional<std::vector<PemBlock>> expected;
    };
    // Text without a BEGIN line is no error, but one bad block refuses everything. In the CR LF
    // case the body lines "aGVs" and "bG8=" join to the same base64 as kHello. "aGVsbG8" has 7
    // characters, so without its padding it is refused.
    const std::vector<Case> cases = {
        {"empty", "", std::vector<PemBlock>{}},
        {"text only", "just words\n", std::vector<PemBlock>{}},
        {"one block", block("CERTIFICATE", kHello), std::vector<PemBlock>{{"CERTIFICATE", "hello"}}},
        {"explanatory text around, CR LF",
         "subject=x\r\n-----BEGIN CERTIFICATE-----\r\naGVs\r\nbG8=\r\n-----END CERTIFICATE-----\r\ntrailer",
         std::vector<PemBlock>{{"CERTIFICATE", "hello"}}},
        {"two labels in order", block("PRIVATE KEY", kWorld) + block("CERTIFICATE", kHello),
         std::vector<PemBlock>{{"PRIVATE KEY", "world!"}, {"CERTIFICATE", "hello"}}},
        {"missing end", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n", std::nullopt},
        {"end of another label", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END PRIVATE KEY-----\n", std::nullopt},
        {"not base64", block("CERTIFICATE", "a*b="), std::nullopt},
        {"truncated base64", block("CERTIFICATE", "aGVsbG8"), std::nullopt},
        {"begin inside a block", "-----BEGIN A-----\n-----BEGIN B-----\n-----END B-----\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_pem(c.text), c.expected);
    }
}

TEST(PemTest, KeyBlocksArePkcs8ElsePkcs1Rsa) {
    struct Case {
        std::string name;
        std::vector<PemBlock> blocks;
        std::vector<std::string> expected;
    };
    // One PKCS 8 block shuts out the PKCS 1 blocks wherever it stands: in the second case the RSA
    // block comes first, yet only "p8" is returned.
    const std::vector<Case> cases = {
        {"pkcs8 only", {{"PRIVATE KEY", "p8"}}, {"p8"}},
        {"pkcs8 wins over pkcs1", {{"RSA PRIVATE KEY", "p1"}, {"PRIVATE KEY", "p8"}}, {"p8"}},
        {"two pkcs8 in order", {{"PRIVATE KEY", "first"}, {"PRIVATE KEY", "second"}}, {"first", "second"}},
        {"pkcs1 when no pkcs8", {{"CERTIFICATE", "c"}, {"RSA PRIVATE KEY", "p1"}}, {"p1"}},
        {"sec1 never counts", {{"EC PRIVATE KEY", "sec1"}}, {}},
        {"encrypted pkcs8 never counts", {{"ENCRYPTED PRIVATE KEY", "enc"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(private_key_blocks(c.blocks), c.expected);
    }
}

TEST(PemTest, LoadPemCertsKeepsOnlyCertificatesAndNamesItsErrors) {
    test::CertDir dir;
    const std::string mixed = dir.write("mixed.pem", block("PRIVATE KEY", kWorld) + block("CERTIFICATE", kHello) +
                                                         block("CERTIFICATE", kWorld));
    auto certs = load_pem_certs(mixed);
    ASSERT_TRUE(certs.ok());
    EXPECT_EQ(*certs, (std::vector<std::string>{"hello", "world!"}));

    // A readable file without blocks is a success with an empty list, so a caller that needs a
    // certificate must check for that itself.
    auto none = load_pem_certs(dir.write("none.pem", "no blocks here\n"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    auto missing = load_pem_certs(dir.path("missing.pem"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), core::KirvoError::Kind::Io);
    EXPECT_EQ(missing.error().display(),
              "io error: failed to read certificates " + dir.path("missing.pem") +
                  ": No such file or directory (os error 2)");
    ASSERT_NE(missing.error().io_error(), nullptr);
    EXPECT_EQ(missing.error().io_error()->code, ENOENT);

    // Both paths exist: one holds a block without an END line, the other is a directory. They give
    // a tls error without the path, unlike the io error for a missing file.
    for (const std::string& bad : {dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\n"), dir.dir()}) {
        SCOPED_TRACE(bad);
        auto r = load_pem_certs(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "tls error: failed to read certificates");
    }
}

}  // namespace
}  // namespace kirvo::tls
