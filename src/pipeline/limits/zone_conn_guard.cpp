/*
 * Counts a request into `limit_conn` zone keys and keeps a slot for each count taken, to give them
 * back together.
 */
#include "pipeline/limits/zone_conn_guard.hpp"

namespace kirvo::pipeline::limits {

bool ZoneConnGuard::enter(const std::shared_ptr<CounterTable>& counts, std::string_view zone, std::string_view key,
                          std::uint64_t limit) {
    std::string k = join_key(zone, key);
    slots_.reserve(slots_.size() + 1);  // nothing may fail once the count is taken
    // A refusal leaves the slots of earlier calls held.
    if (!counts->enter(k, limit)) return false;
    slots_.emplace_back(counts, std::move(k));
    return true;
}

void ZoneConnGuard::release() noexcept {
    for (CounterSlot& s : slots_) s.release();
    slots_.clear();
}

}  // namespace kirvo::pipeline::limits
