// The manager's companion: the C client and all request state. Not for use
// outside Framework/Terrapos/TPLocationManager*.cpp.
//
// Who protects what:
//  - constant after construction: fClient, fManager, fObserver;
//  - fDelegate: no lock (changed on the manager's thread or between events);
//  - everything else: the manager lock, except the fields that only the
//    manager's run loop touches (fPreviousAuthorization*, fRanging*), which
//    the event handlers read and write on that run loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "System/Notification/TPNotificationCenter.h"
#include "System/RunLoop/TPRunLoopTimer.h"

class TPLocationManagerInternal {
public:
    // Creates the client bound to the current run loop; null when the client
    // cannot be created.
    static std::unique_ptr<TPLocationManagerInternal> initWithInfo(TPLocationManager* manager,
                                                                   const TPStringRef& bundleIdentifier,
                                                                   const TPBundleRef& bundle);
    // Invalidates and releases the client.
    ~TPLocationManagerInternal();

    // Ranging state (TPLocationManagerRanging.cpp).
    void cancelRangingRequest();
    TPSetRef rangedRegions() const { return fRangedRegions; }

    // Automatic pausing (TPLocationManagerDeferred.cpp).
    void setPausesLocationUpdatesAutomatically(int32_t pauses);
    int32_t PausesLocationUpdatesAutomatically() const { return fPausesLocationUpdatesAutomatically; }
    void stopUpdatingLocationAutoPaused();

    // Fields in declaration order.
    TPClientRef fClient = nullptr;
    TPLocationManagerDelegate* fDelegate = nullptr;
    double fDistanceFilter = -1.0;
    double fDesiredAccuracy = -1.0;
    bool fUpdatingLocation = false;
    TPClientLocation fLocation{};
    std::optional<std::string> fLocationEventType;
    bool fRequestingRanging = false;
    bool fUpdatingRanging = false;
    std::shared_ptr<TPRunLoopTimer> fRangingRequestTimer;
    double fHeadingFilter = 1.0;
    int32_t fHeadingOrientation = 1;
    bool fPersistentMonitoringEnabled = true;
    bool fAllowsLocationPrompts = true;
    bool fDynamicAccuracyReductionEnabled = false;
    bool fPreviousAuthorizationStatusValid = false;
    int32_t fPreviousAuthorizationStatus = 0;
    int64_t fActivityType = 0;
    int32_t fPausesLocationUpdatesAutomatically = 0;
    bool fPaused = false;
    bool fAllowsMapCorrection = true;
    bool fBatchingLocation = false;
    TPSetRef fRangedRegions = TPSet::create();

    TPLocationManager* fManager = nullptr;  // the owner; not a reference count
    TPNotificationCenter::Token fObserver = 0;

    struct Token {};
    explicit TPLocationManagerInternal(Token) {}
    TPLocationManagerInternal(const TPLocationManagerInternal&) = delete;
    TPLocationManagerInternal& operator=(const TPLocationManagerInternal&) = delete;
};

namespace TPLocationManagerDetail {
// The energy activity trace: this platform has none, so a mark does nothing.
// Kept as one call per delivery decision so the decision points stay visible.
inline void markEnergyTrace(TPClientRef, int code, int subcode) {
    (void)code;
    (void)subcode;
}
inline constexpr int kEnergyTraceLocationCode = 0x50000;

// Host-platform facts behind the automatic-pausing and deferred-update
// checks. This platform has no host application framework, no declared
// location background mode and no automatic pausing, so all are false; a
// port with real answers, and tests, replace them. Any thread.
struct PlatformFacts {
    bool isHostApplication = false;               // "PXApplication" with a shared application
    bool declaresLocationBackgroundMode = false;  // location in the application's background modes
    bool supportsAutomaticPausing = false;
};
PlatformFacts platformFacts();
// Replaces the facts; null restores this platform's answers.
void setPlatformFactsForTesting(const PlatformFacts* facts);
}  // namespace TPLocationManagerDetail

// True when both records are absent, false when only one is, else true when
// latitude, longitude, horizontal accuracy, altitude, vertical accuracy,
// speed, course and timestamp are equal (==, so NaN differs) and the types
// match. Accuracies of speed and course, raw fields, floor and the rest are
// not compared.
bool TPClientLocationIsIdentical(const TPClientLocation* a, const TPClientLocation* b);
