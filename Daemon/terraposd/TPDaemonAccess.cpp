/*
 * Decides whether a peer may call a routine by finding the row that covers its id and testing the
 * peer's uid and gid against that row's access class. A checked call goes through the logging
 * wrapper to the plain check, then to the table and, for administrators' rows, to the group test.
 * The configured group is the one piece of mutable state; it is process-wide and sits behind a
 * mutex, and it should be set before calls are checked. Each failed lookup ends in a refusal.
 */
#include "Daemon/terraposd/TPDaemonAccess.h"

#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "MiG/TPMigRoutines.h"
#include "MiG/TPMigSimulation.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Base/TPThreadAnnotations.h"

namespace {
using A = TPDaemonAccess;

// Both ids of a row are inclusive and the first matching row wins, so a new row must not overlap
// an earlier one. Most rows cover one id; a row with two different ids also admits every id
// between them, which matters when ids are added inside such a range.
constexpr TPDaemonAccessRule kRules[] = {
    // ".spi"
    // A decision about an application is not the application's to make: an
    // administrator sets it, for the entries of the administrator's own uid.
    {kTPRpcSetLocationAuthorization, kTPRpcSetLocationAuthorization, "SetLocationAuthorization", A::Administrator},
    {kTPRpcSetPrivateMode, kTPRpcSetPrivateMode, "SetPrivateMode", A::Administrator},
    {kTPRpcPingDaemon, kTPRpcPingDaemon, "PingDaemon", A::Anyone},
    {kTPRpcShutdownDaemon, kTPRpcShutdownDaemon, "ShutdownDaemon", A::Administrator},
    {kTPRpcDisplayStatistics, kTPRpcDisplayStatistics, "DisplayStatistics", A::Administrator},
    {kTPRpcDumpLogs, kTPRpcDumpLogs, "DumpLogs", A::Administrator},
    {kTPRpcCopyLastLog, kTPRpcCopyLastLog, "CopyLastLog", A::Administrator},
    {kTPRpcCopySettingsPlist, kTPRpcCopySettingsPlist, "CopySettingsPlist", A::Administrator},
    {kTPRpcTimeZoneAtLocation, kTPRpcTimeZoneAtLocation, "TimeZoneAtLocation", A::Anyone},
    // ".synchronous"
    {kTPRpcGetAppsUsingLocation, kTPRpcGetAppsUsingLocation, "GetAppsUsingLocation", A::OwnEntries},
    {kTPRpcGetTechnologiesInUse, kTPRpcGetTechnologiesInUse, "GetTechnologiesInUse", A::Anyone},
    {kTPRpcGetPrivateMode, kTPRpcGetPrivateMode, "GetPrivateMode", A::Anyone},
    {kTPRpcIsLocationServicesCapable, kTPRpcIsLocationServicesCapable, "IsLocationServicesCapable", A::Anyone},
    {kTPRpcSetLocationServicesEnabled, kTPRpcSetLocationServicesEnabled, "SetLocationServicesEnabled",
     A::Administrator},
    {kTPRpcGetLocationServicesEnabled, kTPRpcGetLocationServicesEnabled, "GetLocationServicesEnabled", A::Anyone},
    {kTPRpcSetGestureServiceEnabled, kTPRpcSetGestureServiceEnabled, "SetGestureServiceEnabled", A::Administrator},
    {kTPRpcGetGestureServiceEnabled, kTPRpcGetGestureServiceEnabled, "GetGestureServiceEnabled", A::Anyone},
    {kTPRpcGetAuthorizationStatus, kTPRpcGetAuthorizationStatusForService, "GetAuthorizationStatus(ForService)",
     A::OwnEntries},
    {kTPRpcPerformMigration, kTPRpcPerformMigration, "PerformMigration", A::Administrator},
    {kTPRpcCopyMonitoredRegions, kTPRpcCopyMonitoredRegions, "CopyMonitoredRegions", A::OwnEntries},
    {kTPRpcGetLocation, kTPRpcGetLocation, "GetLocation", A::OwnEntries},
    {kTPRpcSetLocationDefault, kTPRpcSetLocationDefault, "SetLocationDefault", A::Administrator},
    {kTPRpcGetLocationDefault, kTPRpcGetLocationDefault, "GetLocationDefault", A::Anyone},
    {kTPRpcSetAutopauseState, kTPRpcSetAutopauseState, "SetAutopauseState", A::Administrator},
    {kTPRpcGetStatusBarIconState, kTPRpcGetStatusBarIconState, "GetStatusBarIconState", A::Anyone},
    {kTPRpcSetStatusBarIconEnabled, kTPRpcSetStatusBarIconEnabled, "SetStatusBarIconEnabled", A::Administrator},
    {kTPRpcGetStatusBarIconEnabled, kTPRpcGetStatusBarIconEnabled, "GetStatusBarIconEnabled", A::Anyone},
    {kTPRpcSetMapMatchingRouteHint, kTPRpcSetMapMatchingRouteHint, "SetMapMatchingRouteHint", A::Administrator},
    {kTPRpcStartStopAdvertisingBeacon, kTPRpcStartStopAdvertisingBeacon, "StartStopAdvertisingBeacon",
     A::Administrator},
    // The per-user agent: it records a registration for the calling process.
    {kTPAgentLaunchTPAgent, kTPAgentWaitForRegistration, "agent routines", A::OwnEntries},
    // The simulation service replaces every user's location.
    {kTPSimFirstRoutine, kTPSimLastRoutine, "simulation messages", A::Administrator},
};

// Guards the flag and the gid as a pair: the gid means something only while the flag is true,
// since 0 is also a real group.
TPStdMutex gGroupMutex;
bool gHaveGroup TP_GUARDED_BY(gGroupMutex) = false;
gid_t gGroup TP_GUARDED_BY(gGroupMutex) = 0;

// Goes from uid to user name to group list, because getgrouplist works by name. A failed or empty
// lookup counts as not being a member. The strings in pw point into buffer, which must therefore
// outlive them.
bool inGroupDatabase(uid_t uid, gid_t group) {
    std::vector<char> buffer(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // With too little room the call returns -1 and stores the needed size in count. For a user in
    // 70 groups the first call fails with count at 70, the vector grows to 70 and the second call
    // fills it. A second failure means no membership.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    // Bounded by count, not by the vector's size, as the unused slots hold gid 0 and would match
    // that group.
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == group) return true;
    return false;
}
}  // namespace

