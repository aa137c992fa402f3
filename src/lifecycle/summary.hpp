#pragma once
// The start-up summary every worker and configuration test writes to the event log.

#include <vector>

#include "config/stream_config.hpp"
#include "router/router.hpp"
#include "serving/listener_plan.hpp"

namespace kirvo::lifecycle {

void log_configuration_summary(const router::Router& router, const std::vector<config::StreamProxyConfig>& streams,
                               const std::vector<serving::ListenerPlan>& plans);

}  // namespace kirvo::lifecycle
