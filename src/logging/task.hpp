#pragma once
// Spawning detached tasks whose escaped exceptions are logged, never lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

#include "logging/log.hpp"

namespace kirvo::logging {

// Logs an exception that escaped a detached task (WARN, target kirvo::runtime).
void log_escaped_exception(std::string_view task, std::exception_ptr ep) noexcept;

template <class Executor>
void spawn_logged(const Executor& ex, boost::asio::awaitable<void> task, std::string name) {
    boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
        if (ep) log_escaped_exception(name, ep);
    });
}

}  // namespace kirvo::logging
