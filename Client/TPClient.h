// The C client: one application's subscription to the location daemon.
//
// Conventions of this interface:
//  - TPClientRef is an opaque, reference-counted handle. Functions whose names
//    contain Create or Copy return a reference (or memory) the caller owns:
//    release a client with TPClientRelease, free copied memory with free().
//  - Functions returning bool return true for success. A getter given a null
//    output pointer returns false. Outputs are left untouched on failure
//    unless a function says otherwise.
//  - Every function may be called from any thread; they serialise on the
//    client's recursive mutex. The client's handlers run on its serial queue;
//    callbacks run on the run loop of the thread that created the client, one
//    at a time and in arrival order. A callback must never wait for the
//    client's queue (the queue may be waiting for that callback).
//  - True from a request means "handed to the connection", not "answered".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client/TPClientRecords.h"
#include "Client/TPClientTypes.h"
#include "System/Value/TPValue.h"

class TPNameValuePair;
class TPRunLoopTimer;

typedef const void* TPClientAllocatorRef;  // carried for the description only

// The two in-library callback forms. The internal callback always gets a null
// payload; the payload callback gets the event's payload dictionary (with
// kTPClientEventKey) for the events that carry one, else null.
typedef void (*TPClientInternalCallback)(TPClientRef client, TPClientEvent event, void* info, const void* payload);
typedef void (*TPClientPayloadCallback)(TPClientRef client, TPClientEvent event, void* info,
                                        const TPDictionaryRef& payload);

extern "C" {

// ---- Lifecycle (Create returns an owned reference or null) ----
TPClientRef TPClientCreate(TPClientAllocatorRef allocator, TPClientCallback callback, const TPClientContext* context);
TPClientRef TPClientCreateWithBundleIdentifierAndPath(TPClientAllocatorRef allocator, TPClientCallback callback,
                                                      const TPClientContext* context, const char* bundleIdentifier,
                                                      const char* bundlePath);
TPClientRef _TPClientCreateWithBundleIdentifierAndPath(TPClientAllocatorRef allocator, TPClientCallback callback,
                                                       const TPClientContext* context, const char* bundleIdentifier,
                                                       const char* bundlePath);
// Allocation and field initialisation only: no queue, connection or timer.
TPClientRef TPClientAllocate(TPClientAllocatorRef allocator, TPClientCallback callback,
                             const TPClientContext* context);
TPClientRef TPClientRetain(TPClientRef client);  // null passes through
void TPClientRelease(TPClientRef client);        // null is ignored
unsigned long TPClientGetTypeID(void);
// "<TPClient %p [%p]>"; the caller frees the result.
char* TPClientCopyDescription(TPClientRef client);

void TPClientSetCallback(TPClientRef client, TPClientCallback callback);
TPClientCallback TPClientGetCallback(TPClientRef client);
void TPClientSetCallbackInternal(TPClientRef client, TPClientInternalCallback callback);
void TPClientSetPayloadCallback(TPClientRef client, TPClientPayloadCallback callback);

// After invalidation no handler works, no callback is delivered (not even
// for events already queued) and every send returns false.
void TPClientInvalidate(TPClientRef client);
bool TPClientIsValid(TPClientRef client);

// Process defaults used by clients created with neither identifier nor path.
// Setting one clears the other. Null clears both.
void TPClientSetDefaultEffectiveBundleIdentifier(const char* bundleIdentifier);
void TPClientSetDefaultEffectiveBundlePath(const char* bundlePath);

// Launcher event registration: inert on this platform (no launcher).
bool TPRegisterSpawndManagedClient(TPClientRef client);
void TPRegisterSpawndManagedDaemon(TPClientRef client);

// Blocks until an agent registration in progress has finished. Any thread.
void TPClientWaitForOutstandingRegistrations(void);

// ---- Run-loop utilities (any thread) ----
bool TPClientIsOnClientRunLoop(TPClientRef client);

// ---- Outbound requests ----
bool TPClientStartLocationUpdates(TPClientRef client, int desiredAccuracy, double distanceFilter);
bool TPClientStartLocationUpdatesWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
    TPClientRef client, int desiredAccuracy, bool dynamicAccuracyReduction, bool alteredAccessoryLocations,
    double distanceFilter);
