/*
 * Moves site log lines from the threads that produce them to files written by a single thread, and
 * offers process-wide calls to reopen, hand over and close the logs. Producers push into a bounded
 * queue; the writer loop in run() pops the lines, appends each to its site's buffered file and
 * flushes on a timer. The mutex guards the closing and finished flags and the reopen requests,
 * while lines, the drop counter and the wake flag bypass it. The table of open files belongs to
 * the writer alone, so reopening is a request it answers through a promise.
 */
#include "logging/site_log.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_map>

#include "logging/event_log.hpp"
#include "logging/log.hpp"
#include "logging/site_log_file.hpp"

namespace kirvo::logging {

std::atomic<std::uint64_t> DROPPED_SITE_LOG_LINES{0};

namespace {
core::KirvoError worker_stopped() {
    return core::KirvoError::io(core::IoError::custom(EPIPE, "site log worker stopped"));
}
}  // namespace

// Members initialise in declaration order, so the counter and the queue read options that have
// already been moved into opts_.
SiteLogDispatcher::SiteLogDispatcher(SiteLogOptions options)
    : opts_(std::move(options)),
      dropped_(opts_.dropped ? opts_.dropped : &DROPPED_SITE_LOG_LINES),
      queue_(opts_.capacity) {
    if (!opts_.report) {
        opts_.report = [](std::string_view text) {
            std::string out(text);
            out += '\n';
            std::fwrite(out.data(), 1, out.size(), stderr);
        };
    }
}

core::Result<std::unique_ptr<SiteLogDispatcher>> SiteLogDispatcher::create(SiteLogOptions options) {
    std::unique_ptr<SiteLogDispatcher> d(new SiteLogDispatcher(std::move(options)));
    try {
        // Started only once the object is fully built, because the thread uses its members at
        // once. The raw pointer stays valid since the destructor joins through close().
        d->thread_ = std::thread([p = d.get()] { p->run(); });
    } catch (const std::system_error& e) {
        d->finished_ = true;  // no writer to wait for
        return core::KirvoError::io_errno(e.code().value());
    }
    return d;
}

SiteLogDispatcher::~SiteLogDispatcher() { close(); }

void SiteLogDispatcher::wake() {
    // Only the producer that turns the flag on notifies; the others rely on that wake-up until the
    // writer clears it.
    if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
    { std::lock_guard lk(mu_); }
    // The empty lock above makes the writer either still ahead of its check of the flag or already
    // waiting. Without it the notification could fall between the two and be lost.
    cv_.notify_one();
}

void SiteLogDispatcher::send(std::string_view site, std::string_view line) {
    // No wake-up per line: the writer comes round on its timer, and early only when the queue
    // is half full.
    switch (queue_.push(site, line)) {
        case SiteLogQueue::Push::Queued: break;
        case SiteLogQueue::Push::QueuedBacklog: wake(); break;
        case SiteLogQueue::Push::Full: dropped_->fetch_add(1, std::memory_order_relaxed); break;
        case SiteLogQueue::Push::Closed: break;
    }
}

core::Status SiteLogDispatcher::reopen() {
    std::promise<core::Status> reply;
    auto answer = reply.get_future();
    {
        std::lock_guard lk(mu_);
        // Checked under the same lock as the push: the writer takes the requests and the closing
        // flag together, so a request accepted here is still answered by a writer that is about to
        // stop.
        if (closing_ || finished_) return worker_stopped();
        reopen_requests_.push_back(std::move(reply));
    }
    cv_.notify_one();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // Reached when the promise is destroyed without an answer.
        return worker_stopped();
    }
}

void SiteLogDispatcher::close() {
    {
        std::unique_lock lk(mu_);
        closing_ = true;
        cv_.notify_one();
        done_cv_.wait(lk, [&] { return finished_; });
    }
    // The wait above may release several closers at once, but a thread can be joined only once.
    // The others block here until that join is done.
    std::call_once(join_once_, [&] {
        if (thread_.joinable()) thread_.join();
    });
}

