// The start-up summary of sites, layer-4 services and listeners.

#include <gtest/gtest.h>

#include "lifecycle/summary.hpp"
#include "logging/capture.hpp"

namespace kirvo::lifecycle {
namespace {

router::Site summary_site(std::string name, std::vector<std::string> server_names) {
    router::Site s;
    s.name = std::move(name);
    s.server_name = std::move(server_names);
    return s;
}

config::StreamProxyConfig stream(std::string listen) {
    config::StreamProxyConfig s;
    s.name = "svc";
    s.listen = std::move(listen);
    return s;
}

// The sites are given by site name, not by server name. The summary has to look them up among the
// router's sites to find the names it prints.
serving::ListenerPlan summary_plan(std::string address, bool tls, std::vector<std::string> sites) {
    serving::ListenerPlan p;
    p.address = std::move(address);
    p.tls = tls;
    p.http1 = true;
    p.sites = std::move(sites);
    return p;
}

TEST(ConfigurationSummary, Table) {
    struct Case {
        std::string name;
        std::vector<router::Site> sites;
        std::vector<config::StreamProxyConfig> streams;
        std::vector<serving::ListenerPlan> plans;
        std::vector<std::string> want;  // messages after the brand line
    };
    const std::vector<Case> cases = {
        {"a TLS listener for two names, no layer-4 services",
         {summary_site("a", {"a.test", "b.test"}), summary_site("b", {})},
         {},
         {summary_plan("0.0.0.0:443", true, {"a"})},
         {"Loaded sites a.test b.test", "Loaded streams none",
          "Port 443 listening on 0.0.0.0:443 with SSL for sites a.test b.test"}},
        {"no names at all; plan sites in the plan's order, unknown ones add nothing",
         {summary_site("a", {}), summary_site("b", {"b.test"}), summary_site("c", {"c.test", "www.c.test"})},
         {stream("0.0.0.0:53"), stream("0.0.0.0:5432")},
         {summary_plan("[::]:80", false, {"c", "ghost", "b"}), summary_plan("127.0.0.1:81", false, {"a", "ghost"}),
          summary_plan("127.0.0.1:82", false, {})},
         {"Loaded sites b.test c.test www.c.test", "Loaded streams 0.0.0.0:53 0.0.0.0:5432",
          "Port 80 listening on [::]:80 for sites c.test www.c.test b.test",
          "Port 81 listening on 127.0.0.1:81 for sites ", "Port 82 listening on 127.0.0.1:82 for sites -"}},
        {"no sites", {}, {}, {}, {"Loaded sites none", "Loaded streams none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router::Router router;
        router.sites = std::make_shared<const std::vector<router::Site>>(c.sites);
        logging::EventCapture cap;
        log_configuration_summary(router, c.streams, c.plans);
        std::vector<std::string> messages;
        for (const auto& e : cap.events()) {
            // These lines carry everything in the message text, so a field on one of them is a
            // failure.
            EXPECT_EQ(e.level, logging::Level::Info);
            EXPECT_EQ(e.target, "kirvo");
            EXPECT_TRUE(e.fields.empty());
            messages.push_back(e.message);
        }
        std::vector<std::string> want = {"Vessik KIRVO 2.1.3"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        // Comparing whole lists checks the order and the count as well as the text, so an extra or
        // repeated line fails too.
        EXPECT_EQ(messages, want);
    }
}

TEST(ConfigurationSummary, AddressesThatAreNoSocketAddressAreLoggedWithFields) {
    router::Router router;
    router.sites = std::make_shared<const std::vector<router::Site>>(std::vector<router::Site>{summary_site("x", {"x.test"})});
    // A host name and a "*" wildcard are not an IP address with a port, so no "Port ..." line is
    // built for them and the address is logged as configured.
    for (const auto& [address, tls] : std::vector<std::pair<std::string, bool>>{{"localhost:8080", true}, {"*:8443", false}}) {
        SCOPED_TRACE(address);
        logging::EventCapture cap;
        log_configuration_summary(router, {}, {summary_plan(address, tls, {"x"})});
        const auto events = cap.events();
        // The brand line, the sites, the streams and the one listener make four events, with the
        // listener last.
        ASSERT_EQ(events.size(), 4u);
        const auto& e = events.back();
        EXPECT_EQ(e.message, "listener configured");
        // This check has to stop the test, because the next line dereferences the pointer.
        ASSERT_NE(e.field("addr"), nullptr);
        EXPECT_EQ(*e.field("addr"), address);
        EXPECT_EQ(*e.field("tls"), tls ? "true" : "false");
        // Even in this form the field holds the server name "x.test", not the site name "x".
        EXPECT_EQ(*e.field("sites"), "x.test");
    }
}

}  // namespace
}  // namespace kirvo::lifecycle
