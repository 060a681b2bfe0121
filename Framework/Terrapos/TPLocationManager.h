// TPLocationManager: the object interface over the C client. A manager owns
// one TPClientRef, sends every request through it and turns the daemon's
// events into value objects and calls of an optional delegate.
//
// Ordering and thread rules:
//  - A manager is bound to the run loop of the thread that creates it: every
//    delegate call happens there, one at a time, in the order the daemon's
//    messages arrived. That thread must run its run loop.
//  - Public methods may be called from any thread. Those that change request
//    state take the manager lock, which is recursive: a delegate may call the
//    manager from inside a callback. Location delivery holds the lock around
//    the delegate call; error, unavailable and authorization deliveries do not.
//  - setDelegate takes no lock: change the delegate on the manager's thread or
//    between events. The delegate is not owned; keep it alive while it is set.
//  - Destroy a manager on its creating thread; elsewhere it is allowed but
//    logged as a fault, since queued events may still target it.
//  - A failed parameter or state check raises TPInternalInconsistencyException
//    with the exact description text.
#pragma once

#include "System/Base/TPExport.h"
#include <terrapos/terrapos.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "Framework/Terrapos/TPBundleInfo.h"
#include "Framework/Terrapos/TPHeading.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPRegion.h"
#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

class TPLocationManager;
class TPLocationManagerInternal;
class TPRunLoopTimer;

// The user-info key of a region error (code 7) under which the daemon's
// alternate region travels.
TP_EXPORT extern const char* const kTPErrorUserInfoAlternateRegionKey;  // "kTPErrorUserInfoAlternateRegionKey"
// The exclusive upper bound of a ranging request or response timeout, seconds.
inline constexpr double kTPPeerRangingRequestTimeoutSecondsMax = 120.0;
using TPLocationManagerRef = std::shared_ptr<TPLocationManager>;

// The kinds of entity a location dictionary describes, as a bit mask.
typedef int64_t TPLocationEntityClass;

// The delegate protocol as a table of callbacks, one per method, each named
// after the selector's part after the manager argument. An empty member is a
// method the delegate does not implement: the manager skips it.
struct TPLocationManagerDelegate {
    using Manager = TPLocationManager&;

    // ---- Locations, errors, authorization ----
    std::function<void(Manager, const std::vector<TPLocationRef>& locations)> didUpdateLocations;  // oldest first
    // Called only when didUpdateLocations is empty; `from` may be null.
    std::function<void(Manager, const TPLocationRef& to, const TPLocationRef& from)> didUpdateToLocationFromLocation;
    std::function<void(Manager, const TPErrorRef& error)> didFailWithError;
    std::function<void(Manager, int32_t status)> didChangeAuthorizationStatus;

    // ---- Deferred updates ----
    std::function<void(Manager, const TPErrorRef& error)> didFinishDeferredUpdatesWithError;

    // ---- Regions ----
    std::function<void(Manager, const TPRegionRef& region, const TPLocationRef& location)> didEnterRegionWithLocation;
    std::function<void(Manager, const TPRegionRef& region)> didEnterRegion;
    std::function<void(Manager, const TPRegionRef& region, const TPLocationRef& location)> didExitRegionWithLocation;
    std::function<void(Manager, const TPRegionRef& region)> didExitRegion;
    // state: 0 unknown, 1 inside, 2 outside.
    std::function<void(Manager, int state, const TPRegionRef& region)> didDetermineStateForRegion;
    std::function<void(Manager, const TPRegionRef& region, const TPErrorRef& error)> monitoringDidFailForRegionWithError;
    std::function<void(Manager, const TPRegionRef& region)> didStartMonitoringForRegion;

    // ---- Peer ranging ----
    std::function<void(Manager, const std::vector<_TPRangingPeerDistanceRef>& peers)> didRangePeers;
    std::function<void(Manager, const _TPRangingPeerRef& peer, const TPErrorRef& error)> rangingDidFailForPeerWithError;

    // ---- Application status ----
    std::function<void(Manager, const TPDictionaryRef& apps)> didChangeAppStatusFor;
};

class TP_EXPORT TPLocationManager : public TPObject {
public:
    // ---- Construction (on the thread whose run loop receives the events) ----
    // The designated initialiser; identifier and bundle may be null.
    static TPLocationManagerRef initWithEffectiveBundleIdentifier(const TPStringRef& identifier,
                                                                  const TPBundleRef& bundle);
    // No identity: the process defaults, else the client's own registration.
    static TPLocationManagerRef init();
    static TPLocationManagerRef initWithEffectiveBundleIdentifier(const TPStringRef& identifier);
    static TPLocationManagerRef initWithEffectiveBundle(const TPBundleRef& bundle);
    // A process-wide manager made with init on first use, kept for the life
    // of the process. Any thread; its events go to the first caller's thread.
    static TPLocationManagerRef sharedManager();

