#include "lifecycle/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cache/store.hpp"
#include "config/pages.hpp"
#include "config/site_loader.hpp"
#include "config/stream_config.hpp"
#include "core/branding.hpp"
#include "lifecycle/cpu_count.hpp"
#include "lifecycle/dirs.hpp"
#include "lifecycle/inherited_bindings.hpp"
#include "lifecycle/listener_planning.hpp"
#include "lifecycle/signals.hpp"
#include "lifecycle/master_link.hpp"
#include "lifecycle/port_checks.hpp"
#include "lifecycle/prebind.hpp"
#include "lifecycle/privileges.hpp"
#include "lifecycle/process_setup.hpp"
#include "lifecycle/site_merge.hpp"
#include "lifecycle/summary.hpp"
#include "logging/event_log.hpp"
#include "logging/log.hpp"
#include "logging/site_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/override_road.hpp"
#include "pipeline/php_dispatch.hpp"
#include "pipeline/proxy_dispatch.hpp"
#include "pipeline/static_dispatch.hpp"
#include "proxy/health_check.hpp"
#include "proxy/proxy_client.hpp"
#include "router/mime.hpp"
#include "router/router.hpp"
#include "serving/listener_tls.hpp"
#include "serving/quic/steering.hpp"
#include "serving/quic/worker_keys.hpp"
#include "serving/services.hpp"
#include "serving/settings.hpp"
#include "serving/thread_runtime.hpp"
#include "serving/socket_options.hpp"
#include "stream/services.hpp"
#include "stream/udp_forward.hpp"

namespace kirvo::lifecycle {

namespace asio = boost::asio;

namespace {

// Everything the configuration yields before anything is bound.
struct Prepared {
    config::MainConfig main;
    config::Pages pages;
    MergedZones zones;
    std::vector<config::StreamProxyConfig> streams;
    router::Router router;
    std::vector<serving::ListenerPlan> plans;
    std::optional<InheritedBindings> inherited;
    pipeline::TlsConfigTable tls;
};

// The signals a worker acts on are blocked in every thread (the runtime threads inherit the
// mask) and taken by the main thread alone: none of them ends the process by its default
// action.
core::Status block_worker_signals(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : worker_signals()) sigaddset(&set, sig);
    const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) return core::KirvoError::io_errno(rc);
    return {};
}