void SiteLogDispatcher::run() {
    pthread_setname_np(pthread_self(), "kirvo-site-logs");

    std::unordered_map<std::string, SiteLogFile> table;
    const auto& report = opts_.report;

    auto report_drops = [&] {
        // Reading and zeroing in one step counts each drop once; drops that arrive during the
        // report go into the next one.
        if (const std::uint64_t n = dropped_->exchange(0, std::memory_order_acq_rel))
            report(fmt::format("kirvo: dropped {} site log lines due to backpressure", n));
    };

    auto handle_line = [&](const SiteLogQueue::Entry& e) {
        const std::string_view site = e.site();
        if (site.empty()) return;  // a line that could not be copied
        auto it = table.find(std::string(site));
        if (it == table.end()) {
            std::string path = opts_.dir + "/kirvo-" + std::string(site) + ".log";
            auto file = open_log_file(path);
            if (!file.ok()) {
                // Nothing enters the table, so the next line for the site tries again.
                report(fmt::format("kirvo: failed to write site log for {}: {}", site, file.error().text()));
                return;
            }
            it = table.emplace(std::string(site), SiteLogFile(std::move(path), std::move(*file), opts_.buffer_size))
                     .first;
        }
        if (auto st = it->second.append(e.line()); !st.ok())
            report(fmt::format("kirvo: failed to write site log for {}: {}", site, st.error().text()));
    };

    // Reused for every pop, so its text buffer need not be allocated afresh for each line.
    SiteLogQueue::Entry entry;
    // Takes at most `limit` lines; true when it stopped at the limit.
    auto drain = [&](std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i) {
            if (!queue_.pop(entry)) return false;
            handle_line(entry);
        }
        return true;
    };
    // Takes every line accepted before `target`, waiting for producers still copying theirs.
    auto drain_to = [&](std::uint64_t target) {
        while (queue_.taken() < target) {
            if (queue_.pop(entry)) handle_line(entry);
            else std::this_thread::yield();
        }
    };
    // Every file gets its turn: one file that cannot be written must not hold back the others.
    // Failures are not reported here; the lines stay buffered for the next pass.
    auto flush_all = [&] {
        for (auto& [site, file] : table)
            if (file.has_buffered()) (void)file.flush();
    };

    auto next_flush = std::chrono::steady_clock::now() + opts_.flush_interval;
    bool backlog = false;
    for (;;) {
        std::vector<std::promise<core::Status>> reopens;
        bool closing = false;
        {
            std::unique_lock lk(mu_);
            // After a drain that hit its limit more lines probably wait, so this pass goes on
            // without sleeping.
            if (!backlog) {
                cv_.wait_until(lk, next_flush, [&] {
                    return closing_ || !reopen_requests_.empty() || wake_pending_.load(std::memory_order_acquire);
                });
            }
            // Cleared before the queue is drained: a wake that comes later sets it again and
            // causes another pass, where clearing it afterwards could erase that wake.
            wake_pending_.store(false, std::memory_order_release);
            reopens.swap(reopen_requests_);
            closing = closing_;
        }
        report_drops();

        if (!reopens.empty()) {
            // Lines queued before the request still belong in the old files.
            drain_to(queue_.accepted());
            core::Status result;
            for (auto& [site, file] : table) {
                result = file.reopen();
                if (!result.ok()) break;
            }
            // Callers that asked before this pass share one reopening and get the same result.
            for (auto& r : reopens) r.set_value(result);
        }

        if (closing) {
            // Closing the queue returns the final count of accepted lines, so this target can no
            // longer grow.
            drain_to(queue_.close());
            for (auto& [site, file] : table) (void)file.flush();
            report_drops();
            // Closes the files before finished_ is set, so nobody returns from close() while one
            // is still open.
            table.clear();
            std::lock_guard lk(mu_);
            finished_ = true;
            for (auto& r : reopen_requests_) r.set_value(worker_stopped());
            reopen_requests_.clear();
            done_cv_.notify_all();
            return;
        }

        // The limit brings the loop back to reopen requests, closing and the flush timer even when
        // producers refill the queue as fast as it empties.
        backlog = drain(queue_.capacity());
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_flush) {
            flush_all();
            // Counted from now rather than from the missed deadline, so a late pass is not
            // followed by a burst of catch-up flushes.
            next_flush = now + opts_.flush_interval;
        }
    }
}

void write_site_log_line(std::string_view site, std::string_view line) {
    if (const LogHandles* h = log_handles()) h->site_logs->send(site, line);
}

void log_alert(std::string_view message) {
    // Skips building the text when the event would be filtered out anyway.
    if (!enabled(Level::Warn, "kirvo::logging")) return;
    std::string text = "alert: ";
    text += message;
    warn("kirvo::logging", text);
}

core::Status reopen_logs() {
    const LogHandles* h = log_handles();
    if (!h) return core::KirvoError::io(core::IoError::custom(0, "logging not initialized"));
    // The first failure ends the sequence, and the logs after it keep their current files.
    KIRVO_TRY_VOID(h->main_log->reopen());
    KIRVO_TRY_VOID(h->error_log->reopen());
    return h->site_logs->reopen();
}

core::Status hand_event_logs(uid_t uid, gid_t gid) {
    const LogHandles* h = log_handles();
    if (!h) return core::KirvoError::io(core::IoError::custom(0, "logging not initialized"));
    KIRVO_TRY_VOID(h->main_log->hand_to(uid, gid));
    return h->error_log->hand_to(uid, gid);
}

void close_site_logs() {
    if (const LogHandles* h = log_handles()) h->site_logs->close();
}

}  // namespace kirvo::logging
