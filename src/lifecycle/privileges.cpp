/*
 * Turns the configured user and group into numeric ids and moves the process to them for good.
 * Both ids are resolved before anything changes, then the supplementary groups, group ids and user
 * ids are switched in that order, and no_new_privs closes the sequence. A worker's drop wraps this
 * with a check that no user id is still root and with care for its parent-death signal.
 */
#include "lifecycle/privileges.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "lifecycle/master_link.hpp"
#include "logging/log.hpp"

namespace kirvo::lifecycle {

namespace {

// Calls `lookup` (a getpwnam_r or getgrnam_r) with a buffer that grows until the entry fits.
template <class Entry, class Lookup>
bool lookup_entry(const std::string& name, Entry& entry, Lookup lookup) {
    // The strings of `entry` point into this buffer and dangle once the function returns, so
    // callers may read only the numeric id.
    std::vector<char> buf(1024);
    for (;;) {
        Entry* found = nullptr;
        const int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
        // The size doubles from 1024 up to 1 MiB, so an entry that still does not fit after ten
        // doublings counts as not found.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A missing name gives rc 0 with a null `found`; a failed lookup gives another rc. Both
        // come back as false.
        return rc == 0 && found != nullptr;
    }
}

}  // namespace

core::Result<uid_t> resolve_user_id(const std::string& user) {
    // A number wins over a name and is not looked up: "33" gives 33 even when the user database
    // has no such id.
    if (const auto id = core::parse_plain_u32(user)) return static_cast<uid_t>(*id);
    // The lookup takes a C string, which would end at the NUL and match a shorter name than the
    // one configured.
    if (user.find('\0') != std::string::npos) return core::KirvoError::config("invalid run_as_user string");
    passwd entry{};
    if (!lookup_entry(user, entry, ::getpwnam_r))
        return core::KirvoError::config(fmt::format("run_as_user {} not found", user));
    return entry.pw_uid;
}

core::Result<gid_t> resolve_group_id(const std::string& group) {
    if (const auto id = core::parse_plain_u32(group)) return static_cast<gid_t>(*id);
    if (group.find('\0') != std::string::npos) return core::KirvoError::config("invalid run_as_group string");
    // `struct` is needed because the parameter `group` hides the type of the same name.
    struct group entry {};
    if (!lookup_entry(group, entry, ::getgrnam_r))
        return core::KirvoError::config(fmt::format("run_as_group {} not found", group));
    return entry.gr_gid;
}

core::Status drop_privileges_to(const std::string& user, const std::string& group) {
    KIRVO_TRY(const uid_t uid, resolve_user_id(user));
    KIRVO_TRY(const gid_t gid, resolve_group_id(group));
    const uid_t euid = ::geteuid();
    const gid_t egid = ::getegid();

    if (uid == 0 && gid == 0) {
        logging::info("kirvo", "running as root per configuration; privilege drop skipped");
        return {};
    }
    // Only effective ids are compared here; a real or saved root id is left for
    // `refuse_root_identity` to catch.
    if (gid == egid && uid == euid) {
        logging::info("kirvo", "already running as configured user/group", {{"user", user}, {"group", group}});
        return {};
    }
    if (euid != 0)
        return core::KirvoError::config(fmt::format("cannot drop privileges from uid {} to {} without root", euid, uid));

    // Groups first: once the user id is gone, the group ids can no longer be changed.
    if (::initgroups(user.c_str(), gid) != 0)
        return core::KirvoError::config("failed to initialize supplementary groups");
    if (::setresgid(gid, gid, gid) != 0) return core::KirvoError::config("failed to drop group privileges");
    // Setting all three ids matters, since a saved root id would let the process switch back.
    // Nothing is undone on failure: an error here leaves the groups already changed.
    if (::setresuid(uid, uid, uid) != 0) return core::KirvoError::config("failed to drop user privileges");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return core::KirvoError::config("failed to set no_new_privs");

    logging::info("kirvo", "dropped privileges", {{"user", user}, {"group", group}});
    return {};
}

core::Status refuse_root_identity() {
    uid_t real = 0, effective = 0, saved = 0;
    // If the ids cannot be read, the process is refused as well.
    if (::getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0)
        return core::KirvoError::config("worker must not run as root after privilege drop");
    return {};
}

core::Status drop_worker_privileges(const std::string& user, const std::string& group) {
    // A worker started by the master dies with it; changing ids clears that, so it is set again.
    int parent_death_signal = 0;
    ::prctl(PR_GET_PDEATHSIG, &parent_death_signal, 0, 0, 0);
    KIRVO_TRY_VOID(drop_privileges_to(user, group));
    KIRVO_TRY_VOID(refuse_root_identity());
    // The signal was read before the drop because afterwards it would read as 0. Zero means the
    // worker had none, and then nothing is armed.
    if (parent_death_signal != 0) KIRVO_TRY_VOID(rearm_parent_death_signal());
    return {};
}

}  // namespace kirvo::lifecycle
