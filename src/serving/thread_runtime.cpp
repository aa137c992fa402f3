/*
 * Runs a fixed set of threads, each serving one io_context of its own. The constructor builds the
 * contexts and their work guards before it starts a thread, so the lambdas' context pointers stay
 * valid. A thread binds the open-file cache and the recent entries to its executor before handling
 * work, and releases them once run() returns normally. The contexts outlive the joined threads.
 */
#include "serving/thread_runtime.hpp"

#include <pthread.h>

#include <exception>

#include "cache/store.hpp"
#include "logging/log.hpp"
#include "static/open_file_cache.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

ThreadRuntime::ThreadRuntime(std::size_t threads, std::string name_prefix) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // Without a guard, run() would return on an idle context and the thread would end before
        // its first connection.
        guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
    }
    for (std::size_t i = 0; i < threads; ++i) {
        asio::io_context* ctx = contexts_[i].get();
        // Thread names are limited to 15 bytes by the kernel.
        std::string name = (name_prefix + std::to_string(i)).substr(0, 15);
        threads_.emplace_back([ctx, name] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            router::bind_open_file_cache(ctx->get_executor());
            cache::bind_recent_entries(ctx->get_executor());
            // An exception leaving run() does not stop the context, so run() can be called again
            // without restart().
            for (;;) {
                try {
                    ctx->run();
                    router::release_open_file_cache();
                    cache::release_recent_entries();
                    return;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the whole worker down.
                    logging::error("kirvo", "runtime task failed", {{"error", e.what()}});
                } catch (...) {
                    logging::error("kirvo", "runtime task failed", {{"error", "unknown exception"}});
                }
            }
        });
    }
}

ThreadRuntime::~ThreadRuntime() { stop(); }

ServiceRuntime ThreadRuntime::service_runtime() const {
    ServiceRuntime r;
    for (const auto& c : contexts_) r.executors.push_back(c->get_executor());
    return r;
}

void ThreadRuntime::stop() {
    // Must be called from outside these threads, since a thread cannot join itself.
    guards_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace kirvo::serving
