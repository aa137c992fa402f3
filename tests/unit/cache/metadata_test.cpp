/*
 * Pins the JSON form in which cache metadata is stored, from both sides. The writer is held to
 * exact bytes, and what it wrote must parse back to an equal value. The reader is more lenient
 * than the writer about order, spacing and unknown members, but strict about types, ranges,
 * duplicates and missing fields. Refusals are checked by error kind and by a piece of the message,
 * so changing the wording of an error can break these tests.
 */
#include <gtest/gtest.h>

#include "cache/metadata.hpp"

using namespace kirvo;
using cache::CacheMetadata;

namespace {

TEST(MetadataWriter, WritesTheDocumentByteForByte) {
    struct Case {
        CacheMetadata m;
        std::string text;
    };
    CacheMetadata full;
    full.status = 200;
    // The repeated x-a must come back as two pairs in the same order, which is why headers are
    // written as an array of pairs and not as an object.
    full.headers = {{"content-type", "text/plain"}, {"etag", "\"v1\""}, {"x-a", "1"}, {"x-a", "2"}};
    full.expires_at = 1060;
    full.stale_until = 1120;
    full.etag = "\"v1\"";
    full.last_modified = "Thu, 01 Jan 1970 00:00:01 GMT";
    CacheMetadata escapes;
    // 65535 and UINT64_MAX are the largest values the two number fields take; the reader must
    // accept what the writer can produce.
    escapes.status = 65535;
    escapes.headers = {{"x", std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14)}, {"u", "\xc3\xa9"}};
    escapes.expires_at = UINT64_MAX;
    // In the default value the unset optionals are written as null, not left out.
    const Case cases[] = {
        {CacheMetadata{}, R"({"status":0,"headers":[],"expires_at":0,"stale_until":null,"etag":null,"last_modified":null})"},
        {full, R"({"status":200,"headers":[["content-type","text/plain"],["etag","\"v1\""],["x-a","1"],["x-a","2"]],)"
               R"("expires_at":1060,"stale_until":1120,"etag":"\"v1\"","last_modified":"Thu, 01 Jan 1970 00:00:01 GMT"})"},
        {escapes, "{\"status\":65535,\"headers\":[[\"x\",\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"],"
                  "[\"u\",\"\xc3\xa9\"]],\"expires_at\":18446744073709551615,\"stale_until\":null,\"etag\":null,"
                  "\"last_modified\":null}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache::write_metadata(c.m), c.text);
        auto back = cache::parse_metadata(c.text);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, c.m);
    }
}

