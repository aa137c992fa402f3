#include "lifecycle/worker.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>

#include "lifecycle/master_link.hpp"
#include "lifecycle/process_setup.hpp"
#include "config/pages.hpp"
#include "config/site_loader.hpp"
#include "config/stream_config.hpp"
#include "logging/log.hpp"
#include "router/router.hpp"

namespace kirvo::lifecycle {

namespace {

// Until the worker serves, it still reads and checks everything a serving worker would: the
// page templates, the site and layer-4 files and the routing table built from them, so a
// configuration test never reports a broken site as OK.
core::Status load_and_check(config::MainConfig main, bool warn) {
    KIRVO_TRY(auto pages, config::load_pages());
    (void)pages;
    KIRVO_TRY(auto loaded, config::load_site_configs(warn));
    KIRVO_TRY(auto streams, config::load_stream_configs(warn));
    (void)streams;
    for (auto& [name, upstream] : loaded.upstream) main.upstream[name] = upstream;
    KIRVO_TRY(auto router, router::Router::from_site_configs(loaded.sites, main.upstream));
    (void)router;
    return {};
}

}  // namespace

core::Status worker_main(config::MainConfig main, const std::string&, const RunMode& mode) {
    KIRVO_TRY_VOID(load_and_check(std::move(main), mode.kind == RunMode::Kind::Test));
    if (mode.kind == RunMode::Kind::Test) {
        std::fputs("Configuration OK.\n", stdout);
        std::fflush(stdout);
        return {};
    }
    set_process_name(WORKER_PROCESS_NAME);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return core::KirvoError::io_errno(EINVAL);
    report_worker_ready();
    for (;;) {
        const int sig = sigwaitinfo(&set, nullptr);
        if (sig < 0) {
            if (errno == EINTR) continue;
            return core::KirvoError::io_errno(errno);
        }
        if (sig == SIGHUP) logging::info("kirvo", "worker received SIGHUP (reload)");
        if (sig == SIGTERM) logging::info("kirvo", "worker received SIGTERM (shutdown)");
        if (sig == SIGINT) logging::info("kirvo", "worker received SIGINT (shutdown)");
        return {};
    }
}

}  // namespace kirvo::lifecycle
