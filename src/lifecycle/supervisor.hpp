#pragma once
// The master's pool of workers and its signal loop: keeps the pool at its size, replaces it on
// SIGHUP once the new workers are ready, stops it on SIGTERM or SIGINT (and gracefully on
// SIGQUIT), and has every log file reopened on SIGUSR1. Signals are taken synchronously by one
// thread; nothing here runs on an asynchronous runtime.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/main_config.hpp"
#include "core/error.hpp"
#include "lifecycle/listener_kinds.hpp"
#include "lifecycle/restart_backoff.hpp"
#include "lifecycle/spawn.hpp"
#include "lifecycle/worker_set.hpp"

namespace kirvo::lifecycle {

struct SupervisorSettings {
    WorkerCommand command;
    // Reads the main configuration again on SIGHUP.
    std::function<core::Result<config::MainConfig>(const std::string&)> load_config;
    // Runs for each configuration a reload accepts, before its workers start (empty: nothing).
    std::function<core::Status(const config::MainConfig&)> prepare_workers;
    // The plain or TLS kind of each address a configuration listens on (empty: not checked). A
    // reload that turns an address of a live worker around fails; a configuration that cannot
    // be planned here is left to its workers, which refuse it themselves.
    std::function<core::Result<ListenerKinds>(const config::MainConfig&)> listener_kinds;
    std::uint64_t cpu_count = 1;
    std::chrono::milliseconds ready_timeout{30000};  // a reload's new workers must be ready by then
    // After SIGTERM, workers still alive get SIGKILL. After SIGQUIT, that much after the
    // longest a worker may drain: each of its two service groups for up to twice the drain
    // limit (`reload_drain_secs`) of the current pool's configuration.
    std::chrono::milliseconds stop_grace{5000};
    // On SIGUSR1, before the workers are told: the master's own log files are opened again
    // (empty: nothing).
    std::function<void()> reopen_logs;
    RestartBackoff::Settings backoff;
};

// The signals of `master_signals()`: SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGCHLD, the
// readiness signal, SIGIO (sent instead of the readiness signal when too many are queued) and
// the signals the master ignores.
sigset_t master_signal_set();

// Blocks the master's signals in the calling thread (threads started later inherit the block).
// Errors: "sigemptyset failed", "sigaddset failed", "pthread_sigmask failed".
core::Status block_master_signals();

class Supervisor {
public:
    using Clock = std::chrono::steady_clock;

    explicit Supervisor(SupervisorSettings settings);

    // Starts the first pool of `target` workers for `config` (when given, its listener kinds
    // are kept for the reloads); an error leaves no worker behind.
    core::Status start(std::uint64_t target, const config::MainConfig* config = nullptr);

    // The signal loop; returns success once every worker has ended or the stop deadline has
    // passed, an error only when waiting for signals fails. The master's signals must be blocked.
    core::Status run();

private:
    enum class Pool : std::uint8_t { Current, Pending, Old };
    struct Child {
        Pool pool = Pool::Current;
        Clock::time_point started;
        UniqueFd ready;       // Pending: the readiness channel until the worker reported
        bool reported = false;
        std::shared_ptr<const ListenerKinds> kinds;  // what it listens on, when known
        std::optional<std::uint32_t> slot;           // its HTTP/3 steering slot
    };
    struct PendingReload {
        std::uint64_t target = 0;
        Clock::time_point deadline;
        std::shared_ptr<const ListenerKinds> kinds;
        std::chrono::seconds drain_limit{};
    };

    std::shared_ptr<const ListenerKinds> kinds_of(const config::MainConfig& config) const;
    core::Result<int> wait_for_signal(std::optional<Clock::time_point> wake);
    std::optional<Clock::time_point> next_wake() const;
    void top_up(Clock::time_point now);
    void on_child_exits();
    void note_current_exit(Clock::time_point now, Clock::duration lifetime);
    void delay_restart(Clock::time_point now);
    bool pool_ran_stably(Clock::time_point now) const;
    void on_reload();
    void check_readiness();
    void promote_pending();
    void fail_reload(const std::string& reason);
    void begin_stop(bool graceful);
    void on_reopen_logs();
    bool reap_pass();
    void force_exit();
    std::size_t count(Pool pool) const;
    void forget(std::map<pid_t, Child>::iterator it);
    // New HTTP/3 connections go to the current pool's workers.
    void publish_accepting() const;
    WorkerSet members(Pool pool) const;

    SupervisorSettings settings_;
    sigset_t signals_;
    RestartBackoff backoff_;
    std::map<pid_t, Child> children_;
    std::uint64_t target_ = 0;
    std::optional<PendingReload> pending_;
    std::shared_ptr<const ListenerKinds> current_kinds_;  // of the current pool's configuration
    std::chrono::seconds drain_limit_;                    // of the current pool's configuration
    std::optional<Clock::time_point> restart_at_;
    std::optional<Clock::time_point> stop_deadline_;
    bool stopping_ = false;
    bool stopping_gracefully_ = false;
};

}  // namespace kirvo::lifecycle
