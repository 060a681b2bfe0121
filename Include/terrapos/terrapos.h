/**
 * @file terrapos.h
 * @brief The C interface of libterrapos: the C client, the system functions,
 * coordinates and geodesy, and the calls that run the library's run loop.
 *
 * Plain C (C99 and later) and usable from C++; every function has C linkage.
 *
 * Conventions:
 *  - Functions returning bool return true for success; a getter given a null
 *    output pointer returns false. Outputs are written only on success unless
 *    a function says otherwise.
 *  - Functions whose names contain Create or Copy return something the caller
 *    owns: a client is released with TPClientRelease(), memory with free().
 *  - Absolute time is seconds since 2001-01-01 00:00:00 UTC.
 *  - Where the object interface passes dictionaries or other values, the C
 *    form passes property-list bytes instead: results come back as an XML
 *    property list in memory the caller frees with free(), arguments are
 *    accepted in the XML or the binary format. Property lists are a format
 *    every platform can read, so a C caller needs no object model of ours.
 *  - Client callbacks run on the run loop of the thread that created the
 *    client: run it with TPRunLoopRunFor(), or hand TPRunLoopGetPollDescriptor()
 *    to your own event loop and call TPRunLoopDispatchPending() when it is
 *    readable.
 *  - Every function may be called from any thread unless it says otherwise.
 *    The system functions block the calling thread until the daemon answers.
 */
#ifndef TERRAPOS_TERRAPOS_H
#define TERRAPOS_TERRAPOS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "Protocol/TPClientTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Carried for the description only; pass NULL. */
typedef const void* TPClientAllocatorRef;

/* ===================================================================== */
/** @name Run loop                                                        */
/* ===================================================================== */
/** @{ */

/**
 * Runs the calling thread's run loop for @p seconds (0 handles what is ready
 * and returns), delivering client callbacks, timers and queued work. Only on
 * the thread whose loop it is, which is the calling thread.
 */
TP_EXPORT void TPRunLoopRunFor(double seconds);

/**
 * A descriptor that becomes readable whenever the calling thread's run loop
 * has work: queued callbacks, a due timer or a readable source. Poll it for
 * reading from your own event loop (poll, GLib, Qt) and call
 * TPRunLoopDispatchPending() on the same thread when it is readable. The
 * descriptor belongs to the run loop and stays valid for the life of the
 * thread: do not read or close it.
 */
TP_EXPORT int TPRunLoopGetPollDescriptor(void);

/**
 * Handles everything the calling thread's run loop has ready, without
 * waiting, and re-arms the poll descriptor for the next due timer.
 */
TP_EXPORT void TPRunLoopDispatchPending(void);

/** @} */

/* ===================================================================== */
/** @name C client: lifecycle                                             */
/* ===================================================================== */
/** @{ */

/**
 * Creates a client bound to the calling thread's run loop and registers it
 * with the daemon. @p callback receives every event; @p context (may be NULL)
 * is copied and its info pointer passed to the callback. Returns an owned
 * reference, or NULL.
 */
TP_EXPORT TPClientRef TPClientCreate(TPClientAllocatorRef allocator, TPClientCallback callback,
                                     const TPClientContext* context);
/** As TPClientCreate(), registering under a bundle identifier and/or path. */
TP_EXPORT TPClientRef TPClientCreateWithBundleIdentifierAndPath(TPClientAllocatorRef allocator,
                                                                TPClientCallback callback,
                                                                const TPClientContext* context,
                                                                const char* bundleIdentifier, const char* bundlePath);
/** The creator behind both forms, without the deprecation message. */
TP_EXPORT TPClientRef _TPClientCreateWithBundleIdentifierAndPath(TPClientAllocatorRef allocator,
                                                                 TPClientCallback callback,
                                                                 const TPClientContext* context,
                                                                 const char* bundleIdentifier,
                                                                 const char* bundlePath);
/** Allocation and field initialisation only: no queue, connection or timer. */
TP_EXPORT TPClientRef TPClientAllocate(TPClientAllocatorRef allocator, TPClientCallback callback,
                                       const TPClientContext* context);
