#pragma once
// Whether each address a configuration listens on is plain or TLS, so that a reload cannot turn
// one around: old and new workers share every listening port for the drain time, and the
// kernel would hand a plain client to a TLS socket (or the reverse) at random.

#include <map>
#include <string>

#include "config/main_config.hpp"
#include "core/error.hpp"

namespace kirvo::lifecycle {

struct ListenerKind {
    std::string address;  // as planned
    bool tls = false;
};

// Keyed by the socket an address binds (equal addresses written differently are one key).
using ListenerKinds = std::map<std::string, ListenerKind>;

// The kinds of a configuration's listeners, from its files read as a worker reads them. Errors:
// those of loading the sites and building the routing table.
core::Result<ListenerKinds> planned_listener_kinds(config::MainConfig main_config);

// ConfigError "listener {address} cannot change between plain and TLS on reload; restart kirvo
// to change it" for the first address that `next` plans with the other kind than `running`.
core::Status check_listener_kinds_kept(const ListenerKinds& running, const ListenerKinds& next);

}  // namespace kirvo::lifecycle
