#pragma once
// Caps on a site's requests in flight, per site and per site and client address, and the
// per-request release step that gives both slots back exactly once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/limits/counter_table.hpp"

namespace kirvo::pipeline::limits {

class ConnectionLimiter {
public:
    bool enter(std::string_view site, std::uint64_t max) const { return counts->enter(site, max); }
    void leave(std::string_view site) const { counts->leave(site); }

    std::shared_ptr<CounterTable> counts = std::make_shared<CounterTable>();
};

class ClientConnectionLimiter {
public:
    // "{site}:{client}"
    static std::string key(std::string_view site, std::string_view client);

    bool enter(std::string_view site, std::string_view client, std::uint64_t max) const {
        return counts->enter(key(site, client), max);
    }
    // `client` is the empty text when the address is unknown.
    void leave(std::string_view site, std::string_view client) const { counts->leave(key(site, client)); }

    std::shared_ptr<CounterTable> counts = std::make_shared<CounterTable>();
};

// The site and client slots of one request. The pipeline records each slot right after its
// `enter` succeeded; `release()` (the release step) gives back what is held and may be called
// on every answer path; destruction runs it for paths that never did, such as a request
// abandoned when its client went away.
class ConnectionSlots {
public:
    void hold_site(const ConnectionLimiter& limiter, std::string site) {
        site_ = CounterSlot(limiter.counts, std::move(site));
    }
    void hold_client(const ClientConnectionLimiter& limiter, std::string_view site, std::string_view client) {
        client_ = CounterSlot(limiter.counts, ClientConnectionLimiter::key(site, client));
    }
    bool site_held() const noexcept { return site_.held(); }
    bool client_held() const noexcept { return client_.held(); }

    void release() noexcept {
        site_.release();
        client_.release();
    }

private:
    CounterSlot site_;
    CounterSlot client_;
};

}  // namespace kirvo::pipeline::limits