/** Adds a reference; NULL passes through. */
TP_EXPORT TPClientRef TPClientRetain(TPClientRef client);
/** Drops a reference; NULL is ignored. */
TP_EXPORT void TPClientRelease(TPClientRef client);
TP_EXPORT unsigned long TPClientGetTypeID(void);
/** "<TPClient %p [%p]>"; the caller frees the result. */
TP_EXPORT char* TPClientCopyDescription(TPClientRef client);

TP_EXPORT void TPClientSetCallback(TPClientRef client, TPClientCallback callback);
TP_EXPORT TPClientCallback TPClientGetCallback(TPClientRef client);

/**
 * After invalidation no handler works, no callback is delivered (not even for
 * events already queued) and every send returns false.
 */
TP_EXPORT void TPClientInvalidate(TPClientRef client);
/** True while the client still has its connection. */
TP_EXPORT bool TPClientIsValid(TPClientRef client);

/** Process defaults for clients created with neither identifier nor path;
 *  setting one clears the other, NULL clears both. */
TP_EXPORT void TPClientSetDefaultEffectiveBundleIdentifier(const char* bundleIdentifier);
TP_EXPORT void TPClientSetDefaultEffectiveBundlePath(const char* bundlePath);

/** Launcher event registration: inert on this platform (returns false). */
TP_EXPORT bool TPRegisterSpawndManagedClient(TPClientRef client);
TP_EXPORT void TPRegisterSpawndManagedDaemon(TPClientRef client);

/** Blocks until an agent registration in progress has finished. */
TP_EXPORT void TPClientWaitForOutstandingRegistrations(void);

/** True when the calling thread's run loop is the client's. */
TP_EXPORT bool TPClientIsOnClientRunLoop(TPClientRef client);

/** @} */

/* ===================================================================== */
/** @name C client: requests                                              */
/* ===================================================================== */
/** @{ */
/* True means "handed to the connection", not "answered". */

/** Starts location updates; @p desiredAccuracy in metres (negative: best),
 *  @p distanceFilter in metres or kTPClientDistanceFilterNone. */
TP_EXPORT bool TPClientStartLocationUpdates(TPClientRef client, int desiredAccuracy, double distanceFilter);
TP_EXPORT bool TPClientStartLocationUpdatesWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
    TPClientRef client, int desiredAccuracy, bool dynamicAccuracyReduction, bool alteredAccessoryLocations,
    double distanceFilter);
TP_EXPORT void TPClientStopLocationUpdates(TPClientRef client);
TP_EXPORT void TPClientStopLocationUpdatesAutoPaused(TPClientRef client);
TP_EXPORT bool TPClientStartHeadingUpdates(TPClientRef client, int orientation, double headingFilter);
TP_EXPORT void TPClientStopHeadingUpdates(TPClientRef client);
TP_EXPORT bool TPClientStartMonitoringSignificantLocationChanges(TPClientRef client);
TP_EXPORT bool TPClientStopMonitoringSignificantLocationChanges(TPClientRef client);
/** Region monitoring; entry and exit arrive as kTPClientEventRegion. */
TP_EXPORT bool TPClientStartMonitoringRegion(TPClientRef client, const TPClientRegion* region);
TP_EXPORT bool TPClientStopMonitoringRegion(TPClientRef client, const TPClientRegion* region);
TP_EXPORT bool TPClientRequestRegionState(TPClientRef client, const TPClientRegion* region);
TP_EXPORT bool TPClientSetRangedRegions(TPClientRef client, const TPClientRegion* regions, int count,
                                        bool subscribe);