TEST(MetadataReader, AcceptsOtherOrdersSpacesAndUnknownMembers) {
    struct Case {
        std::string text;
        CacheMetadata want;
    };
    CacheMetadata basic;
    basic.status = 404;
    basic.headers = {{"a", "b"}};
    basic.expires_at = 7;
    // The optional members are added to a copy, so the cases expecting `basic` also prove that a
    // missing or null member leaves its field unset.
    CacheMetadata with_all = basic;
    with_all.stale_until = 9;
    with_all.etag = "e";
    with_all.last_modified = "lm";
    const Case cases[] = {
        {R"({"expires_at":7,"headers":[["a","b"]],"status":404})", basic},
        {" \n{ \"status\" : 404 ,\n \"headers\" : [ [ \"a\" , \"b\" ] ],\t\"expires_at\":7 }\r\n", basic},
        {R"({"status":404,"x":{"status":1,"status":2},"headers":[["a","b"]],"expires_at":7,"more":[1,-2.5,null]})",
         basic},
        {R"({"status":404,"headers":[["a","b"]],"expires_at":7,"stale_until":null,"etag":null,"last_modified":null})",
         basic},
        {R"({"last_modified":"lm","etag":"e","stale_until":9,"expires_at":7,"headers":[["\u0061","b"]],"status":404})",
         with_all},
    };
    for (const Case& c : cases) {
        auto got = cache::parse_metadata(c.text);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(MetadataReader, RefusesDamagedDocuments) {
    struct Case {
        std::string text;
        std::string message_part;
    };
    // The damaged texts are made from this one, so the cut or the addition is their only defect.
    // Its first 20 bytes end inside the name "headers".
    const std::string valid = R"({"status":200,"headers":[],"expires_at":5})";
    // Numbers are judged by how they are written as well as by value: 1.0, 1e3 and -0 are refused
    // although they are whole. 70000 is above 65535, and 18446744073709551616 is one more than a
    // u64 holds. A first etag of null still counts as seen, so a second one is a duplicate. Bad
    // text fails as a parse error: a raw control byte, a lone surrogate, or a byte that is not
    // UTF-8.
    const Case cases[] = {
        {"", "parse error"},
        {valid.substr(0, valid.size() - 1), "parse error"},
        {valid.substr(0, 20), "parse error"},
        {valid + "x", "parse error"},
        {valid + "{}", "parse error"},
        {R"({"status":200,"status":201,"headers":[],"expires_at":5})", "duplicate field `status`"},
        {R"({"status":200,"headers":[],"expires_at":5,"etag":null,"etag":"x"})", "duplicate field `etag`"},
        {R"({"status":200,"headers":[]})", "missing field `expires_at`"},
        {R"({"headers":[],"expires_at":5})", "missing field `status`"},
        {R"({"status":200,"expires_at":5})", "missing field `headers`"},
        {R"({"status":70000,"headers":[],"expires_at":5})", "expected u16"},
        {R"({"status":"200","headers":[],"expires_at":5})", "expected u16"},
        {R"({"status":200,"headers":[],"expires_at":-1})", "expected u64"},
        {R"({"status":200,"headers":[],"expires_at":-0})", "expected u64"},
        {R"({"status":200,"headers":[],"expires_at":1.0})", "expected u64"},
        {R"({"status":200,"headers":[],"expires_at":1e3})", "expected u64"},
        {R"({"status":200,"headers":[],"expires_at":18446744073709551616})", "expected u64"},
        {R"({"status":200,"headers":[],"expires_at":5,"stale_until":"6"})", "expected u64"},
        {R"({"status":200,"headers":[["a"]],"expires_at":5})", "a tuple of size 2"},
        {R"({"status":200,"headers":[["a","b","c"]],"expires_at":5})", "a tuple of size 2"},
        {R"({"status":200,"headers":[["a",1]],"expires_at":5})", "a tuple of size 2"},
        {R"({"status":200,"headers":["ab"],"expires_at":5})", "a tuple of size 2"},
        {R"({"status":200,"headers":{},"expires_at":5})", "expected a sequence"},
        {R"({"status":200,"headers":[],"expires_at":5,"etag":1})", "expected a string or null"},
        {"{\"status\":200,\"headers\":[[\"a\",\"b\x01\"]],\"expires_at\":5}", "parse error"},
        {R"({"status":200,"headers":[["a","\ud800"]],"expires_at":5})", "parse error"},
        {"{\"status\":200,\"headers\":[[\"a\",\"\xff\"]],\"expires_at\":5}", "parse error"},
        {"42", "expected struct CacheMetadata"},
        {"null", "expected struct CacheMetadata"},
        {R"("text")", "expected struct CacheMetadata"},
        {R"([200,[],5,null,null,null])", "expected struct CacheMetadata"},
    };
    for (const Case& c : cases) {
        auto got = cache::parse_metadata(c.text);
        ASSERT_FALSE(got.ok()) << c.text;
        // Wrong types and missing fields carry the same error kind as broken syntax, so a caller
        // can treat every damaged document alike.
        EXPECT_TRUE(got.error().is(core::KirvoError::Kind::Json)) << c.text;
        EXPECT_NE(got.error().display().find(c.message_part), std::string::npos) << c.text << ": " << got.error().display();
    }
}

TEST(MetadataReader, ParseErrorsNameLineAndColumn) {
    // The newline after the status puts the stray brace on the second line, with lines counted
    // from 1.
    auto got = cache::parse_metadata("{\"status\":200,\n\"headers\":[}");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().display().find("line 2"), std::string::npos) << got.error().display();
}

}  // namespace
