/*
 * Holds the constant table that describes the layout of each RPC routine, and finds a row by
 * request id. A row gives the argument kinds in wire order and the reply shape, so a change to a
 * row changes the message format for both the sender and the receiver. The table is read-only and
 * the lookup keeps no state. Including the header matters here: its extern declarations give the
 * const table and count external linkage, which they would otherwise lack.
 */
#include "MiG/TPMigRoutines.h"

namespace {
using A = TPMigArg;
using R = TPMigReply;
// These short names sit in the unnamed namespace, so they cannot clash with other files. The
// lookup ignores a row's service, so ids must be unique across all three services.
constexpr TPMigService S = TPMigService::Spi;
constexpr TPMigService Y = TPMigService::Synchronous;
constexpr TPMigService G = TPMigService::Agent;
}  // namespace

// Only the routines the library calls (and the settings copy, whose layout is
// fully known); the daemon's other ids have no callers and are answered with
// "bad id".
const TPMigRoutine kTPMigRoutines[] = {
    {kTPRpcSetLocationAuthorization, "RpcSetLocationAuthorization", S, false, 3, {A::CString, A::CString, A::Int32}, R::RetCode},
    {kTPRpcGetAppsUsingLocation, "RpcGetAppsUsingLocation", Y, false, 0, {}, R::OutOfLine},
    {kTPRpcGetTechnologiesInUse, "RpcGetTechnologiesInUse", Y, false, 0, {}, R::OutOfLine},
    {kTPRpcSetPrivateMode, "RpcSetPrivateMode", S, false, 1, {A::Int32}, R::OneWay},
    {kTPRpcGetPrivateMode, "RpcGetPrivateMode", Y, false, 0, {}, R::Int32},
    {kTPRpcPingDaemon, "RpcPingDaemon", S, false, 0, {}, R::RetCode},
    {kTPRpcIsLocationServicesCapable, "RpcIsLocationServicesCapable", Y, false, 0, {}, R::Int32},
    {kTPRpcSetLocationServicesEnabled, "RpcSetLocationServicesEnabled", Y, false, 1, {A::Int32}, R::RetCode},
    {kTPRpcGetLocationServicesEnabled, "RpcGetLocationServicesEnabled", Y, false, 0, {}, R::Int32},
    {kTPRpcSetGestureServiceEnabled, "RpcSetGestureServiceEnabled", Y, false, 1, {A::Int32}, R::RetCode},
    {kTPRpcGetGestureServiceEnabled, "RpcGetGestureServiceEnabled", Y, false, 0, {}, R::Int32},
    {kTPRpcGetAuthorizationStatus, "RpcGetAuthorizationStatus", Y, false, 2, {A::CString, A::CString}, R::Int32},
    {kTPRpcGetAuthorizationStatusForService, "RpcGetAuthorizationStatusForService", Y, false, 3,
     {A::CString, A::CString, A::Int64}, R::Int32},
    {kTPRpcPerformMigration, "RpcPerformMigration", Y, false, 0, {}, R::RetCode},
    {kTPRpcShutdownDaemon, "RpcShutdownDaemon", S, false, 0, {}, R::OneWay},
    {kTPRpcDisplayStatistics, "RpcDisplayStatistics", S, false, 0, {}, R::OneWay},
    {kTPRpcDumpLogs, "RpcDumpLogs", S, false, 1, {A::CString}, R::OneWay},
    {kTPRpcCopyLastLog, "RpcCopyLastLog", S, false, 0, {}, R::OneWay},
    {kTPRpcCopyMonitoredRegions, "RpcCopyMonitoredRegions", Y, false, 2, {A::CString, A::CString}, R::OutOfLine},
    {kTPRpcGetLocation, "RpcGetLocation", Y, false, 4, {A::CString, A::CString, A::Int32, A::Int32}, R::Location},
    {kTPRpcSetLocationDefault, "RpcSetLocationDefault", Y, true, 2, {A::CString, A::OutOfLineCount}, R::RetCode},
    {kTPRpcGetLocationDefault, "RpcGetLocationDefault", Y, false, 1, {A::CString}, R::OutOfLine},
    {kTPRpcSetAutopauseState, "RpcSetAutopauseState", Y, true, 1, {A::OutOfLineCount}, R::RetCode},
    {kTPRpcGetStatusBarIconState, "RpcGetStatusBarIconState", Y, false, 0, {}, R::Int32},
    {kTPRpcSetStatusBarIconEnabled, "RpcSetStatusBarIconEnabled", Y, false, 2, {A::Int32, A::Int32}, R::RetCode},
    {kTPRpcGetStatusBarIconEnabled, "RpcGetStatusBarIconEnabled", Y, false, 1, {A::Int32}, R::Int32},
    {kTPRpcSetMapMatchingRouteHint, "RpcSetMapMatchingRouteHint", Y, true, 1, {A::OutOfLineCount}, R::RetCode},
    {kTPRpcCopySettingsPlist, "RpcCopySettingsPlist", S, false, 0, {}, R::OutOfLine},
    {kTPRpcTimeZoneAtLocation, "RpcTimeZoneAtLocation", S, false, 1, {A::Location}, R::CString},
    {kTPRpcStartStopAdvertisingBeacon, "RpcStartStopAdvertisingBeacon", Y, true, 2, {A::OutOfLineCount, A::Int32},
     R::Int32},
    {kTPAgentLaunchTPAgent, "proxy_LaunchTPAgent", G, false, 3, {A::CString, A::Int32, A::CString}, R::OneWay},
    {kTPAgentRegister, "proxy_Register", G, false, 1, {A::CString}, R::RetCode},
    {kTPAgentWaitForRegistration, "proxy_WaitForRegistration", G, false, 0, {}, R::RetCode},
};
// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere. A new row is counted automatically.
const size_t kTPMigRoutineCount = sizeof kTPMigRoutines / sizeof kTPMigRoutines[0];

// Takes a request id, not a reply id: 1846892 finds RpcPingDaemon, while its reply id 1846992
// gives null. The result points into the static table, so it stays valid for the life of the
// program and must not be freed.
const TPMigRoutine* TPMigFindRoutine(int32_t id) {
    // The ids have gaps (1846875 is followed by 1846888, and the agent's start at 183319404), so
    // an id cannot serve as an index. The first match wins, so a second row with the same id would
    // never be reached.
    for (size_t i = 0; i < kTPMigRoutineCount; ++i)
        if (kTPMigRoutines[i].id == id) return &kTPMigRoutines[i];
    // Ids inside a gap, such as 1846880, also end here, so callers must test for null before
    // reading the row.
    return nullptr;
}
