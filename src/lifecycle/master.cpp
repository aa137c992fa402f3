#include "lifecycle/master.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include "lifecycle/cpu_count.hpp"
#include "lifecycle/listener_kinds.hpp"
#include "lifecycle/privileges.hpp"
#include "lifecycle/quic_share.hpp"
#include "lifecycle/process_setup.hpp"
#include "lifecycle/worker.hpp"
#include "logging/event_log.hpp"
#include "logging/log.hpp"
#include "logging/site_log.hpp"

namespace kirvo::lifecycle {

namespace {

core::Result<std::pair<uid_t, gid_t>> worker_owner(const config::MainConfig& main_config) {
    KIRVO_TRY(const uid_t uid, resolve_user_id(main_config.user));
    KIRVO_TRY(const gid_t gid, resolve_group_id(main_config.group));
    return std::pair{uid, gid};
}

}  // namespace

core::Status hand_worker_dirs(const RequiredDirs& dirs, const config::MainConfig& main_config) {
    KIRVO_TRY(const auto owner, worker_owner(main_config));
    return prepare_worker_dirs(dirs, owner.first, owner.second);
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
    const auto open_files = raise_open_file_limit();
    if (options.start_event_log) KIRVO_TRY_VOID(logging::init_tracing_in(options.dirs.log_dir, main_config.log_level));
    if (!open_files.ok()) {
        logging::warn("kirvo", "cannot raise the open file limit", {{"error", open_files.error().display()}});
    } else {
        logging::info("kirvo", open_files->raised ? "open file limit raised" : "open file limit",
                      {{"limit", open_files->limit}});
    }
    warn_if_root_config(config_path, main_config);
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
    // Without the steering program, connections queued on an old worker's listeners move to
    // the new workers only when the kernel's setting allows it.
    if (!settings.command.quic->steers()) warn_if_listener_migration_off();
    if (!settings.listener_kinds) settings.listener_kinds = planned_listener_kinds;
    // The user of the current workers, who must be able to open the log files again.
    auto log_owner = std::make_shared<std::optional<std::pair<uid_t, gid_t>>>();
    if (as_root) {
        if (auto owner = worker_owner(main_config); owner.ok()) *log_owner = *owner;
        if (!settings.prepare_workers) {
            settings.prepare_workers = [dirs = options.dirs, log_owner](const config::MainConfig& cfg) -> core::Status {
                KIRVO_TRY_VOID(hand_worker_dirs(dirs, cfg));
                if (auto owner = worker_owner(cfg); owner.ok()) *log_owner = *owner;
                return {};
            };
        }
    }
    if (!settings.reopen_logs && options.start_event_log) {
        settings.reopen_logs = [log_owner] {
            if (auto reopened = logging::reopen_logs(); !reopened.ok()) {
                logging::error("kirvo", "cannot reopen the log files", {{"error", reopened.error().display()}});
                return;
            }
            if (*log_owner) {
                if (auto handed = logging::hand_event_logs(log_owner->value().first, log_owner->value().second);
                    !handed.ok())
                    logging::warn("kirvo", "cannot hand the log files to the worker user",
                                  {{"error", handed.error().display()}});
            }
            logging::info("kirvo", "log files reopened");
        };
    }

    const std::uint64_t workers = worker_count(main_config, settings.cpu_count);
    logging::info("kirvo", "starting kirvo master process", {{"workers", workers}});
    Supervisor supervisor(std::move(settings));
    KIRVO_TRY_VOID(supervisor.start(workers, &main_config));
    return supervisor.run();
}

}  // namespace kirvo::lifecycle
