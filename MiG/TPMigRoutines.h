// The routine table of the daemon's RPC services and of the per-user agent:
// for each routine its id, service, request arguments in wire order and reply
// shape. The client stubs, the request decoder and the reply encoder all read
// this one table, so a layout is stated once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Protocol/TPProtocolNames.h"  // the service names

enum class TPMigService : uint8_t { Spi, Synchronous, Agent };

// One in-line request argument.
enum class TPMigArg : uint8_t {
    Int32,           // 4 bytes (booleans as 0 or 1)
    Int64,           // 8 bytes
    CString,         // offset, count, bytes padded to 4
    Location,        // 140-byte record and 4 padding bytes
    OutOfLineCount,  // uint32 byte count of the request's out-of-line region
};

// What a reply carries after RetCode.
enum class TPMigReply : uint8_t {
    OneWay,     // no reply at all
    RetCode,    // nothing
    Int32,      // one int32
    OutOfLine,  // a region (complex reply) and its byte count
    Location,   // a 144-byte location record
    CString,    // a C string of at most 1024 bytes
};

struct TPMigRoutine {
    int32_t id;
    const char* name;
    TPMigService service;
    bool outOfLine;  // the request carries one out-of-line region
    uint8_t argumentCount;
    TPMigArg arguments[4];
    TPMigReply reply;
};

// Routine ids (reply id = id + 100).
enum : int32_t {
    kTPRpcSetLocationAuthorization = 1846875,
    kTPRpcGetAppsUsingLocation = 1846888,
    kTPRpcGetTechnologiesInUse = 1846889,
    kTPRpcSetPrivateMode = 1846890,
    kTPRpcGetPrivateMode = 1846891,
    kTPRpcPingDaemon = 1846892,
    kTPRpcIsLocationServicesCapable = 1846893,
    kTPRpcSetLocationServicesEnabled = 1846894,
    kTPRpcGetLocationServicesEnabled = 1846895,
    kTPRpcSetGestureServiceEnabled = 1846896,
    kTPRpcGetGestureServiceEnabled = 1846897,
    kTPRpcGetAuthorizationStatus = 1846898,
    kTPRpcGetAuthorizationStatusForService = 1846899,
    kTPRpcPerformMigration = 1846900,
    kTPRpcShutdownDaemon = 1846901,
    kTPRpcDisplayStatistics = 1846902,
    kTPRpcDumpLogs = 1846903,
    kTPRpcCopyLastLog = 1846904,
    kTPRpcCopyMonitoredRegions = 1846905,
    kTPRpcGetLocation = 1846906,
    kTPRpcSetLocationDefault = 1846907,
    kTPRpcGetLocationDefault = 1846908,
    kTPRpcSetAutopauseState = 1846909,
    kTPRpcGetStatusBarIconState = 1846910,
    kTPRpcSetStatusBarIconEnabled = 1846911,
    kTPRpcGetStatusBarIconEnabled = 1846912,
    kTPRpcSetMapMatchingRouteHint = 1846913,
    kTPRpcCopySettingsPlist = 1846914,
    kTPRpcTimeZoneAtLocation = 1846915,
    kTPRpcStartStopAdvertisingBeacon = 1846916,
    kTPAgentLaunchTPAgent = 183319404,
    kTPAgentRegister = 183319405,
    kTPAgentWaitForRegistration = 183319406,
};

// The table, and the routine of an id (null when unknown).
extern const TPMigRoutine kTPMigRoutines[];
extern const size_t kTPMigRoutineCount;
const TPMigRoutine* TPMigFindRoutine(int32_t id);
