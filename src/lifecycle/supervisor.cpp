/*
 * Keeps a pool of worker processes at its target size, replaces it on a reload and ends it on a
 * stop, all from one loop that takes blocked signals synchronously. The shared state is children_,
 * which tags each process as Current, Pending or Old: only Current ones count towards the target,
 * Pending ones become Current together once all have reported ready, and Old ones drain and are
 * reaped without replacement. The accepting slots are published again when the Current pool
 * changes. block_master_signals has to come before run, whose waits rely on the signals being
 * blocked.
 */
#include "lifecycle/supervisor.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include <fmt/format.h>

#include "lifecycle/cpu_count.hpp"
#include "lifecycle/signals.hpp"
#include "logging/log.hpp"

namespace kirvo::lifecycle {

namespace {
constexpr std::string_view TARGET = "kirvo";
}

// Built from the same list as the mask in block_master_signals. The two must agree: a signal
// blocked but not waited for would stay pending unseen, and one waited for but not blocked could
// take its default action between two waits.
sigset_t master_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : master_signals()) sigaddset(&set, sig);
    return set;
}

// The mask applies to the calling thread and is inherited by threads it creates later, so this
// belongs before any other thread starts.
core::Status block_master_signals() {
    sigset_t set;
    if (sigemptyset(&set) != 0) return core::KirvoError::config("sigemptyset failed");
    for (int sig : master_signals())
        if (sigaddset(&set, sig) != 0) return core::KirvoError::config("sigaddset failed");
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return core::KirvoError::config("pthread_sigmask failed");
    return {};
}

// The drain limit of a default configuration stands in until start or a finished reload supplies
// one, so begin_stop has a value to compute with in any case.
Supervisor::Supervisor(SupervisorSettings settings)
    : settings_(std::move(settings)),
      signals_(master_signal_set()),
      backoff_(settings_.backoff),
      drain_limit_(reload_drain_limit(config::MainConfig{})) {}

std::size_t Supervisor::count(Pool pool) const {
    std::size_t n = 0;
    for (const auto& [pid, child] : children_) n += child.pool == pool;
    return n;
}

// Returns a snapshot of process ids, which lets a caller retag the children and still signal those
// that were in the pool before.
WorkerSet Supervisor::members(Pool pool) const {
    WorkerSet set;
    for (const auto& [pid, child] : children_)
        if (child.pool == pool) set.insert(pid);
    return set;
}

// For a child that has been reaped: its slot becomes free for the next worker. The iterator is
// invalid afterwards, so a caller copies what it still needs first.
void Supervisor::forget(std::map<pid_t, Child>::iterator it) {
    if (settings_.command.quic && it->second.slot) settings_.command.quic->release_slot(*it->second.slot);
    children_.erase(it);
}

// Pending workers are left out because they are not ready yet, Old ones because they are draining,
// and workers without a slot because there is nothing to steer to.
void Supervisor::publish_accepting() const {
    if (!settings_.command.quic) return;
    std::vector<std::uint32_t> slots;
    for (const auto& [pid, child] : children_)
        if (child.pool == Pool::Current && child.slot) slots.push_back(*child.slot);
    settings_.command.quic->set_accepting(slots);
}

// Null means the kinds are unknown, whether no callback is set or it failed. on_reload then skips
// the comparison instead of refusing the reload.
std::shared_ptr<const ListenerKinds> Supervisor::kinds_of(const config::MainConfig& config) const {
    if (!settings_.listener_kinds) return nullptr;
    auto kinds = settings_.listener_kinds(config);
    if (!kinds.ok()) return nullptr;
    return std::make_shared<const ListenerKinds>(std::move(kinds).value());
}

core::Status Supervisor::start(std::uint64_t target, const config::MainConfig* config) {
    target_ = target;
    if (config) {
        current_kinds_ = kinds_of(*config);
        drain_limit_ = reload_drain_limit(*config);
    }
    // A failure here is returned to the caller, unlike in top_up, where it is retried. No
    // readiness is asked for: the first workers count as Current at once.
    KIRVO_TRY(auto pool, spawn_worker_pool(settings_.command, target, false));
    const auto now = Clock::now();
    for (SpawnedWorker& w : pool)
        children_.emplace(w.pid, Child{Pool::Current, now, {}, false, current_kinds_, w.slot});
    publish_accepting();
    return {};
}