    ~TPLocationManager() override;

    // ---- Delegate and simple properties (any thread) ----
    TPLocationManagerDelegate* delegate() const;
    void setDelegate(TPLocationManagerDelegate* delegate);
    double distanceFilter() const;
    void setDistanceFilter(double distanceFilter);
    double desiredAccuracy() const;
    void setDesiredAccuracy(double desiredAccuracy);
    bool isDynamicAccuracyReductionEnabled() const;
    void setDynamicAccuracyReductionEnabled(bool enabled);
    int64_t activityType() const;
    void setActivityType(int64_t activityType);
    TPStringRef purpose() const;
    void setPurpose(const TPStringRef& purpose);
    bool isLocationServicesPreferencesDialogEnabled() const;
    void setLocationServicesPreferencesDialogEnabled(bool enabled);
    bool allowsBackgroundLocationUpdates() const { return allowsBackgroundLocationUpdates_; }
    void setAllowsBackgroundLocationUpdates(bool allows) { allowsBackgroundLocationUpdates_ = allows; }
    bool allowsAlteredAccessoryLocations() const { return allowsAlteredAccessoryLocations_; }
    void setAllowsAlteredAccessoryLocations(bool allows) { allowsAlteredAccessoryLocations_ = allows; }
    TPDictionaryRef supportInfo() const { return nullptr; }
    void setSupportInfo(const TPDictionaryRef& supportInfo);
    double bestAccuracy() const;
    double expectedGpsUpdateInterval() const;
    TPClientRef internalClient() const;
    bool locationServicesAvailable() const;
    bool locationServicesEnabledForClient() const;  // the instance form of locationServicesEnabled
    bool locationServicesApproved() const;

    // ---- Location updates ----
    void startUpdatingLocation();
    void startUpdatingLocationWithPrompt();
    void stopUpdatingLocation();
    // The latest fix: the cached one while updating, else a daemon query
    // (blocks on an RPC). Null when there is none.
    TPLocationRef location();
    void registerAsLocationClient();

    // ---- Heading and vehicle updates ----
    static bool headingAvailable();
    bool headingAvailableForClient() const;  // the instance form of headingAvailable
    double headingFilter() const;
    void setHeadingFilter(double headingFilter);
    int32_t headingOrientation() const;
    void setHeadingOrientation(int32_t orientation);
    TPHeadingRef heading();
    void startUpdatingHeading();
    void stopUpdatingHeading();
    void dismissHeadingCalibrationDisplay();
    void startUpdatingVehicleSpeed();
    void stopUpdatingVehicleSpeed();
    void startUpdatingVehicleHeading();
    void stopUpdatingVehicleHeading();

    // ---- Region monitoring (TPLocationManagerRegions.cpp; any thread) ----
    // Sends the region's record to the daemon. A region that is none, is not
    // a TPRegion, is refused by the platform or cannot be sent is reported to
    // monitoringDidFailForRegionWithError with code 5 on the manager's run
    // loop after this call has returned, never inside it.
    void startMonitoringForRegion(const TPObjectRef& region);
    // The accuracy argument is ignored: the region's own desired accuracy is sent.
    void startMonitoringForRegion(const TPObjectRef& region, double desiredAccuracy);
    // None or not a TPRegion: ignored. Reports nothing.
    void stopMonitoringForRegion(const TPObjectRef& region);
    // Raises for none ("region != nil"); a non-region is ignored. The answer
    // arrives as didDetermineStateForRegion.
    void requestStateForRegion(const TPObjectRef& region);
    // The daemon's circular regions for this client (blocks on an RPC); new
    // TPCircularRegion objects, empty when the query fails.
    TPSetRef monitoredRegions();
    double maximumRegionMonitoringDistance();
    bool isPersistentMonitoringEnabled() const;
    void setPersistentMonitoringEnabled(bool enabled);
    void startMonitoringSignificantLocationChanges();
    void stopMonitoringSignificantLocationChanges();
    static bool significantLocationChangeMonitoringAvailable();
    static bool regionMonitoringAvailable();
    static bool regionMonitoringEnabled();
    // "TPCircularRegion" and "TPRegion": regionMonitoringAvailable; any other
    // class name (beacon regions included): false.
    static bool isMonitoringAvailableForClass(const std::string& className);

