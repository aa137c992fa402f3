#pragma once
// Graceful load shedding: a cap on a site's requests in flight, taken before any other policy.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/limits/counter_table.hpp"

namespace kirvo::pipeline::limits {

class LoadShedder {
public:
    // True when the site's count was below `max` and has been raised.
    bool enter(std::string_view site, std::uint64_t max) const { return counts->enter(site, max); }
    void leave(std::string_view site) const { counts->leave(site); }

    std::shared_ptr<CounterTable> counts = std::make_shared<CounterTable>();
};

// The request's shedding slot: empty, or armed with the table and the site after a successful
// `LoadShedder::enter`; an armed guard gives the slot back once, when released or destroyed.
class OptionalShedGuard {
public:
    // Holds the slot just taken; a slot held before is given back first.
    void arm(const LoadShedder& shedder, std::string site) { slot_ = CounterSlot(shedder.counts, std::move(site)); }
    bool armed() const noexcept { return slot_.held(); }
    void release() noexcept { slot_.release(); }

private:
    CounterSlot slot_;
};

}  // namespace kirvo::pipeline::limits