void TPClientStopLocationUpdates(TPClientRef client);
void TPClientStopLocationUpdatesAutoPaused(TPClientRef client);
bool TPClientStartHeadingUpdates(TPClientRef client, int orientation, double headingFilter);
void TPClientStopHeadingUpdates(TPClientRef client);
bool TPClientStartMonitoringSignificantLocationChanges(TPClientRef client);
bool TPClientStopMonitoringSignificantLocationChanges(TPClientRef client);
bool TPClientStartMonitoringRegion(TPClientRef client, const TPClientRegion* region);
bool TPClientStopMonitoringRegion(TPClientRef client, const TPClientRegion* region);
bool TPClientRequestRegionState(TPClientRef client, const TPClientRegion* region);
bool TPClientSetRangedRegions(TPClientRef client, const TPClientRegion* regions, int count, bool subscribe);
bool TPClientSetPurpose(TPClientRef client, const char* purpose);
void TPClientSetPersistentMonitoringEnabled(TPClientRef client, bool enabled);
void TPClientSetAllowsLocationPrompts(TPClientRef client, bool allows);
void TPClientShowLocationPrompt(TPClientRef client, bool show);
void TPClientSetActivityType(TPClientRef client, long activityType);
void TPClientSetPausesLocationUpdatesAutomatically(TPClientRef client, bool pauses);
void TPClientAllowDeferredLocationUpdates(TPClientRef client, double distance, double timeout);
void TPClientDisallowDeferredLocationUpdates(TPClientRef client);
void TPClientSetAllowsMapCorrection(TPClientRef client, bool allows);
void TPClientRegisterAsLocationClient(TPClientRef client);
void TPClientStartVehicleSpeedUpdates(TPClientRef client);
void TPClientStopVehicleSpeedUpdates(TPClientRef client);
void TPClientStartVehicleHeadingUpdates(TPClientRef client);
void TPClientStopVehicleHeadingUpdates(TPClientRef client);
bool TPClientShowHeadingCalibration(TPClientRef client);

// ---- Getters (read the last message of their name) ----
bool TPClientGetLocation(TPClientRef client, TPClientLocation* out);
bool TPClientGetHeading(TPClientRef client, TPClientHeading* out);
bool TPClientGetError(TPClientRef client, TPClientError* out);
bool TPClientGetAuthorizationStatus(TPClientRef client, int* status);
bool TPClientGetRegionEvent(TPClientRef client, TPClientRegion* region, int* event, TPClientLocation* location);
bool TPClientGetRegionState(TPClientRef client, TPClientRegion* region, int* state);
bool TPClientGetRegionError(TPClientRef client, TPClientRegion* region, TPClientError* error);
bool TPClientGetRegionResponseDelayed(TPClientRef client, TPClientRegion* region, bool* hasAlternate,
                                      TPClientRegion* alternate);
bool TPClientGetRegionSetupCompleted(TPClientRef client, TPClientRegion* region);
bool TPClientGetRangingError(TPClientRef client, TPClientRegion* region, TPClientError* error);
bool TPClientGetAutopauseState(TPClientRef client, bool* paused, bool* override);
bool TPClientGetBatchResult(TPClientRef client, bool* success, TPClientError* error);
bool TPClientGetVehicleSpeed(TPClientRef client, TPClientVehicleSpeed* out);
bool TPClientGetVehicleHeading(TPClientRef client, TPClientVehicleHeading* out);

// ---- Availability ----
bool TPClientIsLocationServicesAvailable(TPClientRef client);
bool TPClientIsLocationServicesEnabled(TPClientRef client);
bool TPClientIsHeadingAvailable(TPClientRef client);
bool TPClientIsSignificantLocationChangeMonitoringAvailable(void);
bool TPClientIsRangingAvailable(void);
bool TPClientIsPeerRangingAvailable(void);
bool TPClientIsRegionMonitoringAvailable(int regionType);
bool TPClientIsRegionMonitoringEnabled(void);
bool TPClientIsBatchedLocationUpdatesAvailable(TPClientRef client);
bool TPClientIsMapCorrectionAvailable(void);
double TPClientGetExpectedGpsUpdateInterval(TPClientRef client);
bool TPClientGetMaximumRegionMonitoringDistance(TPClientRef client, double* out);

// ---- Legacy entry points ----
bool TPClientShutdownDaemon(TPClientRef client);
bool TPClientDisplayStats(TPClientRef client);
bool TPClientLogDump(TPClientRef client, const char* message, bool unused);
bool TPClientLog(TPClientRef client, const char* message);
bool TPClientGetLocationUnavailable(TPClientRef client, TPClientLocationUnavailable* out);
bool TPClientClearNvramData(TPClientRef client, int value);
bool TPClientSetProductionTest(TPClientRef client, int value);
bool TPClientEnableNmeaOutput(TPClientRef client, int value);
bool TPClientGetOneShotLocation(TPClientRef client);
bool TPClientStartLocationUpdatesAll(TPClientRef client);
bool TPClientRetrieveData(TPClientRef client, TPClientEvent event, bool value);
bool TPClientGetCapabilities(TPClientRef client, TPClientCapabilities* out);
int TPClientGetNmea(TPClientRef client, char* buffer, int size);
int TPClientGetSatelliteInfo(TPClientRef client, void* buffer, int size);