// How the worker's heaps hand memory back. By default glibc gives the top of a heap back as
// soon as 128 KiB of it is free: a connection's 1 MiB output block given back (the threads keep
// only what their connections recently needed) was returned to the system at once and faulted
// in again, page by page, when a connection next took one (14 page faults per thousand HTTP/2
// requests, up to 30 in bursts, each costing more than a request's own work). A heap now keeps
// up to 16 MiB free at its top, and blocks up to 4 MiB come from the heaps rather than from
// mappings of their own.
void tune_heaps() {
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

// Who loads the configuration: a worker about to serve it, the configuration test, or the
// master checking it before it starts any worker.
enum class Loader : std::uint8_t { Worker, Test, Master };

// The files, the plans, the port checks and the TLS configurations: everything that can refuse
// a configuration before anything is bound. The master's check reports no unsupported
// directive (the test does), reads no inherited sockets and leaves the summary to the workers.
core::Result<Prepared> load_configuration(config::MainConfig main, Loader loader) {
    const bool test = loader == Loader::Test;
    Prepared p;
    KIRVO_TRY(p.pages, config::load_pages());
    KIRVO_TRY(auto loaded, config::load_site_configs(test));
    p.zones = merge_site_definitions(main, loaded);
    KIRVO_TRY(p.streams, config::load_stream_configs(test));
    KIRVO_TRY_VOID(validate_stream_ports(p.streams));
    KIRVO_TRY_VOID(validate_udp_forwarding(p.streams, stream::is_local_address));
    KIRVO_TRY(p.router, router::Router::from_site_configs(loaded.sites, main.upstream));
    const auto& sites = *p.router.sites;
    KIRVO_TRY_VOID(validate_port_sharing(sites));
    p.plans = collect_listeners(sites, main);
    KIRVO_TRY_VOID(check_plain_tls_conflicts(p.plans));
    if (loader == Loader::Worker) {
        KIRVO_TRY(p.inherited, load_inherited_bindings_from_env());
    }
    const InheritedSocketLayout layout = build_inherited_socket_layout(p.plans, p.streams);
    if (p.inherited) {
        KIRVO_TRY_VOID(check_inherited_layout(layout, inherited_layout_from_bindings(*p.inherited)));
    } else {
        KIRVO_TRY_VOID(check_listener_ports_with_kirvo(p.plans, test, main.socket_tuning));
    }
    if (loader != Loader::Master) log_configuration_summary(p.router, p.streams, p.plans);
    const bool any_tls = std::any_of(p.plans.begin(), p.plans.end(), [](const auto& l) { return l.tls; });
    if (any_tls) {
        KIRVO_TRY(p.tls, serving::build_listener_tls_configs(p.router, p.plans));
    }
    p.main = std::move(main);
    return p;
}

// Steps up to the configuration test's end: the tables, the event log, then the configuration.
core::Result<Prepared> prepare(config::MainConfig main, const std::string& config_path, bool test) {
    if (!test) {
        set_process_name(WORKER_PROCESS_NAME);
        tune_heaps();
    }
    router::update_mime_map(main.types);
    core::refresh_branding(main.hide_version);
    KIRVO_TRY_VOID(ensure_required_dirs());
    KIRVO_TRY_VOID(logging::init_tracing(main.log_level));
    warn_if_root_config(config_path, main);
    return load_configuration(std::move(main), test ? Loader::Test : Loader::Worker);
}

struct Bound {
    std::vector<serving::PreboundListener> listeners;
    std::vector<stream::PreboundStream> streams;
};

// New TCP connections are steered like new QUIC connections: to the workers that take new
// connections, never to one that drains, whose listeners are about to close; the connections a
// closing listener still holds move to those workers too. Registered while the worker may
// still change the kernel's tables; without steering the kernel's hash picks a listener.
void join_tcp_steering(const Bound& b) {
    const serving::quic::WorkerKeys& keys = serving::quic::worker_keys();
    if (!keys.slot || keys.sockets_fd < 0) return;
    std::uint32_t next = 0;
    const auto join = [&](int fd, const std::string& address) {
        const std::optional<std::uint16_t> key = serving::quic::tcp_steering_key(*keys.slot, next++);
        if (!key) {
            logging::warn("kirvo", fmt::format("too many TCP listeners for connection steering; {} is not steered",
                                               address));
            return;
        }
        if (auto joined = serving::quic::join_steering(fd, keys.sockets_fd, keys.program_fd, *key); !joined.ok())
            logging::warn("kirvo", fmt::format("TCP connection steering not available on {}: {}", address,
                                               joined.error().text()));
    };
    for (const serving::PreboundListener& l : b.listeners)
        if (l.tcp_fd >= 0) join(l.tcp_fd, l.plan.address);
    for (const stream::PreboundStream& s : b.streams)
        if (s.tcp_fd >= 0) join(s.tcp_fd, s.config.listen);
}

// Every HTTP/3 socket is registered: the worker keeps no hold on the kernel's tables.
void release_steering_tables() {
    serving::quic::WorkerKeys& keys = serving::quic::worker_keys();
    for (int* fd : {&keys.sockets_fd, &keys.program_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

core::Result<Bound> bind_sockets(const Prepared& p) {
    const auto& sites = *p.router.sites;
    Bound b;
    if (p.inherited) {
        KIRVO_TRY(b.listeners, prebind_inherited_listeners(p.plans, sites, p.inherited->listeners));
        KIRVO_TRY(b.streams, prebind_inherited_streams(p.streams, p.inherited->streams));
    } else {
        KIRVO_TRY(b.listeners, prebind_listeners(p.plans, sites, p.main.socket_tuning));
        KIRVO_TRY(b.streams, prebind_streams(p.streams, p.main.socket_tuning));
    }
    return b;
}

std::chrono::seconds drain_limit_for(int sig, const config::MainConfig& main) {
    switch (sig) {
    case SIGHUP:
        logging::info("kirvo", "worker received SIGHUP (reload)");
        return reload_drain_limit(main);
    case SIGQUIT:
        logging::info("kirvo", "worker received SIGQUIT (graceful shutdown)");
        return reload_drain_limit(main);
    case SIGTERM:
        logging::info("kirvo", "worker received SIGTERM (shutdown)");
        break;
    default:
        logging::info("kirvo", "worker received SIGINT (shutdown)");
        break;
    }
    return std::chrono::seconds(2);
}

// Runs `task` on `context` and waits for its end on this thread, its result dropped. (Asio's
// future token would do the same, but its promise handler sets off a false uninitialised-use
// warning in optimised builds.)
template <class T>
void run_to_end(asio::io_context& context, asio::awaitable<T> task) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::co_spawn(context, std::move(task), [&done](std::exception_ptr e, auto&&...) {
        if (e)
            done.set_exception(e);
        else
            done.set_value();
    });
    finished.get();
}

// Drains one group (taken out of its slot) with the limit, then stops it. Stopping takes the
// connections still queued on the group's listeners, and connections may have started after
// the count first reached zero: the worker waits for those too, within the limit again, rather
// than end them by exiting.
void drain_group(std::shared_ptr<serving::ActiveServices>& slot, std::mutex& mutex, serving::ThreadRuntime& rt,
                 std::chrono::seconds limit) {
    std::lock_guard lock(mutex);
    std::shared_ptr<serving::ActiveServices> group = std::move(slot);
    slot.reset();
    if (!group) return;
    const std::shared_ptr<serving::DrainTracker> tracker = group->drain();
    run_to_end(rt.context(0), group->wait_for_drain(limit));
    run_to_end(rt.context(0), group->stop());
    if (tracker && tracker->active() > 0 && limit.count() > 0)
        run_to_end(rt.context(0), tracker->wait_for_zero(limit));
}

// Waits for a signal that ends the worker; those that do not are handled meanwhile.
core::Result<int> wait_for_stop_signal(const sigset_t& set) {
    for (;;) {
        const int sig = ::sigwaitinfo(&set, nullptr);
        if (sig < 0) {
            if (errno != EINTR) return core::KirvoError::io_errno(errno);
            continue;
        }
        switch (worker_signal_action(sig)) {
        case WorkerSignalAction::Drain:
            return sig;
        case WorkerSignalAction::ReopenLogs:
            if (auto reopened = logging::reopen_logs(); !reopened.ok()) {
                logging::error("kirvo", "cannot reopen the log files", {{"error", reopened.error().display()}});
            } else {
                logging::info("kirvo", "log files reopened");
            }
            break;
        case WorkerSignalAction::Ignore:
            logging::info("kirvo", "worker ignored signal", {{"signal", signal_name(sig)}});
            break;
        }
    }
}

core::Status serve(Prepared p, Bound bound, const sigset_t& signals) {
    const std::uint64_t cpus = std::max(1u, cpu_count());
    const std::uint64_t workers = worker_count(p.main, cpus);
    const std::uint64_t threads = runtime_threads(cpus, workers);

    auto blocking_pool = std::make_shared<asio::thread_pool>(std::max<std::size_t>(2, threads));
    auto dispatchers = std::make_shared<pipeline::Dispatchers>(pipeline::Dispatchers::unavailable());
    dispatchers->static_files = pipeline::make_static_dispatcher(blocking_pool);
    dispatchers->static_files_step = pipeline::make_static_step_dispatcher(blocking_pool);
    dispatchers->overrides = pipeline::make_override_dispatcher(blocking_pool);
    dispatchers->proxy = pipeline::make_proxy_dispatcher(blocking_pool);
    dispatchers->grpc = pipeline::make_grpc_dispatcher();
    dispatchers->php = pipeline::make_php_dispatcher(blocking_pool);

    serving::ServingSettings settings = serving::ServingSettings::from_main(p.main);
    pipeline::AppStateParts parts;
    parts.health_check_targets =
        std::make_shared<const std::vector<proxy::HealthCheckTarget>>(proxy::collect_health_check_targets(p.router));
    parts.cache = std::make_shared<cache::CacheStore>(p.main.fastcgi_cache_path);
    parts.router = std::move(p.router);
    parts.pages = std::move(p.pages);
    parts.main_config = std::move(p.main);
    parts.limit_req_zones = std::move(p.zones.limit_req);
    parts.limit_conn_zones = std::move(p.zones.limit_conn);
    parts.tls_configs = std::make_shared<const pipeline::TlsConfigTable>(std::move(p.tls));
    parts.dispatchers = dispatchers;
    parts.proxy_clients = std::make_shared<proxy::ProxyClientTable>(
        proxy::ProxyClientSettings{static_cast<std::size_t>(cpus), static_cast<std::size_t>(threads),
                                   blocking_pool.get()});
    const std::shared_ptr<pipeline::AppState> state = pipeline::make_app_state(std::move(parts));
    settings.pages = state->pages;

    // Declared after the state: the threads (and every connection on them) end first.
    serving::ThreadRuntime runtime(threads, "kirvo-rt-");
    const pipeline::AppState* shared = state.get();
    serving::RequestHandler handler = [shared](core::Request req, const core::ConnInfo& conn) {
        return pipeline::handle_request(std::move(req), conn, *shared);
    };
    serving::RequestStepHandler step_handler = [shared](core::Request&& req, const core::ConnInfo& conn,
                                                        std::uint64_t request_index) -> serving::RequestStep {
        return pipeline::handle_request_now(std::move(req), conn, request_index, *shared);
    };

    stream::StreamRuntime stream_runtime{runtime.service_runtime().executors, blocking_pool.get(), {}};
    for (const serving::ListenerPlan& plan : p.plans) {
        if (!plan.http3) continue;
        if (auto address = serving::parse_socket_address(plan.address); address.ok())
            stream_runtime.other_udp_ports.push_back(address->port);
    }
    KIRVO_TRY(serving::ActiveServices stream_services,
              stream::start_stream_services(std::move(bound.streams), stream_runtime));
    // Released without a drain when the HTTP services fail to start: its loops then end.
    auto stream_group = std::make_shared<serving::ActiveServices>(std::move(stream_services));
    KIRVO_TRY(serving::ActiveServices http_group,
              serving::start_http_services(std::move(bound.listeners), runtime.service_runtime(), settings,
                                           std::move(handler), state->tls_configs,
                                           serving::HealthChecks{state->health_check_targets, state->proxy_clients},
                                           std::move(step_handler)));
    {
        std::lock_guard lock(state->services->mutex);
        state->services->stream = std::move(stream_group);
        state->services->http = std::make_shared<serving::ActiveServices>(std::move(http_group));
    }
    logging::info("kirvo", fmt::format("{} {} listeners active with {} worker processes and {} runtime threads per "
                                       "worker",
                                       core::BRAND, core::VERSION, workers, threads));
    report_worker_ready();

    KIRVO_TRY(const int sig, wait_for_stop_signal(signals));
    const std::chrono::seconds limit = drain_limit_for(sig, *state->main_config);
    drain_group(state->services->http, state->services->mutex, runtime, limit);
    drain_group(state->services->stream, state->services->mutex, runtime, limit);
    runtime.stop();
    blocking_pool->join();
    return {};
}

}  // namespace

core::Status check_configuration(const config::MainConfig& main) {
    router::update_mime_map(main.types);
    KIRVO_TRY_VOID(load_configuration(main, Loader::Master));
    return {};
}

core::Status worker_main(config::MainConfig main, const std::string& config_path, const RunMode& mode) {
    const bool test = mode.kind == RunMode::Kind::Test;
    // Before any thread exists, so that every thread inherits both.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    if (!test) {
        KIRVO_TRY_VOID(block_worker_signals(signals));
        // A worker started by a launcher rather than the master gets the master's limit too.
        (void)raise_open_file_limit();
    }

    KIRVO_TRY(Prepared p, prepare(std::move(main), config_path, test));
    if (test) {
        std::fputs("Configuration OK.\n", stdout);
        std::fflush(stdout);
        return {};
    }
    KIRVO_TRY(Bound bound, bind_sockets(p));
    join_tcp_steering(bound);
    release_steering_tables();
    if (const auto down = http3_fallbacks(p.plans, bound.listeners); !down.empty())
        p.router.sites = std::make_shared<const std::vector<router::Site>>(withdraw_http3(*p.router.sites, down));
    KIRVO_TRY_VOID(drop_worker_privileges(p.main.user, p.main.group));
    const core::Status served = serve(std::move(p), std::move(bound), signals);
    // Every access line accepted so far reaches its file, whatever the outcome.
    logging::close_site_logs();
    return served;
}

}  // namespace kirvo::lifecycle
