/*
 * Works out from the loaded sites which sockets a configuration binds as plain or TLS, and refuses
 * a new set that flips a socket already in the running one.
 */
#include "lifecycle/listener_kinds.hpp"

#include <fmt/format.h>

#include "config/site_loader.hpp"
#include "lifecycle/listener_planning.hpp"
#include "lifecycle/site_merge.hpp"
#include "router/router.hpp"

namespace kirvo::lifecycle {

core::Result<ListenerKinds> planned_listener_kinds(config::MainConfig main_config) {
    KIRVO_TRY(auto loaded, config::load_site_configs(false));
    (void)merge_site_definitions(main_config, loaded);
    KIRVO_TRY(auto router, router::Router::from_site_configs(loaded.sites, main_config.upstream));
    ListenerKinds kinds;
    // The first plan on a socket decides its kind; try_emplace ignores a later plan with the same
    // identity.
    for (const serving::ListenerPlan& plan : collect_listeners(*router.sites, main_config))
        kinds.try_emplace(listener_socket_identity(plan.address), ListenerKind{plan.address, plan.tls});
    return kinds;
}

core::Status check_listener_kinds_kept(const ListenerKinds& running, const ListenerKinds& next) {
    for (const auto& [socket, kind] : next) {
        // A socket missing from the running set is new and may have either kind.
        const auto it = running.find(socket);
        if (it != running.end() && it->second.tls != kind.tls)
            return core::KirvoError::config(fmt::format(
                "listener {} cannot change between plain and TLS on reload; restart kirvo to change it",
                kind.address));
    }
    return {};
}

}  // namespace kirvo::lifecycle