TP_EXPORT bool TPClientSetPurpose(TPClientRef client, const char* purpose);
TP_EXPORT void TPClientSetPersistentMonitoringEnabled(TPClientRef client, bool enabled);
TP_EXPORT void TPClientSetAllowsLocationPrompts(TPClientRef client, bool allows);
TP_EXPORT void TPClientShowLocationPrompt(TPClientRef client, bool show);
TP_EXPORT void TPClientSetActivityType(TPClientRef client, long activityType);
TP_EXPORT void TPClientSetPausesLocationUpdatesAutomatically(TPClientRef client, bool pauses);
TP_EXPORT void TPClientAllowDeferredLocationUpdates(TPClientRef client, double distance, double timeout);
TP_EXPORT void TPClientDisallowDeferredLocationUpdates(TPClientRef client);
TP_EXPORT void TPClientSetAllowsMapCorrection(TPClientRef client, bool allows);
TP_EXPORT void TPClientRegisterAsLocationClient(TPClientRef client);
TP_EXPORT void TPClientStartVehicleSpeedUpdates(TPClientRef client);
TP_EXPORT void TPClientStopVehicleSpeedUpdates(TPClientRef client);
TP_EXPORT void TPClientStartVehicleHeadingUpdates(TPClientRef client);
TP_EXPORT void TPClientStopVehicleHeadingUpdates(TPClientRef client);
/** Returns true and does nothing. */
TP_EXPORT bool TPClientShowHeadingCalibration(TPClientRef client);

/** @} */

/* ===================================================================== */
/** @name C client: getters (the last message of their kind)              */
/* ===================================================================== */
/** @{ */

/** The newest fix of the last location event. */
TP_EXPORT bool TPClientGetLocation(TPClientRef client, TPClientLocation* out);
TP_EXPORT bool TPClientGetHeading(TPClientRef client, TPClientHeading* out);
TP_EXPORT bool TPClientGetError(TPClientRef client, TPClientError* out);
TP_EXPORT bool TPClientGetAuthorizationStatus(TPClientRef client, int* status);
/** The region of the last region event, @p event 1 entered / 2 exited. */
TP_EXPORT bool TPClientGetRegionEvent(TPClientRef client, TPClientRegion* region, int* event,
                                      TPClientLocation* location);
TP_EXPORT bool TPClientGetRegionState(TPClientRef client, TPClientRegion* region, int* state);
TP_EXPORT bool TPClientGetRegionError(TPClientRef client, TPClientRegion* region, TPClientError* error);
TP_EXPORT bool TPClientGetRegionResponseDelayed(TPClientRef client, TPClientRegion* region, bool* hasAlternate,
                                                TPClientRegion* alternate);
TP_EXPORT bool TPClientGetRegionSetupCompleted(TPClientRef client, TPClientRegion* region);
TP_EXPORT bool TPClientGetRangingError(TPClientRef client, TPClientRegion* region, TPClientError* error);
TP_EXPORT bool TPClientGetAutopauseState(TPClientRef client, bool* paused, bool* override_);
TP_EXPORT bool TPClientGetBatchResult(TPClientRef client, bool* success, TPClientError* error);
TP_EXPORT bool TPClientGetVehicleSpeed(TPClientRef client, TPClientVehicleSpeed* out);
TP_EXPORT bool TPClientGetVehicleHeading(TPClientRef client, TPClientVehicleHeading* out);

/** @} */

/* ===================================================================== */
/** @name C client: availability                                          */
/* ===================================================================== */
/** @{ */

TP_EXPORT bool TPClientIsLocationServicesAvailable(TPClientRef client);
TP_EXPORT bool TPClientIsLocationServicesEnabled(TPClientRef client);
TP_EXPORT bool TPClientIsHeadingAvailable(TPClientRef client);
TP_EXPORT bool TPClientIsSignificantLocationChangeMonitoringAvailable(void);
TP_EXPORT bool TPClientIsRangingAvailable(void);
TP_EXPORT bool TPClientIsPeerRangingAvailable(void);
TP_EXPORT bool TPClientIsRegionMonitoringAvailable(int regionType);
TP_EXPORT bool TPClientIsRegionMonitoringEnabled(void);
TP_EXPORT bool TPClientIsBatchedLocationUpdatesAvailable(TPClientRef client);
TP_EXPORT bool TPClientIsMapCorrectionAvailable(void);
TP_EXPORT double TPClientGetExpectedGpsUpdateInterval(TPClientRef client);
TP_EXPORT bool TPClientGetMaximumRegionMonitoringDistance(TPClientRef client, double* out);

/** @} */

/* ===================================================================== */
/** @name C client: older entry points                                    */
/* ===================================================================== */
/** @{ */