// Each round handles expired deadlines, refills the pool, sleeps until a signal or the earliest
// deadline, and then acts on what arrived. A timed-out wait yields 0, skips the switch and leaves
// the expired deadline to the next round.
core::Status Supervisor::run() {
    for (;;) {
        const auto now = Clock::now();
        if (stop_deadline_ && now >= *stop_deadline_) {
            force_exit();
            return {};
        }
        if (pending_ && now >= pending_->deadline)
            fail_reload(fmt::format("new workers did not report ready within {} ms", settings_.ready_timeout.count()));
        if (!stopping_) top_up(now);

        KIRVO_TRY(const int sig, wait_for_signal(next_wake()));
        if (sig > 0) {
            switch (master_signal_action(sig)) {
            case MasterSignalAction::Reload:
                on_reload();
                break;
            case MasterSignalAction::Stop:
                begin_stop(false);
                break;
            case MasterSignalAction::GracefulStop:
                begin_stop(true);
                break;
            case MasterSignalAction::ReopenLogs:
                on_reopen_logs();
                break;
            case MasterSignalAction::Children:
                // During a stop the exits are left to reap_pass below, which reaps without
                // starting replacements.
                if (!stopping_) on_child_exits();
                break;
            case MasterSignalAction::Readiness:
                break;
            case MasterSignalAction::Ignore:
                logging::info(TARGET, "master ignored signal", {{"signal", signal_name(sig)}});
                break;
            }
        }
        // Readiness arrives as a signal, but every wake looks: nothing is lost if one merged.
        check_readiness();
        // Runs on every wake during a stop, not just on SIGCHLD, since several exits can merge
        // into one pending signal.
        if (stopping_ && reap_pass()) return {};
    }
}

core::Result<int> Supervisor::wait_for_signal(std::optional<Clock::time_point> wake) {
    for (;;) {
        if (!wake) {
            const int sig = sigwaitinfo(&signals_, nullptr);
            if (sig >= 0) return sig;
            if (errno == EINTR) continue;
            return core::KirvoError::config(fmt::format("sigwait failed with {}", errno));
        }
        // Rounded up: with 0.4 ms left, rounding down would give a zero timeout and spin until the
        // deadline. The remainder is taken afresh from the fixed wake time on each pass, so an
        // interrupted wait is not prolonged.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds::zero();
        // For example, 1500 ms becomes 1 s and 500000000 ns.
        const timespec ts{static_cast<time_t>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000000L};
        const int sig = sigtimedwait(&signals_, nullptr, &ts);
        if (sig >= 0) return sig;
        if (errno == EINTR) continue;
        return 0;  // timed out
    }
}

// The earliest of the stop, reload and restart deadlines; none lets the master sleep until a
// signal comes. A deadline missing here would be noticed only when something else woke the loop.
std::optional<Supervisor::Clock::time_point> Supervisor::next_wake() const {
    std::optional<Clock::time_point> wake = stop_deadline_;
    const auto consider = [&wake](Clock::time_point t) {
        if (!wake || t < *wake) wake = t;
    };
    if (pending_) consider(pending_->deadline);
    if (restart_at_ && !stopping_) consider(*restart_at_);
    return wake;
}

// With the default 10 s as stable and a delay last raised at 50 s, a worker started at 51 s gives
// true from 61 s on. One started at 40 s does not count, however long it runs: it says nothing
// about workers started since the failure.
bool Supervisor::pool_ran_stably(Clock::time_point now) const {
    for (const auto& [pid, child] : children_) {
        if (child.pool == Pool::Current && child.started >= backoff_.raised_at() &&
            !backoff_.is_quick(now - child.started))
            return true;
    }
    return false;
}

