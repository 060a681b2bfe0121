/*
 * Turns typed function calls into RPC requests and copies typed results back. Each stub lists its
 * arguments as TPMigValue entries and passes them through call, callInt32 or callData to
 * TPMigCall, which finds the routine, encodes, sends and checks the reply. Nothing is kept between
 * calls: arguments and outputs live in locals of the one call, and a stub writes its caller's
 * output after the whole exchange has returned 0.
 */
#include "MiG/TPMigStubs.h"

namespace {

using V = TPMigValue;

// Packs the values and optional out-of-line bytes for TPMigCall. The values carry no names, so
// their order must be the one the routine expects. With outputs left null a reply is still
// checked, but what it carries is dropped.
int call(const TPPortRef& port, int32_t id, std::vector<TPMigValue> values, TPMigReplyOutputs* outputs = nullptr,
         const std::vector<uint8_t>* outOfLine = nullptr) {
    TPMigArguments arguments;
    arguments.values = std::move(values);
    if (outOfLine) arguments.outOfLine = *outOfLine;
    return TPMigCall(port, id, arguments, outputs);
}

// For routines whose reply carries an int32. On a one-way routine rc 0 would mean only that the
// request was sent, and *out would receive the default of o.value.
int callInt32(const TPPortRef& port, int32_t id, std::vector<TPMigValue> values, int32_t* out,
              const std::vector<uint8_t>* outOfLine = nullptr) {
    TPMigReplyOutputs o;
    int rc = call(port, id, std::move(values), &o, outOfLine);
    if (rc == 0 && out) *out = o.value;
    return rc;
}

// o is local, so its bytes can be moved to the caller. A null out still performs the call and
// discards the data.
int callData(const TPPortRef& port, int32_t id, std::vector<TPMigValue> values, std::vector<uint8_t>* out) {
    TPMigReplyOutputs o;
    int rc = call(port, id, std::move(values), &o);
    if (rc == 0 && out) *out = std::move(o.data);
    return rc;
}

}  // namespace

int TPMigCall(const TPPortRef& port, int32_t id, const TPMigArguments& arguments, TPMigReplyOutputs* outputs) {
    const TPMigRoutine* routine = TPMigFindRoutine(id);
    if (!routine) return kTPMigBadId;
    // The id is checked before the port and the port before the encoding. An unknown id gives
    // kTPMigBadId even on a null port, and a null port is reported ahead of argument errors.
    if (!port) return kTPPortSendInvalidDest;
    TPPortMessage request;
    int rc = TPMigEncodeRequest(*routine, arguments, request);
    if (rc != 0) return rc;
    // One-way routines end here with the send result, and outputs is left untouched. Success does
    // not show that the daemon ran the routine.
    if (routine->reply == TPMigReply::OneWay) return port->send(std::move(request));
    TPPortMessage reply;
    rc = port->sendReceive(std::move(request), reply, kTPMigReplyBufferSize);
    if (rc != kTPPortSuccess) return rc;
    // The reply is decoded into a local first, so one that fails the check or brings a non-zero
    // result leaves the caller's outputs as they were.
    TPMigReplyOutputs scratch;
    rc = TPMigCheckReply(routine->reply, id, reply, scratch);
    if (rc == 0 && outputs) *outputs = std::move(scratch);
    return rc;
}