// ---- System-function wrappers (block on an RPC to the daemon) ----
bool TPClientRetrieveAuthorizationStatus(TPClientRef client, const char* bundleIdentifier, const char* bundlePath,
                                         TPClientAuthorizationStatus* status);
bool TPClientRetrieveAuthorizationStatusForService(TPClientRef client, const char* bundleIdentifier,
                                                   const char* bundlePath, TPClientServiceTypeMask mask,
                                                   TPClientAuthorizationStatus* status);
bool TPClientRetrieveLocation(TPClientRef client, TPClientLocation* out);
bool TPClientRetrieveLocationWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
    TPClientRef client, bool dynamicAccuracyReduction, bool alteredAccessoryLocations, TPClientLocation* out);
// Beacon regions first, then circular ones; the caller frees *records.
bool TPClientCopyMonitoredRegions(TPClientRef client, TPClientRegion** records, int* count);

}  // extern "C"

// ---- C++ part of the interface (the manager and other in-library users) ----

// The single sender: waits for an agent registration in progress, then hands
// the message to the connection (and keeps it for replay when `cache`).
bool TPClientSendMessage(TPClientRef client, const char* name, const TPNameValuePair& payload, bool cache);

// Peer ranging: `peers` is archived (keyed archive, root key "root") and sent
// as data; the second form takes an archive already made (empty: none sent).
bool TPClientRangePeers(TPClientRef client, const TPObjectRef& peers, bool initiator, bool subscribe,
                        double timeout);
bool TPClientRangePeersWithArchive(TPClientRef client, const std::vector<uint8_t>& archive, bool initiator,
                                   bool subscribe, double timeout);
bool TPClientRequestRangingToPeers(TPClientRef client, const TPObjectRef& peers, double timeout);
bool TPClientStartRangingToPeers(TPClientRef client, const TPObjectRef& peers, double interval);
bool TPClientStopRangingToPeers(TPClientRef client, const TPObjectRef& peers);
bool TPClientRespondToRangingFromPeers(TPClientRef client, const TPObjectRef& peers, double timeout);
bool TPClientStartRangingFromPeers(TPClientRef client, const TPObjectRef& peers);
bool TPClientStopRangingFromPeers(TPClientRef client, const TPObjectRef& peers);

// The purpose: the bundle's usage description, else the one last set; null
// when neither exists.
TPStringRef TPClientGetPurpose(TPClientRef client);

// The beacons value of the last ranging message goes to *beacons (the caller
// keeps the reference); null when absent.
bool TPClientGetRangingResult(TPClientRef client, TPClientRegion* region, TPObjectRef* beacons);

// The last payload received under `name` (false when none).
bool TPClientGetLastMessage(TPClientRef client, const char* name, TPNameValuePair& out);

// Raises `event` with `payload` through the callback on the client's run loop
// and waits for it (at most the delivery wait). Only on the client queue,
// with the client mutex held.
void TPClientInvokeCallback(TPClientRef client, TPClientEvent event, const TPDictionaryRef& payload);

// Region decode of a region payload store (see the getters).
bool TPClientDecodeRegion(const TPNameValuePair& store, TPClientRegion* region);

// Run-loop utilities for the manager.
void TPClientPerformBlock(TPClientRef client, std::function<void()> block);
std::shared_ptr<TPRunLoopTimer> TPClientScheduleTimer(TPClientRef client, double seconds,
                                                      void (*callout)(TPRunLoopTimer* timer, void* context),
                                                      void* context);
void TPClientCancelTimer(TPClientRef client, std::shared_ptr<TPRunLoopTimer> timer);

// ---- Test hooks ----
// Time limits, injectable so that tests never wait for real time-outs.
struct TPClientTimings {
    double watchdogInterval = 60.0;  // seconds between watchdog messages
    double deliveryWait = 15.0;      // how long a delivery waits for its callback
};
// Replaces the process-wide limits for clients created afterwards (delivery
// wait: for every delivery); null restores the defaults.
void TPClientSetTimingsForTesting(const TPClientTimings* timings);
// Replaces the agent look-up (normally the per-user service
// "com.orvane.Terrapos.agent", looked up once per process) and forgets the
// looked-up port; null restores the real look-up.
void TPClientSetAgentLookupForTesting(std::function<std::shared_ptr<class TPPort>()> lookup);
