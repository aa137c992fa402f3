#include "lifecycle/master.hpp"

#include <unistd.h>

#include "lifecycle/cpu_count.hpp"
#include "lifecycle/listener_kinds.hpp"
#include "lifecycle/privileges.hpp"
#include "lifecycle/quic_share.hpp"
#include "lifecycle/process_setup.hpp"
#include "lifecycle/worker.hpp"
#include "logging/event_log.hpp"
#include "logging/log.hpp"

namespace kirvo::lifecycle {

core::Status hand_worker_dirs(const RequiredDirs& dirs, const config::MainConfig& main_config) {
    KIRVO_TRY(const uid_t uid, resolve_user_id(main_config.user));
    KIRVO_TRY(const gid_t gid, resolve_group_id(main_config.group));
    return prepare_worker_dirs(dirs, uid, gid);
}

core::Status master_main(const std::string& config_path, const config::MainConfig& main_config) {
    MasterOptions options;
    options.check_config = check_configuration;
    return master_main(config_path, main_config, std::move(options));
}

core::Status master_main(const std::string& config_path, const config::MainConfig& main_config,
                         MasterOptions options) {
    set_process_name(MASTER_PROCESS_NAME);
    // Nothing the master holds may reach a worker but what it hands over on purpose.
    mark_descriptors_close_on_exec();
    KIRVO_TRY_VOID(ensure_required_dirs(options.dirs));
    const bool as_root = ::geteuid() == 0;
    if (as_root) KIRVO_TRY_VOID(hand_worker_dirs(options.dirs, main_config));

    // Before the event log starts its threads, so that they inherit the block.
    KIRVO_TRY_VOID(block_master_signals());
    if (options.start_event_log) KIRVO_TRY_VOID(logging::init_tracing_in(options.dirs.log_dir, main_config.log_level));
    warn_if_root_config(config_path, main_config);
    warn_if_listener_migration_off();
    // A configuration that no worker could load ends the master here, once, rather than
    // through workers that fail at start and are started again and again.
    if (options.check_config) {
        if (core::Status checked = options.check_config(main_config); !checked.ok()) {
            logging::error("kirvo", "configuration check failed; no worker started",
                           {{"error", checked.error().display()}});
            return checked;
        }
    }

    SupervisorSettings settings = std::move(options.supervisor);
    if (settings.command.config_path.empty()) settings.command.config_path = config_path;
    if (!settings.load_config)
        settings.load_config = [](const std::string& path) { return config::load_main_config(path, false); };
    if (settings.cpu_count == 0) settings.cpu_count = cpu_count();
    if (!settings.command.quic) {
        // One key and one set of steering tables for the master's whole life: every worker of
        // every reload takes what the others issued.
        KIRVO_TRY(settings.command.quic, QuicShare::create());
    }
    if (!settings.listener_kinds) settings.listener_kinds = planned_listener_kinds;
    if (as_root && !settings.prepare_workers) {
        settings.prepare_workers = [dirs = options.dirs](const config::MainConfig& cfg) {
            return hand_worker_dirs(dirs, cfg);
        };
    }

    const std::uint64_t workers = worker_count(main_config, settings.cpu_count);
    logging::info("kirvo", "starting kirvo master process", {{"workers", workers}});
    Supervisor supervisor(std::move(settings));
    KIRVO_TRY_VOID(supervisor.start(workers, &main_config));
    return supervisor.run();
}

}  // namespace kirvo::lifecycle