    // ---- Ranging (TPLocationManagerRanging.cpp; any thread) ----
    // One ranging activity at a time: while a request, a response or a
    // continuous ranging is on, further requests, responses and starts are
    // refused, and each of their peers gets rangingDidFailForPeerWithError
    // with code 17 on the manager's run loop after the call returned.
    // Parameter checks and a delegate lacking either peer method raise.
    static bool isRangingAvailable();
    static bool isPeerRangingAvailable();
    TPSetRef rangedRegions();  // always empty
    // `peers` is an array of _TPRangingPeer; 0 < timeout < 120 seconds.
    void requestRangingToPeers(const TPArrayRef& peers, double timeout);
    // As the request, as responder; with no answer within `timeout` the
    // delegate gets one failure with no peer and kTPErrorDomainPrivate code 4.
    void respondToRangingFromPeers(const TPArrayRef& peers, double timeout);
    void startRangingToPeers(const TPArrayRef& peers, unsigned long interval);
    void stopRangingToPeers(const TPArrayRef& peers);
    void startRangingFromPeers(const TPArrayRef& peers);  // peers may be none or empty
    void stopRangingFromPeers(const TPArrayRef& peers);   // peers may be none or empty

    // ---- Deferred updates and automatic pausing (TPLocationManagerDeferred.cpp) ----
    static bool deferredLocationUpdatesAvailable();
    // Raises when the delegate lacks didUpdateLocations or the application
    // does not declare the location background mode (always on this
    // platform); deferred updates count as pending either way until a batch
    // result or an interruption ends them.
    void allowDeferredLocationUpdatesUntilTraveled(double distance, double timeout);
    void disallowDeferredLocationUpdates();
    bool pausesLocationUpdatesAutomatically() const;
    // Raises "Non-UI clients cannont be autopaused" outside an application of
    // the host application framework (always on this platform); stores and
    // sends nothing where the platform cannot pause automatically.
    void setPausesLocationUpdatesAutomatically(bool pauses);
    void pauseLocationUpdates(bool override);  // no effect
    // Restarts location updates if they were paused automatically.
    void resumeLocationUpdates();

    // The companion, for tests of this library only.
    TPLocationManagerInternal* internalForTesting() const { return internal_.get(); }

    // ---- Class-level queries and settings (any thread; most block on an RPC) ----
    static bool locationServicesCapable();
    static bool locationServicesEnabled();
    static bool locationServicesEnabled(bool ignored);
    static void setLocationServicesEnabled(bool enabled);
    static void setLocationServicesEnabled(bool enabled, const TPObjectRef& ignoredAuthorization);
    static int resetLocationWarningsWithAuthorization(const TPObjectRef& ignoredAuthorization);
    static bool mapCorrectionAvailable();
    static int32_t authorizationStatus();
    static int32_t _authorizationStatus();
    static int32_t authorizationStatusForBundleIdentifier(const TPStringRef& identifier);
    static int32_t authorizationStatusForBundle(const TPBundleRef& bundle);
    static int32_t _authorizationStatusForBundleIdentifier(const TPStringRef& identifier, const TPBundleRef& bundle);
    static int32_t regionMonitoringAuthorizationStatusForBundleIdentifier(const TPStringRef& identifier);
    static int32_t regionMonitoringAuthorizationStatusForBundle(const TPBundleRef& bundle);
    static int32_t _regionMonitoringAuthorizationStatusForBundleIdentifier(const TPStringRef& identifier,
                                                                           const TPBundleRef& bundle);
    static void setAuthorizationStatus(bool authorized, const TPStringRef& bundleIdentifier);
    static void setAuthorizationStatus(bool authorized, const TPBundleRef& bundle);
    static void setDefaultEffectiveBundleIdentifier(const TPStringRef& identifier);
    static void setDefaultEffectiveBundle(const TPBundleRef& bundle);
    static bool dumpLogsWithMessage(const TPStringRef& message);
    static bool shutdownDaemon();
    static bool bundleSupported(const TPBundleRef& bundle) { return bundle != nullptr; }
    static TPDictionaryRef appsUsingLocationWithInfo();
    static void setStatusBarIconEnabled(bool enabled, TPLocationEntityClass entityClass);
    static bool isStatusBarIconEnabledForLocationEntityClass(TPLocationEntityClass entityClass);

