// Who may call what: the daemon's one access table. Every RPC routine of the
// ".spi", ".synchronous" and agent services and every message of the
// simulation service has a row; a routine without one is refused. The
// services check the row at their single entry point (the body wrapper of
// TPDaemonRpcServices, the simulation service's handler) before any body runs.
//
//   Anyone         any local user; the answer is the same for everyone
//   OwnEntries     any local user, acting only on the entries of its own uid:
//                  the body reads and writes (caller's uid, identity) only
//   Administrator  root, the daemon's own user, or a member of the configured
//                  administrators' group (TPDaemonConfig's AdministratorsGroup):
//                  system-wide switches and defaults, the simulation, the
//                  daemon's own control
//
// The registration service's messages are all OwnEntries: a session acts
// only for its own identity (TPDaemonSession.h), so none is refused there.
//
// Refusals log "Refused <routine> from pid <p> uid <u>: not permitted" and
// answer kTPDaemonRpcNotPermitted (one-way messages: nothing).
//
// Thread rule: the table is constant; setAdministratorsGroup() once before
// the services start; the checks from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "System/Port/TPPort.h"

enum class TPDaemonAccess { Anyone, OwnEntries, Administrator };

struct TPDaemonAccessRule {
    int32_t firstId, lastId;  // the routine ids (or message ids) the row covers
    const char* what;
    TPDaemonAccess access;
};

// The table, in routine order.
const TPDaemonAccessRule* TPDaemonAccessRules(size_t* count);
// The row of a routine or message id; null when none.
const TPDaemonAccessRule* TPDaemonFindAccessRule(int32_t id);
const char* TPDaemonAccessName(TPDaemonAccess access);

// The configured administrators' group (empty: none). False when the group
// does not exist (no one is then let in through a group).
bool TPDaemonSetAdministratorsGroup(const std::string& name);
// The group's gid; false when none is configured.
bool TPDaemonAdministratorsGroup(gid_t& out);
// Root, the daemon's effective uid, or a member of the group (its primary
// gid, or listed in the group database for the uid's user).
bool TPDaemonIsAdministrator(uid_t uid, gid_t gid);

// Whether `peer` may call the routine `id` (false for an id without a row).
bool TPDaemonMayCall(int32_t id, const TPPortPeer& peer);
// The same with the refusal logged.
bool TPDaemonCheckAccess(int32_t id, const char* name, const TPPortPeer& peer);
