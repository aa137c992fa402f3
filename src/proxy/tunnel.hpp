#pragma once
// The tunnel of one upgraded exchange: it holds the backend's raw connection from the backend's
// 101 on and joins it with the client's once the server hands that over. A tunnel that never
// gets the client's connection (the 101 could not be written, the answer was dropped) reports
// it and closes the backend side; one with no byte in either direction for its idle limit
// closes both sides.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::router {

class UpgradeTunnel {
public:
    // `idle_limit` zero: no limit.
    UpgradeTunnel(std::unique_ptr<core::ByteStream> backend, std::chrono::steady_clock::duration idle_limit);
    ~UpgradeTunnel();
    UpgradeTunnel(const UpgradeTunnel&) = delete;
    UpgradeTunnel& operator=(const UpgradeTunnel&) = delete;

    // Copies both ways (8 KiB per direction, half-close passed on) until both directions have
    // ended, one fails, or nothing passed either way for the idle limit; a failed hand-over logs
    // WARN "upgrade tunnel failed: {}".
    static boost::asio::awaitable<void> run(std::shared_ptr<UpgradeTunnel> self,
                                            core::Result<core::UpgradedClient> client);

private:
    std::unique_ptr<core::ByteStream> backend_;
    std::chrono::steady_clock::duration idle_limit_;
    bool started_ = false;
};

// Gives a backend's 101 its hand-off: the tunnel that joins the backend's raw connection with
// the client's once the server hands that over, closed after `idle_limit_secs` seconds without
// a byte either way (`proxy_read_timeout`; 0: never).
void attach_tunnel(core::Response& response, std::unique_ptr<core::ByteStream> backend,
                   std::uint64_t idle_limit_secs);

}  // namespace kirvo::router
