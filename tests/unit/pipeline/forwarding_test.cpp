/*
 * Checks how the client's address is worked out from forwarding headers, and what becomes of those
 * headers before a request goes on. For a peer outside the trusted networks they are removed, and
 * the peer's own address is the client. For a trusted peer the X-Forwarded-For chain is walked
 * from the right to the first address outside those networks, and the header is reduced to that
 * address. The cases are tables of input and expected text, with addresses compared in their
 * canonical form.
 */
#include "pipeline/forwarding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kirvo::pipeline {
namespace {

// Each text must be a valid network, because the result of parse is used without a check.
std::vector<core::IpNetwork> nets(std::initializer_list<const char*> texts) {
    std::vector<core::IpNetwork> out;
    for (const char* t : texts) out.push_back(*core::IpNetwork::parse(t));
    return out;
}

std::optional<core::IpAddr> ip(const char* text) { return core::IpAddr::parse(text); }

// Entries are taken from right to left. Trusted addresses and texts that are no address are
// skipped, and the first address left is the client.
TEST(Forwarding, ChainResolution) {
    const auto trusted = nets({"10.0.0.0/8", "2001:db8:ffff::/48"});
    struct Case {
        const char* chain;
        std::optional<std::string> client;
    };
    const std::vector<Case> cases = {
        {"203.0.113.7, 10.0.0.3", "203.0.113.7"},
        {"198.51.100.1, 203.0.113.7", "203.0.113.7"},  // the rightmost untrusted wins
        {"unknown, 198.51.100.2", "198.51.100.2"},
        {"10.0.0.1, 10.0.0.2", std::nullopt},  // every address trusted
        {"", std::nullopt},
        {",,", std::nullopt},
        {"1.2.3.4:80", std::nullopt},
        {"[2001:db8::1]:443", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"\"1.2.3.4\"", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"  192.0.2.9\t", "192.0.2.9"},
        {"192.0.2.9\xc2\xa0", "192.0.2.9"},  // Unicode white space is trimmed too
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},  // an IPv4 network never holds a mapped address
        {"192.0.2.1, 2001:db8:ffff::5", "192.0.2.1"},
        {"::ffff:192.0.2.1, junk", "::ffff:192.0.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        EXPECT_EQ(resolve_forwarded_chain_ip(c.chain, trusted), c.client);
    }
}

TEST(Forwarding, UntrustedPeerLosesEveryForwardingHeader) {
    core::HeaderMap h{{"Forwarded", "for=1.2.3.4"},     {"X-Forwarded-For", "1.2.3.4"},
                      {"X-Real-IP", "1.2.3.4"},         {"CF-Connecting-IP", "1.2.3.4"},
                      {"True-Client-IP", "1.2.3.4"},    {"X-Forwarded-Proto", "https"},
                      {"X-Forwarded-Scheme", "https"},  {"Front-End-Https", "on"},
                      {"X-Forwarded-For", "5.6.7.8"},   {"X-Forwarded-Host", "kept"},
                      {"User-Agent", "kept"}};
    strip_untrusted_forwarding_headers(h);
    // Nine of the eleven lines go, including both X-Forwarded-For lines. X-Forwarded-Host in its
    // dashed form is not among the names removed.
    EXPECT_EQ(h.size(), 2u);
    EXPECT_TRUE(h.contains("x-forwarded-host"));
    EXPECT_TRUE(h.contains("user-agent"));
}

TEST(Forwarding, UntrustedPeerLosesTheUnderscoreSpellingsToo) {
    // CGI and WSGI backends read X_Forwarded_For as HTTP_X_FORWARDED_FOR, like X-Forwarded-For.
    core::HeaderMap h{{"X_Forwarded_For", "6.6.6.6"}, {"X_Real_IP", "6.6.6.6"},   {"X_Forwarded_Host", "evil"},
                      {"X_Forwarded_Proto", "https"}, {"x-forwarded_for", "6.6.6.6"}, {"Cf_Connecting_Ip", "6.6.6.6"},
                      {"Front_End_Https", "on"},    {"X_Forwarded", "kept"},      {"X_Custom_Header", "kept"},
                      {"x-forwarded-host", "kept"}};
    strip_untrusted_forwarding_headers(h);
    // Seven of the ten are removed, the mixed spelling x-forwarded_for among them. The host header
    // is treated by spelling: X_Forwarded_Host goes, x-forwarded-host stays.
    EXPECT_EQ(h.size(), 3u);
    EXPECT_TRUE(h.contains("x_forwarded"));
    EXPECT_TRUE(h.contains("x_custom_header"));
    EXPECT_TRUE(h.contains("x-forwarded-host"));
    // The whole name has to match and must contain an underscore, so the dashed form and the
    // longer "hosts" are both refused.
    EXPECT_TRUE(is_underscored_forwarding_header("x_forwarded_host"));
    EXPECT_FALSE(is_underscored_forwarding_header("x-forwarded-host"));
    EXPECT_FALSE(is_underscored_forwarding_header("x_forwarded_hosts"));
}

TEST(Forwarding, TrustedPeerChainCollapse) {
    const auto trusted = nets({"10.0.0.0/8"});
    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::vector<std::string_view> after;
    };
    const std::vector<Case> cases = {
        {"one line", {"203.0.113.7, 10.0.0.3"}, {"203.0.113.7"}},
        // Every line is part of the chain, in order, walked from the right.
        {"two lines", {"203.0.113.7", "198.51.100.4, 10.0.0.9"}, {"198.51.100.4"}},
        {"two lines, client in the first", {"203.0.113.7", "10.0.0.9"}, {"203.0.113.7"}},
        {"all trusted", {"10.0.0.1", "10.0.0.2"}, {}},
        {"no address", {"unknown"}, {}},
        {"an unreadable line drops them all", {"203.0.113.7", "x\x01y"}, {}},
        {"an unreadable first line too", {"caf\xc3\xa9", "203.0.113.7"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::HeaderMap h;
        h.append("x-real-ip", "192.0.2.55");
        // Appended one by one to keep the values as separate lines, which is the case under test.
        for (const std::string& v : c.values) h.append("X-Forwarded-For", v);
        sanitize_trusted_forwarding_headers(h, trusted);
        EXPECT_EQ(h.get_all("x-forwarded-for"), c.after);
        EXPECT_EQ(*h.get("x-real-ip"), "192.0.2.55");  // other headers are left alone
    }
    // With no X-Forwarded-For present, the call must not add one.
    core::HeaderMap none{{"host", "a"}};
    sanitize_trusted_forwarding_headers(none, trusted);
    EXPECT_EQ(none.size(), 1u);
}

TEST(Forwarding, ClientAddress) {
    config::MainConfig xff;
    xff.trusted_proxies = nets({"10.0.0.0/8", "fd00::/8"});
    xff.real_ip_header = "X-Forwarded-For";
    // The variants are copies that differ in the header setting alone, so a different result comes
    // from that setting.
    config::MainConfig real_ip = xff;
    real_ip.real_ip_header = "X-Real-IP";
    config::MainConfig no_header = xff;
    no_header.real_ip_header.reset();
    config::MainConfig bad_name = xff;
    // Blanks are not allowed in a header name, so this setting can match nothing and the peer's
    // address is used.
    bad_name.real_ip_header = "X Real IP";

    struct Case {
        const char* name;
        const config::MainConfig* cfg;
        std::optional<core::IpAddr> peer;
        core::HeaderMap headers;
        std::optional<std::string> client;
    };
    const std::vector<Case> cases = {
        {"no peer", &xff, std::nullopt, {{"x-forwarded-for", "203.0.113.7"}}, std::nullopt},
        {"trusted peer, header resolves", &xff, ip("10.0.0.5"), {{"x-forwarded-for", "203.0.113.7"}}, "203.0.113.7"},
        {"untrusted peer", &xff, ip("192.0.2.1"), {{"x-forwarded-for", "203.0.113.7"}}, "192.0.2.1"},
        {"trusted peer, all trusted", &xff, ip("10.0.0.5"), {{"x-forwarded-for", "10.1.1.1"}}, "10.0.0.5"},
        {"trusted peer, no header", &xff, ip("10.0.0.5"), {}, "10.0.0.5"},
        {"trusted peer, unreadable value", &xff, ip("10.0.0.5"), {{"x-forwarded-for", "1.2.3.4\x01"}}, "10.0.0.5"},
        {"X-Real-IP", &real_ip, ip("10.0.0.5"), {{"x-real-ip", "203.0.113.9"}}, "203.0.113.9"},
        {"X-Real-IP first value only", &real_ip, ip("10.0.0.5"),
         {{"x-real-ip", "junk"}, {"x-real-ip", "203.0.113.9"}}, "10.0.0.5"},
        {"no real-ip header configured", &no_header, ip("10.0.0.5"), {{"x-forwarded-for", "203.0.113.7"}},
         "10.0.0.5"},
        {"invalid configured name", &bad_name, ip("10.0.0.5"), {{"x real ip", "203.0.113.7"}}, "10.0.0.5"},
        {"IPv6 peer text", &xff, ip("2001:DB8::0:1"), {}, "2001:db8::1"},
        {"trusted IPv6 peer", &xff, ip("fd00::1"), {{"x-forwarded-for", "2001:db8::7, fd00::2"}}, "2001:db8::7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_client_ip(c.headers, c.peer, *c.cfg), c.client);
    }
    EXPECT_FALSE(is_trusted_peer(std::nullopt, xff.trusted_proxies));
    EXPECT_TRUE(is_trusted_peer(ip("10.9.9.9"), xff.trusted_proxies));
    // An IPv4 network does not cover the IPv4-mapped IPv6 form, so the same host is not trusted in
    // that spelling.
    EXPECT_FALSE(is_trusted_peer(ip("::ffff:10.9.9.9"), xff.trusted_proxies));
}

TEST(Forwarding, ExpectsContinue) {
    struct Case {
        core::HeaderMap headers;
        bool expected;
    };
    // The value is read as a comma-separated list, with blanks trimmed and case ignored. A token
    // must match in full, so "100-continued" does not count.
    const std::vector<Case> cases = {
        {{{"expect", "100-continue"}}, true},
        {{{"expect", "foo, 100-Continue "}}, true},
        {{{"expect", "100-continued"}}, false},
        {{{"expect", "x"}, {"expect", "100-continue"}}, false},  // only the first value counts
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(request_expects_continue(c.headers), c.expected);
}

}  // namespace
}  // namespace kirvo::pipeline