// With the default settings, failures in a row wait 100, 200, 400, 800, 1600 and 3200 ms, then
// 5000 ms each.
void Supervisor::delay_restart(Clock::time_point now) {
    restart_at_ = now + backoff_.on_failure(now, pool_ran_stably(now));
}

void Supervisor::top_up(Clock::time_point now) {
    std::size_t current = count(Pool::Current);
    // Nothing is missing, so a restart time left over from earlier is dropped.
    if (current >= target_) {
        restart_at_.reset();
        return;
    }
    if (restart_at_ && now < *restart_at_) return;
    restart_at_.reset();
    // Publishes on every way out from here, so workers started before a failed attempt get new
    // connections too. With a target of 4 and one worker running, a success followed by a failure
    // publishes two workers and leaves the other two to the retry. Stopping at the first failure
    // also raises the delay once per pass, not once per missing worker.
    struct Publish {
        const Supervisor& s;
        ~Publish() { s.publish_accepting(); }
    } publish{*this};
    for (; current < target_; ++current) {
        auto worker = spawn_worker_process(settings_.command, false);
        if (!worker.ok()) {
            // A failed start is retried like a worker that died at once, never ending the master.
            delay_restart(now);
            logging::error(TARGET, "failed to start worker; retrying",
                           {{"error", worker.error().display()}, {"delay_ms", backoff_.current().count()}});
            return;
        }
        children_.emplace(worker->pid, Child{Pool::Current, Clock::now(), {}, false, current_kinds_, worker->slot});
    }
}

void Supervisor::on_child_exits() {
    const auto now = Clock::now();
    for (const ReapedExit& e : reap_exited_children()) {
        logging::info(TARGET, "worker exited", {{"pid", e.pid}, {"status", decode_wait_status(e.status)}});
        const auto it = children_.find(e.pid);
        // A reaped process that is not in the table has no pool or slot to update.
        if (it == children_.end()) continue;
        const Pool pool = it->second.pool;
        const auto lifetime = now - it->second.started;
        // Erased before the back-off is consulted, so the worker that just ended cannot itself
        // count as proof of a stable pool.
        forget(it);
        if (pool == Pool::Current) {
            publish_accepting();
            note_current_exit(now, lifetime);
        } else if (pool == Pool::Pending) {
            // This retags the remaining Pending workers as Old, so further exits in the same batch
            // do not fail the reload again.
            fail_reload(fmt::format("new worker {} exited before the new workers were ready", e.pid));
        }
    }
}

// Decides when the place of an ended Current worker is filled; top_up does the starting. Because
// of the early return, four workers crashing together raise the delay once, to 100 ms by default,
// instead of four times, to 800 ms.
void Supervisor::note_current_exit(Clock::time_point now, Clock::duration lifetime) {
    // A delayed restart already due refills every free slot.
    if (restart_at_ && backoff_.is_quick(lifetime)) return;
    const auto delay = backoff_.on_exit(now, lifetime, pool_ran_stably(now));
    if (delay.count() == 0) {
        restart_at_.reset();  // it served long enough: replaced at once
        return;
    }
    restart_at_ = now + delay;
    logging::warn(TARGET, "worker exited soon after start; restart delayed", {{"delay_ms", delay.count()}});
}