TP_EXPORT bool TPClientShutdownDaemon(TPClientRef client);
TP_EXPORT bool TPClientDisplayStats(TPClientRef client);
TP_EXPORT bool TPClientLogDump(TPClientRef client, const char* message, bool unused);
TP_EXPORT bool TPClientLog(TPClientRef client, const char* message);
TP_EXPORT bool TPClientGetLocationUnavailable(TPClientRef client, TPClientLocationUnavailable* out);
TP_EXPORT bool TPClientClearNvramData(TPClientRef client, int value);
TP_EXPORT bool TPClientSetProductionTest(TPClientRef client, int value);
TP_EXPORT bool TPClientEnableNmeaOutput(TPClientRef client, int value);
TP_EXPORT bool TPClientGetOneShotLocation(TPClientRef client);
TP_EXPORT bool TPClientStartLocationUpdatesAll(TPClientRef client);
TP_EXPORT bool TPClientRetrieveData(TPClientRef client, TPClientEvent event, bool value);
TP_EXPORT bool TPClientGetCapabilities(TPClientRef client, TPClientCapabilities* out);
TP_EXPORT int TPClientGetNmea(TPClientRef client, char* buffer, int size);
TP_EXPORT int TPClientGetSatelliteInfo(TPClientRef client, void* buffer, int size);

/** @} */

/* ===================================================================== */
/** @name C client: system-function wrappers (block on the daemon)        */
/* ===================================================================== */
/** @{ */

TP_EXPORT bool TPClientRetrieveAuthorizationStatus(TPClientRef client, const char* bundleIdentifier,
                                                   const char* bundlePath, TPClientAuthorizationStatus* status);
TP_EXPORT bool TPClientRetrieveAuthorizationStatusForService(TPClientRef client, const char* bundleIdentifier,
                                                             const char* bundlePath, TPClientServiceTypeMask mask,
                                                             TPClientAuthorizationStatus* status);
TP_EXPORT bool TPClientRetrieveLocation(TPClientRef client, TPClientLocation* out);
TP_EXPORT bool TPClientRetrieveLocationWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
    TPClientRef client, bool dynamicAccuracyReduction, bool alteredAccessoryLocations, TPClientLocation* out);
/** Beacon regions first, then circular ones; the caller frees *records. */
TP_EXPORT bool TPClientCopyMonitoredRegions(TPClientRef client, TPClientRegion** records, int* count);

/** @} */

/* ===================================================================== */
/** @name Names of enumeration values                                     */
/* ===================================================================== */
/** @{ */

/** The enumerator name, or "UNKNOWN" for unnamed values. Static strings. */
TP_EXPORT const char* TPClientRegistrationResultToString(int32_t result);
TP_EXPORT const char* TPClientAuthorizationStatusToString(int32_t status);

/** @} */

/* ===================================================================== */
/** @name Coordinates and constants                                       */
/* ===================================================================== */
/** @{ */

/** Filters: "no filter" (every update is delivered), -1.0. */
TP_EXPORT extern const double kTPDistanceFilterNone;
TP_EXPORT extern const double kTPHeadingFilterNone;

/** Desired accuracies, metres; the negative ones are the "best" levels. */
TP_EXPORT extern const double kTPLocationAccuracyBestForNavigation; /* -2.0 */
TP_EXPORT extern const double kTPLocationAccuracyBest;              /* -1.0 */
TP_EXPORT extern const double kTPLocationAccuracyNearestTenMeters;  /* 10.0 */
TP_EXPORT extern const double kTPLocationAccuracyHundredMeters;     /* 100.0 */
TP_EXPORT extern const double kTPLocationAccuracyKilometer;         /* 1000.0 */
TP_EXPORT extern const double kTPLocationAccuracyThreeKilometers;   /* 3000.0 */
TP_EXPORT extern const double kTPLocationAccuracyBystander;         /* 2147483646.0 */
TP_EXPORT extern const double kTPLocationAccuracyLeech;             /* 2147483647.0 */
TP_EXPORT extern const double kTPLocationAccuracyE911CallInviteHigh; /* 65.0 */
TP_EXPORT extern const double kTPLocationAccuracyE911CallInviteLow;  /* 150.0 */

