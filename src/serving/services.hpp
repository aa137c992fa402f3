#pragma once
// The HTTP service group of a worker: an accept loop per HTTP listener, started from the
// listeners bound before the privilege drop.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <vector>

#include "core/error.hpp"
#include "proxy/health_check.hpp"
#include "proxy/proxy_client.hpp"
#include "serving/drain.hpp"
#include "serving/handler.hpp"
#include "serving/listener_plan.hpp"
#include "serving/settings.hpp"
#include "tls/listener_configs.hpp"

namespace kirvo::serving {

// Where the group runs: one executor per runtime thread. Accept loops are spread over them and
// hand their connections to them in turn.
struct ServiceRuntime {
    std::vector<boost::asio::any_io_executor> executors;
};

// The active health checks a group runs beside its listeners: one checker per target, spread
// over the runtime threads, ended with the group.
struct HealthChecks {
    std::shared_ptr<const std::vector<proxy::HealthCheckTarget>> targets;
    std::shared_ptr<proxy::ProxyClientTable> clients;
};

// Starts the accept loops (and the health checkers) and returns at once. A listener serving neither HTTP/1.1 nor HTTP/2
// over TCP is closed. A TLS listener takes its configuration from `tls_configs` by its address;
// without one its connections are refused. Fails with ConfigError "missing tcp listener for {}"
// for a serving listener without a socket, or with the Io error of registering a socket with
// the runtime; the tasks already started then end by themselves.
core::Result<ActiveServices> start_http_services(std::vector<PreboundListener> listeners,
                                                 const ServiceRuntime& runtime, const ServingSettings& settings,
                                                 RequestHandler handler,
                                                 std::shared_ptr<const tls::ListenerTlsConfigs> tls_configs = nullptr,
                                                 HealthChecks health = {}, RequestStepHandler step_handler = {});

}  // namespace kirvo::serving