    // ---- Location dictionaries (pure functions of the entry, any thread) ----
    static TPLocationEntityClass primaryEntityClassForLocationDictionary(const TPDictionaryRef& entry);
    static TPLocationEntityClass entityClassesForLocationDictionary(const TPDictionaryRef& entry);
    static bool isLocationActiveForLocationDictionary(const TPDictionaryRef& entry);
    // 0 to 3: 2 for location, significant change or ranging, 1 for regions.
    static int activeLocationServiceTypesForLocationDictionary(const TPDictionaryRef& entry);
    static TPDateRef dateLocationLastUsedForLocationDictionary(const TPDictionaryRef& entry);
    static bool hasUsedBackgroundLocationServices(const TPDictionaryRef& entry);
    static bool isEntityAuthorizedForLocationDictionary(const TPDictionaryRef& entry);
    static void setEntityAuthorized(bool authorized, const TPDictionaryRef& entry);

    // ---- Instance queries of the same kind ----
    TPDictionaryRef appsUsingLocation() const { return nullptr; }
    TPDictionaryRef appsUsingLocationWithDetails() const;
    TPSetRef technologiesInUse() const;
    void resetApps();
    void startAppStatusUpdates() {}
    void stopAppStatusUpdates() {}
    void startTechStatusUpdates() {}
    void stopTechStatusUpdates() {}
    void onEventAppStatus();
    bool privateMode() const;
    void setPrivateMode(bool enabled);

    // ---- Event entry points (only the client's payload callback calls these) ----
    void onClientEvent(TPClientEvent event, const TPDictionaryRef& payload);

    std::string className() const override { return "TPLocationManager"; }

    struct Token {};
    explicit TPLocationManager(Token);

private:
    friend class TPLocationManagerInternal;

    // One handler per event (the dispatcher's table).
    void onClientEventLocation(const TPDictionaryRef& payload);
    void onClientEventLocationUnavailable(const TPDictionaryRef& payload);
    void onClientEventError(const TPDictionaryRef& payload);
    void onClientEventAuthStatus(const TPDictionaryRef& payload);
    void onClientEventHeading(const TPDictionaryRef&) {}
    void onClientEventHeadingCalibration(const TPDictionaryRef&) {}
    void onClientEventHistoricLocation(const TPDictionaryRef&) {}
    void onClientEventRanging(const TPDictionaryRef&) {}
    void onClientEventRangingError(const TPDictionaryRef&) {}
    void onClientEventVehicleSpeed(const TPDictionaryRef&) {}
    void onClientEventVehicleHeading(const TPDictionaryRef&) {}
    // Region monitoring (TPLocationManagerRegions.cpp).
    void onClientEventRegion(const TPDictionaryRef& payload);
    void onClientEventRegionState(const TPDictionaryRef& payload);
    void onClientEventRegionError(const TPDictionaryRef& payload);
    void onClientEventRegionResponseDelayed(const TPDictionaryRef& payload);
    void onClientEventRegionSetupCompleted(const TPDictionaryRef& payload);
    // Deferred updates and automatic pausing (TPLocationManagerDeferred.cpp).
    void onClientEventAutopauseStatus(const TPDictionaryRef& payload);
    void onClientEventBatch(const TPDictionaryRef& payload);
    void onClientEventInterrupted(const TPDictionaryRef& payload);
    void onDidBecomeActive();
    // Peer ranging (TPLocationManagerRanging.cpp).
    void onClientEventPeerRanging(const TPDictionaryRef& payload);
    void onClientEventPeerRangingError(const TPDictionaryRef& payload);

    // The ranging response timer fired (on the manager's run loop).
    void onRangingRequestTimeout();
    static void rangingRequestTimerCallout(TPRunLoopTimer* timer, void* context);
    // Reports code 17 for each of `peers` on the manager's run loop, later.
    void refuseRanging(const TPArrayRef& peers);

    // A strong reference kept while a handler runs; null while destruction
    // is under way.
    TPLocationManagerRef keepAlive();
    static void setAuthorizationStatusForPath(bool authorized, const std::string& path);

    // The manager lock (recursive). mutable: getters that ask the client lock too.
    mutable std::recursive_mutex mutex_;
    // Owned; created in the initialiser, released by the destructor.
    std::unique_ptr<TPLocationManagerInternal> internal_;
    bool allowsBackgroundLocationUpdates_ = false;
    bool allowsAlteredAccessoryLocations_ = false;
};

// TPGetStatusBarIconState() is declared in the public C header.