// Everything that can be checked is checked before any process is touched, so a configuration that
// fails to load, to prepare or to match the listeners leaves all pools as they are. The new
// workers then start as Pending beside the Current ones, and promote_pending or fail_reload
// settles the outcome later.
void Supervisor::on_reload() {
    if (stopping_) {
        logging::info(TARGET, "master received SIGHUP while stopping; reload ignored");
        return;
    }
    logging::info(TARGET, "master received SIGHUP; starting rolling reload");
    auto loaded = settings_.load_config(settings_.command.config_path);
    if (!loaded.ok()) {
        logging::error(TARGET, "reload failed; keeping the running workers", {{"error", loaded.error().display()}});
        return;
    }
    if (settings_.prepare_workers) {
        auto prepared = settings_.prepare_workers(*loaded);
        if (!prepared.ok()) {
            logging::error(TARGET, "reload failed; keeping the running workers",
                           {{"error", prepared.error().display()}});
            return;
        }
    }
    const std::uint64_t target = worker_count(*loaded, settings_.cpu_count);
    // Every live worker keeps accepting until it has drained, the old ones included.
    const std::shared_ptr<const ListenerKinds> kinds = kinds_of(*loaded);
    if (kinds) {
        for (const auto& [pid, child] : children_) {
            if (!child.kinds) continue;
            if (auto kept = check_listener_kinds_kept(*child.kinds, *kinds); !kept.ok()) {
                logging::error(TARGET, kept.error().text());
                logging::error(TARGET, "reload failed; keeping the running workers", {{"error", kept.error().display()}});
                return;
            }
        }
    }

    if (pending_) {
        // A newer reload replaces one still starting: its workers drain like an old pool.
        const WorkerSet superseded = members(Pool::Pending);
        terminate_worker_set(superseded, SIGHUP);
        // Retagged as Old, these workers can exit without failing the reload that is about to
        // start.
        for (auto& [pid, child] : children_) {
            if (child.pool != Pool::Pending) continue;
            child.pool = Pool::Old;
            child.ready.reset();
        }
        pending_.reset();
        logging::warn(TARGET, "unfinished reload replaced by a newer one", {{"workers", superseded.size()}});
    }

    // If this fails, the Current workers go on, but a reload superseded above is not brought back.
    auto pool = spawn_worker_pool(settings_.command, target, true);
    if (!pool.ok()) {
        logging::error(TARGET, "reload failed; keeping the running workers", {{"error", pool.error().display()}});
        return;
    }
    const auto now = Clock::now();
    for (SpawnedWorker& w : *pool)
        children_.emplace(w.pid, Child{Pool::Pending, now, std::move(w.ready), false, kinds, w.slot});
    // The new target, kinds and drain limit wait here until promotion. If a reload goes from 4
    // workers to 8, a Current worker that dies meanwhile is still replaced up to 4.
    pending_ = PendingReload{target, now + settings_.ready_timeout, kinds, reload_drain_limit(*loaded)};
}

// Polls the channel of each Pending worker that has not reported. One byte means ready, no data
// means not yet, and anything else fails the whole reload; promotion needs every one of them.
void Supervisor::check_readiness() {
    if (!pending_) return;
    bool all_ready = true;
    pid_t failed = 0;
    for (auto& [pid, child] : children_) {
        if (child.pool != Pool::Pending || child.reported) continue;
        char byte = 0;
        const ssize_t n = ::recv(child.ready.get(), &byte, 1, MSG_DONTWAIT);
        if (n == 1) {
            // Remembered and closed, so that the end-of-file which may follow the byte is not
            // taken for a failure.
            child.reported = true;
            child.ready.reset();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            all_ready = false;
        } else {
            failed = pid;  // end-of-file: it exited (or closed the channel) without reporting
            break;
        }
    }
    if (failed != 0) {
        fail_reload(fmt::format("new worker {} exited before reporting ready", failed));
    } else if (all_ready) {
        promote_pending();
    }
}

void Supervisor::promote_pending() {
    // Taken before the retagging below; afterwards Current would name the new workers, and the
    // SIGHUP would drain them instead.
    const WorkerSet replaced = members(Pool::Current);
    for (auto& [pid, child] : children_) {
        if (child.pool == Pool::Current) {
            child.pool = Pool::Old;
        } else if (child.pool == Pool::Pending) {
            child.pool = Pool::Current;
        }
    }
    // New HTTP/3 connections go to the new workers before the old ones stop taking them.
    publish_accepting();
    terminate_worker_set(replaced, SIGHUP);
    target_ = pending_->target;
    current_kinds_ = pending_->kinds;
    drain_limit_ = pending_->drain_limit;
    pending_.reset();
    // A restart delay caused by the replaced pool must not hold back the new one.
    restart_at_.reset();
    if (!replaced.empty())
        logging::info(TARGET, "signaled old workers for graceful reload drain", {{"old_workers", replaced.size()}});
}

