#pragma once
// Opens every listening socket a worker serves, while it is still privileged.

#include <memory>
#include <string>
#include <vector>

#include "config/main_config.hpp"
#include "config/stream_config.hpp"
#include "core/error.hpp"
#include "router/site.hpp"
#include "serving/listener_plan.hpp"
#include "stream/prebound_stream.hpp"

namespace kirvo::lifecycle {

// One record per plan, in plan order. A TCP bind failure ends it (the sockets already bound
// are closed); an HTTP/3 failure only drops HTTP/3 for that plan, with an ERROR event.
core::Result<std::vector<serving::PreboundListener>> prebind_listeners(
    const std::vector<serving::ListenerPlan>& plans, const std::vector<router::Site>& sites,
    const config::SocketTuningConfig& settings);

// One record per layer-4 service, in configuration order.
core::Result<std::vector<stream::PreboundStream>> prebind_streams(
    const std::vector<config::StreamProxyConfig>& services, const config::SocketTuningConfig& settings);

// Sets up HTTP/3 for a plan on its bound UDP socket, which it takes over. When that fails it
// logs ERROR "failed to initialize HTTP/3; continuing with HTTP/1.1 and HTTP/2 only" and
// drops HTTP/3 from the plan (with its tunings); the TCP side goes on. Used for bound and for
// inherited sockets alike.
std::shared_ptr<serving::Http3Listener> start_http3_or_fall_back(serving::ListenerPlan& plan, int udp_fd,
                                                                 const std::vector<router::Site>& sites);

// The TLS addresses that were planned with HTTP/3 but whose record came out without it.
std::vector<std::string> http3_fallbacks(const std::vector<serving::ListenerPlan>& plans,
                                         const std::vector<serving::PreboundListener>& records);

// `sites` with "h3" and "http3" taken out of every TLS listen entry on one of `addresses`: a
// listener that fell back to HTTP/1.1 and HTTP/2 advertises no HTTP/3 with `alt-svc`.
std::vector<router::Site> withdraw_http3(std::vector<router::Site> sites, const std::vector<std::string>& addresses);

}  // namespace kirvo::lifecycle
