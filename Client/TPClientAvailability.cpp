// What the device and the system support, and the entry points kept for
// callers of earlier versions: some forward to the system functions after a
// deprecation message, the rest do nothing and report failure.
//
// Thread rule: any thread. The queries that ask the daemon block the caller
// for one RPC.
#include "Client/TPClient.h"
#include "MiG/TPSystemFunctions.h"
#include "Shared/Logging/TPLogSite.h"
#include "Shared/Platform/TPPlatformInfo.h"

namespace {
// Answers capability questions from two sources: the provider bits and flags held by the
// TPPlatformInfo singleton, and system calls that may fail when the daemon cannot be reached.
// Region monitoring combines both. The legacy functions either pass on to a system call or end in
// a logged refusal. No function here reads through its client argument, so null is accepted
// throughout.
const char kDeprecated[] = "TPClient is deprecated. Will be obsolete soon.\n";
const char kNoop[] = "function deprecated - noop\n";

// True when at least one bit of the mask is set, so a mask of several bits would not require them
// all.
bool capable(uint32_t bit) { return (TPPlatformInfo::instance().getProviders() & bit) != 0; }

// Returns false so that an entry point can return this call directly; output arguments are left as
// the caller set them.
bool noop() {
    TP_LOG_ERROR(kTPLogCategoryGeneric, kNoop);
    return false;
}
}  // namespace

extern "C" {

bool TPClientIsLocationServicesAvailable(TPClientRef) { return true; }

bool TPClientIsLocationServicesEnabled(TPClientRef) {
    bool enabled = false;
    // A failed query and a switched-off service both give false; only the warning tells them
    // apart.
    if (!TPInternalGetLocationServicesEnabled(&enabled)) {
        TP_LOG_WARNING(kTPLogCategoryGeneric,
                       "TPInternalGetLocationServicesEnabled failed; falling back to client-side implementation\n");
        return false;
    }
    return enabled;
}

bool TPClientIsHeadingAvailable(TPClientRef) { return capable(kTPPlatformProviderHeading); }
bool TPClientIsSignificantLocationChangeMonitoringAvailable(void) {
    return capable(kTPPlatformProviderSignificantLocationChange);
}
bool TPClientIsRangingAvailable(void) { return capable(kTPPlatformProviderBeaconRanging); }
bool TPClientIsPeerRangingAvailable(void) { return capable(kTPPlatformProviderPeerRanging); }

bool TPClientIsRegionMonitoringAvailable(int regionType) {
    // Comes before the type check, so an incapable system refuses both region types whatever the
    // provider bits say.
    if (!TPInternalIsLocationServicesCapable()) return false;
    if (regionType == kTPClientRegionTypeBeacon) return capable(kTPPlatformProviderBeaconRegionMonitoring);
    if (regionType == kTPClientRegionTypeCircular) return capable(kTPPlatformProviderCircularRegionMonitoring);
    return false;
}

bool TPClientIsRegionMonitoringEnabled(void) {
    // Asks the daemon first; when services are off or the query fails, the capability is not
    // looked at. Beacon support alone does not count as enabled.
    return TPClientIsLocationServicesEnabled(nullptr) &&
           TPClientIsRegionMonitoringAvailable(kTPClientRegionTypeCircular);
}

bool TPClientIsBatchedLocationUpdatesAvailable(TPClientRef) {
    return TPPlatformInfo::instance().supportsBatchedLocationUpdates();
}
bool TPClientIsMapCorrectionAvailable(void) { return TPPlatformInfo::instance().supportsMapCorrection(); }
double TPClientGetExpectedGpsUpdateInterval(TPClientRef) { return 1.0; }

bool TPClientGetMaximumRegionMonitoringDistance(TPClientRef, double* out) {
    // A null pointer is tolerated and the result is still true.
    if (out) *out = kTPClientMaximumRegionMonitoringDistance;
    return true;
}

// ---- Forwarding legacy functions ----

bool TPClientShutdownDaemon(TPClientRef) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, kDeprecated);
    return TPShutdownDaemon();
}

bool TPClientDisplayStats(TPClientRef) { return TPDisplayStatistics(); }

bool TPClientLogDump(TPClientRef, const char* message, bool) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, kDeprecated);
    // A null message is passed on as null instead of building a string from it.
    return TPDumpLogs(message ? TPStr(message) : nullptr);
}

bool TPClientLog(TPClientRef client, const char* message) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, kDeprecated);
    // The dump function logs the deprecation message again, so one call here logs it twice.
    return TPClientLogDump(client, message, false);
}

// ---- No-op legacy functions ----

bool TPClientGetLocationUnavailable(TPClientRef, TPClientLocationUnavailable*) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Function deprecated\n");
    return false;
}
bool TPClientClearNvramData(TPClientRef, int) { return noop(); }
bool TPClientSetProductionTest(TPClientRef, int) { return noop(); }
bool TPClientEnableNmeaOutput(TPClientRef, int) { return noop(); }
bool TPClientGetOneShotLocation(TPClientRef) { return noop(); }
bool TPClientStartLocationUpdatesAll(TPClientRef) { return noop(); }
bool TPClientRetrieveData(TPClientRef, TPClientEvent, bool) { return noop(); }
bool TPClientGetCapabilities(TPClientRef, TPClientCapabilities*) { return noop(); }
// Unlike the functions above, this one and the next log nothing; 0 means nothing was written to
// the buffer.
int TPClientGetNmea(TPClientRef, char*, int) { return 0; }
int TPClientGetSatelliteInfo(TPClientRef, void*, int) { return 0; }

}  // extern "C"