int RpcSetLocationAuthorization(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                                int32_t authorization) {
    return call(port, kTPRpcSetLocationAuthorization,
                {V::cString(bundleIdentifier), V::cString(bundlePath), V::int32(authorization)});
}
int RpcGetAppsUsingLocation(const TPPortRef& port, std::vector<uint8_t>* plist) {
    return callData(port, kTPRpcGetAppsUsingLocation, {}, plist);
}
int RpcGetTechnologiesInUse(const TPPortRef& port, std::vector<uint8_t>* plist) {
    return callData(port, kTPRpcGetTechnologiesInUse, {}, plist);
}
int RpcSetPrivateMode(const TPPortRef& port, int32_t mode) {
    return call(port, kTPRpcSetPrivateMode, {V::int32(mode)});
}
int RpcGetPrivateMode(const TPPortRef& port, int32_t* mode) {
    return callInt32(port, kTPRpcGetPrivateMode, {}, mode);
}
int RpcPingDaemon(const TPPortRef& port) { return call(port, kTPRpcPingDaemon, {}); }
int RpcIsLocationServicesCapable(const TPPortRef& port, int32_t* capable) {
    return callInt32(port, kTPRpcIsLocationServicesCapable, {}, capable);
}
// The flag travels as int32 1 or 0, and the matching getter hands back the raw int32 rather than a
// bool.
int RpcSetLocationServicesEnabled(const TPPortRef& port, bool enabled) {
    return call(port, kTPRpcSetLocationServicesEnabled, {V::int32(enabled ? 1 : 0)});
}
int RpcGetLocationServicesEnabled(const TPPortRef& port, int32_t* enabled) {
    return callInt32(port, kTPRpcGetLocationServicesEnabled, {}, enabled);
}
int RpcSetGestureServiceEnabled(const TPPortRef& port, bool enabled) {
    return call(port, kTPRpcSetGestureServiceEnabled, {V::int32(enabled ? 1 : 0)});
}
int RpcGetGestureServiceEnabled(const TPPortRef& port, int32_t* enabled) {
    return callInt32(port, kTPRpcGetGestureServiceEnabled, {}, enabled);
}
int RpcGetAuthorizationStatus(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                              int32_t* status) {
    return callInt32(port, kTPRpcGetAuthorizationStatus, {V::cString(bundleIdentifier), V::cString(bundlePath)},
                     status);
}
// The mask is sent as a signed value with the same bits: a mask with only bit 63 set travels as
// -9223372036854775808, and a cast back to uint64_t restores it.
int RpcGetAuthorizationStatusForService(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                                        uint64_t serviceMask, int32_t* status) {
    return callInt32(port, kTPRpcGetAuthorizationStatusForService,
                     {V::cString(bundleIdentifier), V::cString(bundlePath),
                      V::int64(static_cast<int64_t>(serviceMask))},
                     status);
}
int RpcPerformMigration(const TPPortRef& port) { return call(port, kTPRpcPerformMigration, {}); }
int RpcShutdownDaemon(const TPPortRef& port) { return call(port, kTPRpcShutdownDaemon, {}); }
int RpcDisplayStatistics(const TPPortRef& port) { return call(port, kTPRpcDisplayStatistics, {}); }
int RpcDumpLogs(const TPPortRef& port, const char* message) {
    return call(port, kTPRpcDumpLogs, {V::cString(message)});
}
int RpcCopyLastLog(const TPPortRef& port) { return call(port, kTPRpcCopyLastLog, {}); }
int RpcCopyMonitoredRegions(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                            std::vector<uint8_t>* plist) {
    return callData(port, kTPRpcCopyMonitoredRegions, {V::cString(bundleIdentifier), V::cString(bundlePath)}, plist);
}
// Goes through call directly because the result is a location record, which neither callInt32 nor
// callData extracts.
int RpcGetLocation(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                   bool dynamicAccuracyReduction, int32_t reserved, TPMigLocationRecord* location) {
    TPMigReplyOutputs o;
    int rc = call(port, kTPRpcGetLocation,
                  {V::cString(bundleIdentifier), V::cString(bundlePath), V::int32(dynamicAccuracyReduction ? 1 : 0),
                   V::int32(reserved)},
                  &o);
    if (rc == 0 && location) *location = o.location;
    return rc;
}
// The values are listed with key first, although the parameters put value first. The bytes of
// value go separately, through the pointer in the last argument.
int RpcSetLocationDefault(const TPPortRef& port, const std::vector<uint8_t>& value, const char* key) {
    return call(port, kTPRpcSetLocationDefault, {V::cString(key), V::outOfLineCount()}, nullptr, &value);
}
int RpcGetLocationDefault(const TPPortRef& port, const char* key, std::vector<uint8_t>* plist) {
    return callData(port, kTPRpcGetLocationDefault, {V::cString(key)}, plist);
}
int RpcSetAutopauseState(const TPPortRef& port, const std::vector<uint8_t>& plist) {
    return call(port, kTPRpcSetAutopauseState, {V::outOfLineCount()}, nullptr, &plist);
}
int RpcGetStatusBarIconState(const TPPortRef& port, int32_t* state) {
    return callInt32(port, kTPRpcGetStatusBarIconState, {}, state);
}
int RpcSetStatusBarIconEnabled(const TPPortRef& port, int32_t entityClass, bool enabled) {
    return call(port, kTPRpcSetStatusBarIconEnabled, {V::int32(entityClass), V::int32(enabled ? 1 : 0)});
}
int RpcGetStatusBarIconEnabled(const TPPortRef& port, int32_t entityClass, int32_t* enabled) {
    return callInt32(port, kTPRpcGetStatusBarIconEnabled, {V::int32(entityClass)}, enabled);
}
int RpcSetMapMatchingRouteHint(const TPPortRef& port, const std::vector<uint8_t>& segments) {
    return call(port, kTPRpcSetMapMatchingRouteHint, {V::outOfLineCount()}, nullptr, &segments);
}
int RpcTimeZoneAtLocation(const TPPortRef& port, const TPMigLocationRecord& location, std::string* timeZoneName) {
    TPMigReplyOutputs o;
    int rc = call(port, kTPRpcTimeZoneAtLocation, {V::record(location)}, &o);
    if (rc == 0 && timeZoneName) *timeZoneName = std::move(o.string);
    return rc;
}
// The one stub that sends out-of-line bytes and also reads an int32 back, which is why callInt32
// takes outOfLine.
int RpcStartStopAdvertisingBeacon(const TPPortRef& port, const std::vector<uint8_t>& regionArchive, int32_t power,
                                  int32_t* result) {
    return callInt32(port, kTPRpcStartStopAdvertisingBeacon, {V::outOfLineCount(), V::int32(power)}, result,
                     &regionArchive);
}

// The agent stubs need the agent's right, not a daemon one. TPLookUpAgentPort looks it up anew
// each time, so a caller making several calls should keep it.
int proxy_LaunchTPAgent(const TPPortRef& port, const char* clientUUID, int32_t agentMessage,
                        const char* applicationPath) {
    return call(port, kTPAgentLaunchTPAgent,
                {V::cString(clientUUID), V::int32(agentMessage), V::cString(applicationPath)});
}
int proxy_Register(const TPPortRef& port, const char* clientUUID) {
    return call(port, kTPAgentRegister, {V::cString(clientUUID)});
}
int proxy_WaitForRegistration(const TPPortRef& port) { return call(port, kTPAgentWaitForRegistration, {}); }
