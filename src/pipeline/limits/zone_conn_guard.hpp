#pragma once
// The `limit_conn` zone slots of one request: one count per (zone, key) taken, all given back
// when the guard goes (the request ended, answered or was abandoned), in the order taken.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/limits/counter_table.hpp"

namespace kirvo::pipeline::limits {

class ZoneConnGuard {
public:
    // Takes a slot of "{zone}:{key}" when fewer than `limit` are held; a refusal leaves no entry.
    // The same zone key may be taken more than once by one request.
    bool enter(const std::shared_ptr<CounterTable>& counts, std::string_view zone, std::string_view key,
               std::uint64_t limit);

    // Gives every slot back, first taken first; later calls do nothing.
    void release() noexcept;

    ZoneConnGuard() = default;
    ZoneConnGuard(ZoneConnGuard&&) = default;
    ZoneConnGuard& operator=(ZoneConnGuard&&) = default;
    ~ZoneConnGuard() { release(); }

private:
    std::vector<CounterSlot> slots_;
};

}  // namespace kirvo::pipeline::limits
