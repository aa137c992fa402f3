/*
 * Folds the listen entries of the sites into one plan per normalized address and TLS flag, and
 * compares plans by the socket they would bind. collect_listeners walks sites and entries in
 * order, and the first value given for a tuning or for ssl_protocols stays, so site order decides
 * which one wins. Plain and TLS entries on one address become separate plans;
 * check_plain_tls_conflicts finds such pairs afterwards, through the key that
 * listener_socket_identity builds.
 */
#include "lifecycle/listener_planning.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/listen_addr.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "serving/socket_options.hpp"

namespace kirvo::lifecycle {

namespace {


void warn_conflict(std::string_view message, const std::string& address) {
    logging::warn(logging::kTargetKirvo, message, {{"addr", address}});
}

// Folds one listen entry's HTTP/3 request into the plan: the override of the port wins over
// the entry's own values, and a plan keeps whatever it was given first.
void merge_http3_tuning(serving::ListenerPlan& plan, const config::ListenConfig& entry,
                        const config::HttpProtocolOverride* override_) {
    // With neither an override nor a value in the entry this stays at its defaults, and the
    // defaults are stored too. An entry without tuning can therefore take the slot, and a later
    // entry with different values only causes the warning.
    config::Http3Tuning chosen_h3;
    if (override_ && override_->http3_tuning) {
        chosen_h3 = *override_->http3_tuning;
    } else if (entry.http3_tuning) {
        chosen_h3 = *entry.http3_tuning;
    }
    if (!plan.http3_tuning) {
        plan.http3_tuning = chosen_h3;
    } else if (*plan.http3_tuning != chosen_h3) {
        warn_conflict("conflicting http3_tuning entries for listener; using first", plan.address);
    }

    const config::QuicTuning* chosen_quic = nullptr;
    if (override_ && override_->quic_tuning) {
        chosen_quic = &*override_->quic_tuning;
    } else if (entry.quic_tuning) {
        chosen_quic = &*entry.quic_tuning;
    }
    // Unlike the HTTP/3 tuning, an absent QUIC tuning leaves the plan untouched, so a later entry
    // can still supply one.
    if (!chosen_quic) return;
    if (!plan.quic_tuning) {
        plan.quic_tuning = *chosen_quic;
    } else if (*plan.quic_tuning != *chosen_quic) {
        warn_conflict("conflicting quic_tuning entries for listener; using first", plan.address);
    }
}

}  // namespace

std::optional<std::uint16_t> parse_listen_port(std::string_view text) { return core::parse_listen_port(text); }

std::vector<serving::ListenerPlan> collect_listeners(const std::vector<router::Site>& sites,
                                                     const config::MainConfig& main_config) {
    // Plans in order of first appearance, so the result is the same on every run.
    std::vector<serving::ListenerPlan> plans;
    // Holds positions in the plan list rather than pointers, because push_back may move the plans.
    std::map<std::pair<std::string, bool>, std::size_t> index;

    for (const auto& site : sites) {
        for (const auto& entry : site.listen) {
            std::string address = core::normalize_listen_addr(entry.address);
            auto port = parse_listen_port(entry.address);
            if (!port) port = parse_listen_port(address);

            const config::HttpProtocolOverride* override_ = nullptr;
            if (port && !main_config.http_protocols.empty()) {
                auto it = main_config.http_protocols.find(*port);
                if (it != main_config.http_protocols.end()) override_ = &it->second;
            }

            // The size before the insertion is the position the new plan will get, so a newly
            // inserted key must be followed by exactly one push_back. The first key gets 0, the
            // same address with the other TLS flag gets 1, and a repeat of the first finds 0
            // again.
            auto [slot, inserted] = index.try_emplace({address, entry.ssl}, plans.size());
            if (inserted) {
                serving::ListenerPlan fresh;
                fresh.address = address;
                fresh.tls = entry.ssl;
                plans.push_back(std::move(fresh));
            }
            serving::ListenerPlan& plan = plans[slot->second];

            if (std::find(plan.sites.begin(), plan.sites.end(), site.name) == plan.sites.end())
                plan.sites.push_back(site.name);

            if (entry.ssl_protocols && !entry.ssl_protocols->empty()) {
                if (!plan.ssl_protocols) {
                    plan.ssl_protocols = entry.ssl_protocols;
                } else if (*plan.ssl_protocols != *entry.ssl_protocols) {
                    warn_conflict("conflicting ssl_protocols entries for listener; using first", plan.address);
                }
            }

            bool seen_h1 = false;
            bool seen_h2 = false;
            bool seen_h3 = false;
            static const std::vector<std::string> kDefaultProtocols{"http1"};
            const auto& names = entry.protocols.empty() ? kDefaultProtocols : entry.protocols;
            for (const auto& raw : names) {
                const std::string name = core::to_ascii_lower(raw);
                if (name == "h2" || name == "http2") {
                    seen_h2 = true;
                } else if (name == "h3" || name == "http3") {
                    // HTTP/3 needs TLS; on a plain entry the name means nothing.
                    if (!entry.ssl) continue;
                    merge_http3_tuning(plan, entry, override_);
                    seen_h3 = true;
                } else {
                    // Any name other than the HTTP/2 and HTTP/3 spellings counts as HTTP/1,
                    // unknown names included.
                    seen_h1 = true;
                }
            }
            if (seen_h2) plan.http2 = true;
            if (seen_h3) plan.http3 = true;
            // Accepting any protocol turns HTTP/1 on as well: "h2" alone sets http1 and http2,
            // while a plain entry listing only "h3" sets nothing. Flags are never cleared, so
            // entries sharing a plan add up.
            if (seen_h1 || seen_h2 || seen_h3) plan.http1 = true;
        }
    }
    return plans;
}

// Texts that are no socket address stand for themselves.
std::string listener_socket_identity(const std::string& address) {
    auto parsed = serving::parse_socket_address(address);
    // The prefix keeps such a text apart from the "v4:" and "v6:" keys.
    if (!parsed.ok()) return "text:" + address;
    std::array<unsigned char, 16> bytes{};
    ::inet_pton(parsed->v6 ? AF_INET6 : AF_INET, parsed->ip.c_str(), bytes.data());
    std::string id = parsed->v6 ? "v6:" : "v4:";
    id.append(reinterpret_cast<const char*>(bytes.data()), parsed->v6 ? 16 : 4);
    id += ':';
    id += std::to_string(parsed->port);
    return id;
}

core::Status check_plain_tls_conflicts(const std::vector<serving::ListenerPlan>& plans) {
    std::map<std::string, bool> seen;  // socket -> TLS flag of the first plan on it
    for (const auto& plan : plans) {
        auto [it, inserted] = seen.try_emplace(listener_socket_identity(plan.address), plan.tls);
        if (!inserted && it->second != plan.tls)
            return core::KirvoError::config(fmt::format("listener {} cannot be both plain and TLS", plan.address));
    }
    return {};
}

}  // namespace kirvo::lifecycle