const TPDaemonAccessRule* TPDaemonAccessRules(size_t* count) {
    if (count) *count = sizeof kRules / sizeof kRules[0];
    return kRules;
}

const TPDaemonAccessRule* TPDaemonFindAccessRule(int32_t id) {
    // For a row covering ids 10 to 12, id 12 matches and 13 moves on to the next row. The pointer
    // returned is into static storage and stays valid.
    for (const auto& rule : kRules)
        if (id >= rule.firstId && id <= rule.lastId) return &rule;
    return nullptr;
}

const char* TPDaemonAccessName(TPDaemonAccess access) {
    switch (access) {
        case A::Anyone: return "anyone";
        case A::OwnEntries: return "own entries";
        case A::Administrator: return "administrator";
    }
    // Reached only by a value outside the enumerators, which gets the strictest label.
    return "administrator";
}

bool TPDaemonSetAdministratorsGroup(const std::string& name) {
    TPLockGuard lock(gGroupMutex);
    // Cleared before the lookup, so an unknown name also drops a group set earlier instead of
    // leaving it in force.
    gHaveGroup = false;
    if (name.empty()) return true;
    std::vector<char> buffer(16384);
    group gr;
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Administrators' group %s does not exist; only root and the daemon's "
                                            "user administer\n",
                     name.c_str());
        return false;
    }
    gHaveGroup = true;
    gGroup = gr.gr_gid;
    return true;
}

bool TPDaemonAdministratorsGroup(gid_t& out) {
    TPLockGuard lock(gGroupMutex);
    // The caller's variable is left untouched when no group is configured.
    if (gHaveGroup) out = gGroup;
    return gHaveGroup;
}

bool TPDaemonIsAdministrator(uid_t uid, gid_t gid) {
    if (uid == 0 || uid == geteuid()) return true;
    // Must come before the group test: a peer with uid -1 would otherwise be let in on a matching
    // gid alone.
    if (uid == static_cast<uid_t>(-1)) return false;
    gid_t group;
    {
        TPLockGuard lock(gGroupMutex);
        if (!gHaveGroup) return false;
        // Copied so that the lock is released before the database lookup, which can be slow and
        // would hold up other checks.
        group = gGroup;
    }
    return gid == group || inGroupDatabase(uid, group);
}

bool TPDaemonMayCall(int32_t id, const TPPortPeer& peer) {
    const TPDaemonAccessRule* rule = TPDaemonFindAccessRule(id);
    if (!rule) return false;
    switch (rule->access) {
        case A::Anyone:
        // Both classes pass alike here; keeping a caller to its own entries is left to the
        // routine's body.
        case A::OwnEntries: return peer.uid != static_cast<uid_t>(-1);
        case A::Administrator: return TPDaemonIsAdministrator(peer.uid, peer.gid);
    }
    return false;
}

bool TPDaemonCheckAccess(int32_t id, const char* name, const TPPortPeer& peer) {
    if (TPDaemonMayCall(id, peer)) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Refused %s from pid %d uid %u: not permitted\n", name ? name : "routine",
                 static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
    return false;
}