// Reached when the ready deadline passes, a Pending worker exits or its channel closes early. The
// target, kinds and drain limit in force need no undoing, as only promote_pending changes them.
// The signal goes out before the retagging, which empties the Pending pool.
void Supervisor::fail_reload(const std::string& reason) {
    logging::error(TARGET, "reload failed; keeping the running workers", {{"error", reason}});
    // The new workers are stopped and, as old ones, reaped without replacement.
    terminate_worker_set(members(Pool::Pending), SIGTERM);
    for (auto& [pid, child] : children_) {
        if (child.pool != Pool::Pending) continue;
        child.pool = Pool::Old;
        child.ready.reset();
    }
    pending_.reset();
}

void Supervisor::on_reopen_logs() {
    // The master's files first: a worker that no longer runs as root can open a file the
    // master made only once the master has handed it over.
    if (settings_.reopen_logs) settings_.reopen_logs();
    // Pending and Old workers are included, so that a draining one does not keep a rotated file
    // open.
    WorkerSet all;
    for (const auto& [pid, child] : children_) all.insert(pid);
    terminate_worker_set(all, SIGUSR1);
}

// May run twice: a SIGTERM after a SIGQUIT sends the quicker order to all the workers again, Old
// ones included.
void Supervisor::begin_stop(bool graceful) {
    if (graceful && stopping_) {
        // A stop under way is never made slower; a graceful one simply goes on.
        logging::info(TARGET, "master received SIGQUIT while stopping; the stop goes on");
        return;
    }
    const auto now = Clock::now();
    // With a grace of 10 s and a drain limit of 30 s, a graceful stop gets 10 + 4 * 30 = 130 s and
    // a quick one 10 s.
    const auto deadline = now + settings_.stop_grace + (graceful ? 4 * drain_limit_ : Clock::duration::zero());
    // A SIGTERM during a graceful stop makes it a quick one.
    if (!stop_deadline_ || !stopping_gracefully_ || deadline < *stop_deadline_) stop_deadline_ = deadline;
    stopping_gracefully_ = graceful;
    if (graceful) {
        logging::info(TARGET, "master received SIGQUIT; stopping gracefully");
    } else {
        logging::info(TARGET, "master received shutdown signal");
    }
    // The workers drain and exit by themselves (SIGQUIT: finishing what they serve; SIGTERM:
    // briefly); SIGKILL waits for the deadline.
    const int order = graceful ? SIGQUIT : SIGTERM;
    terminate_worker_set(members(Pool::Current), order);
    WorkerSet others = members(Pool::Pending);
    others.merge(members(Pool::Old));
    terminate_worker_set(others, order);
    for (auto& [pid, child] : children_) {
        if (child.pool == Pool::Pending) child.pool = Pool::Old;
        child.ready.reset();
    }
    pending_.reset();
    restart_at_.reset();
    // From here on the loop starts no workers, refuses reloads and ends once reap_pass finds the
    // table empty.
    stopping_ = true;
}

// True once no child of any pool is left; workers still draining from earlier reloads are waited
// for as well.
bool Supervisor::reap_pass() {
    for (const ReapedExit& e : reap_exited_children()) {
        logging::info(TARGET, "worker exited during shutdown", {{"pid", e.pid}, {"status", decode_wait_status(e.status)}});
        if (const auto it = children_.find(e.pid); it != children_.end()) forget(it);
    }
    if (!children_.empty()) return false;
    logging::info(TARGET, "all workers stopped; master exiting");
    return true;
}

// Reaps first: workers that have already exited need no SIGKILL, and if none remain the warning is
// skipped. The killed ones are not waited for, as run returns right after this.
void Supervisor::force_exit() {
    if (reap_pass()) return;
    logging::warn(TARGET, "shutdown deadline reached; forcing exit", {{"remaining_workers", children_.size()}});
    terminate_worker_set(members(Pool::Current), SIGKILL);
    WorkerSet others = members(Pool::Pending);
    others.merge(members(Pool::Old));
    terminate_worker_set(others, SIGKILL);
}

}  // namespace kirvo::lifecycle
