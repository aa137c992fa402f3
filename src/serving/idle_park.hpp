#pragma once
// Keep-alive connections parked between requests. A parked connection holds no read buffer and
// no coroutine frame: only its socket, a readability wait and a few facts. Each event loop has
// one `IdleParking` service that keeps the parked connections' keep-alive deadlines with a
// single timer and closes them when their service group drains.
//
// Connections of one service context share a keep-alive timeout, so their deadlines come in
// the order they parked: a list per context, oldest first, and the timer waits for the earliest
// head.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "serving/notifier.hpp"
#include "serving/timers.hpp"

namespace kirvo::serving {

struct ServiceContext;
class IdleParking;
struct ParkingGroup;

// One parked connection. `close_parked` is called at most once, when its keep-alive deadline
// passes or its service group drains; it must end the connection's wait (cancel it), and is
// called after the connection left the parking.
class ParkedConnection {
public:
    ParkedConnection() = default;
    ParkedConnection(const ParkedConnection&) = delete;
    ParkedConnection& operator=(const ParkedConnection&) = delete;
    virtual ~ParkedConnection();

    // Takes the connection out of the parking (no-op when it is not parked).
    void unpark() noexcept;

protected:
    virtual void close_parked() = 0;

private:
    friend class IdleParking;
    ParkingGroup* group_ = nullptr;
    ParkedConnection* prev_ = nullptr;
    ParkedConnection* next_ = nullptr;
    Clock::time_point deadline_{};
};

class IdleParking final : public boost::asio::execution_context::service {
public:
    using key_type = IdleParking;
    static inline boost::asio::execution_context::id id;

    explicit IdleParking(boost::asio::execution_context& owner);
    ~IdleParking() override;

    // The parking of the event loop behind `ex`.
    static IdleParking& of(const boost::asio::any_io_executor& ex);

    // Parks `c` until `ctx`'s keep-alive timeout passes or its group drains; false once the
    // event loop is shutting down.
    bool park(ParkedConnection& c, const ServiceContext& ctx, const boost::asio::any_io_executor& ex);

    std::size_t parked() const noexcept { return count_; }

private:
    friend class ParkedConnection;
    void shutdown() override;
    void prune();
    void close_group(std::uint64_t group_id);
    void arm();
    void on_timer();

    std::vector<std::unique_ptr<ParkingGroup>> groups_;
    std::optional<boost::asio::steady_timer> timer_;
    Clock::time_point armed_ = Clock::time_point::max();
    std::uint64_t next_group_id_ = 1;
    std::size_t count_ = 0;
    bool shut_ = false;
    bool prune_ = false;
};

}  // namespace kirvo::serving