/** The coordinate that marks "no coordinate": (-180, -180). */
TP_EXPORT extern const TPLocationCoordinate2D kTPLocationCoordinate2DInvalid;

/** Limits: the largest finite double. */
TP_EXPORT extern const double TPLocationDistanceMax;
TP_EXPORT extern const double TPTimeIntervalMax;

/** Integrity levels, the values of the record's integrity field. */
TP_EXPORT extern const int32_t kTPLocationIntegrityNone;   /* 0 */
TP_EXPORT extern const int32_t kTPLocationIntegrityLow;    /* 25 */
TP_EXPORT extern const int32_t kTPLocationIntegrityMedium; /* 50 */
TP_EXPORT extern const int32_t kTPLocationIntegrityHigh;   /* 75 */

/** True when -90 <= latitude <= 90 and -180 <= longitude <= 180 (not NaN). */
TP_EXPORT bool TPLocationCoordinate2DIsValid(TPLocationCoordinate2D coordinate);
/** The pair as given, unchecked. */
TP_EXPORT TPLocationCoordinate2D TPLocationCoordinate2DMake(double latitude, double longitude);
/** High-precision distance in metres; -1.0 when either pointer is NULL. */
TP_EXPORT double TPLocationCoordinate2DGetDistanceFrom(const TPLocationCoordinate2D* from,
                                                       const TPLocationCoordinate2D* to);

/** @} */

/* ===================================================================== */
/** @name Geodesy on WGS-84                                               */
/* ===================================================================== */
/** @{ */

/**
 * Distance in metres between two points (degrees). Spans of at most 2 degrees
 * are measured on the ellipsoid; longer ones on a sphere, whose radius
 * depends on the latitude when @p highPrecision. Never negative.
 */
TP_EXPORT double TPCommonGetDistance(bool highPrecision, double lat1, double lon1, double lat2, double lon2);
/** Snaps the coordinate down to a grid of @p cellMetres cells; a cell that is
 *  not a positive finite size leaves it as it is. */
TP_EXPORT void TPCommonSnapCoordinate(double* latitude, double* longitude, double cellMetres);
/** True when both |latitude| and |longitude| are below 1e-7 degrees. */
TP_EXPORT bool TPCommonIsCoordinateZero(double latitude, double longitude);
/** Low-precision distance between two coordinates, metres. */
TP_EXPORT double TPClientGetDistanceCoordinates(TPLocationCoordinate2D from, TPLocationCoordinate2D to);
/** High-precision distance between two records' coordinates, metres; -1.0
 *  when either pointer is NULL. */
TP_EXPORT double TPClientGetDistanceHighPrecision(const TPClientLocation* from, const TPClientLocation* to);
/** ISO 6709 text of a record ("+DD.DDDD+DDD.DDDD/", with "+AAA.AAA" before
 *  the slash when the altitude is valid); free() it. NULL for a NULL record. */
TP_EXPORT char* TPClientCreateIso6709Notation(const TPClientLocation* location);
/** Copies the record and coarsens it to a @p resolution-metre grid when the
 *  grid is coarser than its accuracy. */
TP_EXPORT void TPClientLocationSnapToResolution(const TPClientLocation* source, TPClientLocation* destination,
                                                double resolution);
/** Copies the record and moves it along its course at its speed for
 *  @p interval seconds. */
TP_EXPORT void TPClientLocationPropagate(const TPClientLocation* source, TPClientLocation* destination,
                                         double interval);

/** @} */

/* ===================================================================== */
/** @name System functions (each blocks on one call to the daemon)        */
/* ===================================================================== */
/** @{ */
/* Bundle identifiers and paths are UTF-8 C strings of at most 1023 bytes;
 * NULL stands for none. Property-list results are XML, malloc'ed, *length
 * bytes long; the caller frees them. */

/** Notification names (nothing in the library posts or observes them). */
TP_EXPORT extern const char* const TPDaemonStartedNotification;
TP_EXPORT extern const char* const TPDaemonShutdownNotification;
TP_EXPORT extern const char* const TPAuthStatusChangedNotification;
TP_EXPORT extern const char* const TPAuthorizationStatusChangedNotification;
TP_EXPORT extern const char* const TPAppStatusChangedNotification;
TP_EXPORT extern const char* const TPAppResetChangedNotification;
TP_EXPORT extern const char* const TPTechStatusChangedNotification;
TP_EXPORT extern const char* const TPShouldDisplayStatusBarIconChangedNotification;

