#pragma once
// The threads of a worker: each runs its own io_context, so a connection and every task it
// starts stay on the thread that accepted it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serving/services.hpp"

namespace kirvo::serving {

class ThreadRuntime {
public:
    // Starts `threads` threads (at least one) named "{name_prefix}{n}", n from 0.
    ThreadRuntime(std::size_t threads, std::string name_prefix);
    ~ThreadRuntime();
    ThreadRuntime(const ThreadRuntime&) = delete;
    ThreadRuntime& operator=(const ThreadRuntime&) = delete;

    ServiceRuntime service_runtime() const;
    boost::asio::io_context& context(std::size_t i) { return *contexts_.at(i); }
    std::size_t size() const { return contexts_.size(); }

    // Stops every context and joins the threads; tasks still pending are destroyed with the
    // contexts. Idempotent.
    void stop();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace kirvo::serving
