/*
 * Binds the sockets for HTTP listener plans and layer-4 services and packs each into a record for
 * the serving code. HTTP/3 is optional on the way: when its UDP socket or its setup fails, the
 * plan inside the record loses HTTP/3 and the TCP side carries on. Comparing the caller's
 * unchanged plans with the records then gives the addresses that fell back, and those addresses
 * decide which site entries lose their HTTP/3 protocol names. The order is therefore bind,
 * compare, withdraw.
 */
#include "lifecycle/prebind.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/listen_addr.hpp"
#include "core/text.hpp"
#include "lifecycle/unique_fd.hpp"
#include "router/header_policy.hpp"
#include "logging/log.hpp"
#include "serving/quic/http3_listener.hpp"
#include "serving/socket_options.hpp"

namespace kirvo::lifecycle {

namespace {

constexpr std::string_view kNoHttp3Fallback = "continuing with HTTP/1.1 and HTTP/2 only";

// The tunings go together with the flag, so a plan that falls back carries no HTTP/3 settings into
// its record.
void drop_http3(serving::ListenerPlan& plan) {
    plan.http3 = false;
    plan.http3_tuning.reset();
    plan.quic_tuning.reset();
}

}  // namespace

std::shared_ptr<serving::Http3Listener> start_http3_or_fall_back(serving::ListenerPlan& plan, int udp_fd,
                                                                 const std::vector<router::Site>& sites) {
    // A plan without HTTP/3 tuning gets a default-built one; the QUIC tuning is passed on as the
    // plan has it.
    auto prepared = serving::prepare_http3_listener(plan.address, udp_fd, sites, plan.sites,
                                                    plan.http3_tuning.value_or(config::Http3Tuning{}),
                                                    plan.quic_tuning);
    if (prepared.ok()) return std::move(prepared).value();
    logging::error("kirvo", fmt::format("failed to initialize HTTP/3; {}", kNoHttp3Fallback),
                   {{"addr", plan.address}, {"error", prepared.error().display()}});
    drop_http3(plan);
    return nullptr;
}

core::Result<std::vector<serving::PreboundListener>> prebind_listeners(
    const std::vector<serving::ListenerPlan>& plans, const std::vector<router::Site>& sites,
    const config::SocketTuningConfig& settings) {
    // Records own their sockets: returning early releases every one already bound.
    std::vector<serving::PreboundListener> out;
    out.reserve(plans.size());
    for (const auto& original : plans) {
        // A fallback edits this copy only. The caller's plan keeps `http3` set, and
        // `http3_fallbacks` depends on that difference.
        serving::ListenerPlan plan = original;
        // Holds the TCP socket until the record takes it over. For a plan with neither HTTP/1 nor
        // HTTP/2 it stays empty.
        UniqueFd tcp;
        if (plan.http1 || plan.http2) {
            KIRVO_TRY(int fd, serving::bind_listener(plan.address, settings));
            tcp.reset(fd);
        }
        std::shared_ptr<serving::Http3Listener> http3;
        if (plan.http3) {
            auto udp = serving::bind_udp_listener(plan.address, settings.udp_listener_rcvbuf,
                                                  settings.udp_listener_sndbuf);
            if (udp.ok()) {
                http3 = start_http3_or_fall_back(plan, *udp, sites);
            } else {
                // Unlike a failed TCP bind, which ends the whole call, this is logged and the plan
                // still gets its record.
                logging::error("kirvo", fmt::format("failed to bind HTTP/3 UDP socket; {}", kNoHttp3Fallback),
                               {{"addr", plan.address}, {"error", udp.error().display()}});
                drop_http3(plan);
            }
        }
        out.emplace_back(std::move(plan), tcp.release(), std::move(http3));
    }
    return out;
}

core::Result<std::vector<stream::PreboundStream>> prebind_streams(
    const std::vector<config::StreamProxyConfig>& services, const config::SocketTuningConfig& settings) {
    std::vector<stream::PreboundStream> out;
    out.reserve(services.size());
    for (const auto& service : services) {
        // Any protocol text other than "udp" is bound as TCP. The record takes the TCP descriptor
        // before the UDP one, with -1 for the side the service does not use.
        if (service.protocol == "udp") {
            KIRVO_TRY(int fd, serving::bind_udp_listener(service.listen, settings.udp_listener_rcvbuf,
                                                         settings.udp_listener_sndbuf));
            out.emplace_back(service, -1, fd, service.proxy_protocol);
        } else {
            auto fd = serving::bind_listener(service.listen, settings);
            if (!fd.ok()) {
                return core::KirvoError::config(fmt::format("stream {} bind failed on {}: {}", service.name,
                                                            service.listen, fd.error().text()));
            }
            out.emplace_back(service, *fd, -1, service.proxy_protocol);
        }
    }
    return out;
}

std::vector<std::string> http3_fallbacks(const std::vector<serving::ListenerPlan>& plans,
                                         const std::vector<serving::PreboundListener>& records) {
    std::vector<std::string> out;
    for (const auto& plan : plans) {
        if (!plan.http3) continue;
        // The address alone is not enough: `tls` must match too, so a record of the other kind on
        // the same address does not count. A plan with no matching record at all is reported as a
        // fallback.
        const bool kept = std::any_of(records.begin(), records.end(), [&](const serving::PreboundListener& r) {
            return r.plan.address == plan.address && r.plan.tls == plan.tls && r.plan.http3;
        });
        if (!kept) out.push_back(plan.address);
    }
    return out;
}

std::vector<router::Site> withdraw_http3(std::vector<router::Site> sites, const std::vector<std::string>& addresses) {
    for (auto& site : sites) {
        for (auto& entry : site.listen) {
            if (!entry.ssl) continue;
            // The site's own spelling is normalized before the comparison, so `addresses` has to
            // hold normalized text to match; the plan addresses from `http3_fallbacks` are meant
            // for this.
            const std::string address = core::normalize_listen_addr(entry.address);
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) continue;
            // Names are compared without regard to case: {"h2", "H3"} becomes {"h2"}.
            std::erase_if(entry.protocols, [](const std::string& name) {
                const std::string lower = core::to_ascii_lower(name);
                return lower == "h3" || lower == "http3";
            });
        }
        // The site's answers stop advertising what it no longer listens for.
        site.alt_svc = router::http3_alt_svc_value(site.listen);
    }
    return sites;
}

}  // namespace kirvo::lifecycle