/** The daemon's status-bar icon state (its low byte); 0 when the call fails. */
TP_EXPORT uint8_t TPGetStatusBarIconState(void);
/** True when the daemon answers. */
TP_EXPORT bool TPPingDaemon(void);
/** The applications using location: a dictionary, as a property list. */
TP_EXPORT bool TPCopyAppsUsingLocation(void** plist, size_t* length);
/** The technologies in use: an array, as a property list. */
TP_EXPORT bool TPCopyTechnologiesInUse(void** plist, size_t* length);
/** The monitored regions of a bundle: a dictionary, as a property list. */
TP_EXPORT bool TPCopyMonitoredRegions(const char* bundleIdentifier, const char* bundlePath, void** plist,
                                      size_t* length);
/** The daemon default stored under @p key, as a property list. */
TP_EXPORT bool TPGetLocationDefault(const char* key, void** plist, size_t* length);
/** Stores the property list (XML or binary; NULL or 0 bytes: no value)
 *  under @p key. False, with nothing sent, for a list that does not parse. */
TP_EXPORT bool TPSetLocationDefault(const char* key, const void* plist, size_t length);
/** Always false: this platform has no control-plane report. */
TP_EXPORT bool TPGetControlPlaneStatusReport(void** plist, size_t* length);
/** Does nothing on this platform. */
TP_EXPORT void TPProvideNetworkDstUpdate(const void* plist, size_t length);

/** The daemon's answer; true when the call fails. */
TP_EXPORT bool TPInternalIsLocationServicesCapable(void);
TP_EXPORT bool TPInternalGetLocationServicesEnabled(bool* enabled);
TP_EXPORT bool TPInternalGetGestureServiceEnabled(bool* enabled);
/** True when the call succeeded and the daemon's answer is non-zero. */
TP_EXPORT bool TPInternalGetPrivateMode(void);
TP_EXPORT bool TPInternalGetAuthorizationStatus(const char* bundleIdentifier, const char* bundlePath,
                                                TPClientAuthorizationStatus* status);
/** Sets *status to 0 first. */
TP_EXPORT bool TPInternalGetAuthorizationStatusForService(const char* bundleIdentifier, const char* bundlePath,
                                                          uint64_t serviceMask, TPClientAuthorizationStatus* status);
/** One location fix for the bundle. */
TP_EXPORT bool TPGetLocation(const char* bundleIdentifier, const char* bundlePath, bool dynamicAccuracyReduction,
                             TPClientLocation* location);

TP_EXPORT bool TPSetLocationAuthorizationForApplication(const char* bundleIdentifier, int flag);
/** Sends the identifier when given, else the path; false with neither. */
TP_EXPORT bool TPSetLocationAuthorization(const char* bundleIdentifier, const char* bundlePath, int flag);
TP_EXPORT bool TPInternalSetLocationServicesEnabled(bool enabled);
TP_EXPORT bool TPInternalSetGestureServiceEnabled(bool enabled);
/** One-way. */
TP_EXPORT void TPInternalSetPrivateMode(int mode);
TP_EXPORT bool TPInternalPerformMigration(void);
/** One-way diagnostics: each returns whether the request was sent. */
TP_EXPORT bool TPShutdownDaemon(void);
TP_EXPORT bool TPDisplayStatistics(void);
TP_EXPORT bool TPDumpLogs(const char* message);
TP_EXPORT bool TPCopyLastLog(void);
TP_EXPORT bool TPSetAutopauseState(bool other, bool vehicularNavigation, bool fitness);
/** Sends @p count road segment ids; more than 500 are refused and an empty
 *  hint is sent instead. */
TP_EXPORT bool TPSetMapMatchingRouteHint(const uint64_t* segments, int count);
/** Writes ((first << 26 | second) << 12) | third; no daemon call. */
TP_EXPORT void TPGenerateRoadSegmentId(uint64_t* out, uint64_t first, uint32_t second, uint32_t third);

/** @} */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
