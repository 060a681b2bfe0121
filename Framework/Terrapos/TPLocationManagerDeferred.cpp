// Deferred updates and automatic pausing: the allow and disallow requests,
// the batch result, the interruption that ends pending deferred updates, the
// pausing setter with its platform checks, resume on becoming active and the
// autopause status.
//
// Ordering rules: allow, disallow, the pause setter, resume, the interruption
// and the autopause status take the manager lock. The batch result runs on the
// manager's run loop without it. The did-become-active observer may run on
// any thread; it only schedules the resume on the manager's run loop.
#include <atomic>
#include <mutex>

#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Base/TPThreadAnnotations.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
using TPLocationManagerDetail::markEnergyTrace;

// Code 11: deferred updates ended because the connection was interrupted.
constexpr long kErrorDeferredInterrupted = 11;
constexpr int kEnergyTraceDeferredCode = 0x60000;

// The pause setting's values: on, off (0: never set).
constexpr int32_t kPausesOn = 6;
constexpr int32_t kPausesOff = 4;

TPStdMutex gFactsMutex;
bool gFactsReplaced TP_GUARDED_BY(gFactsMutex) = false;
TPLocationManagerDetail::PlatformFacts gFacts TP_GUARDED_BY(gFactsMutex);
}  // namespace

TPLocationManagerDetail::PlatformFacts TPLocationManagerDetail::platformFacts() {
    TPLockGuard lock(gFactsMutex);
    return gFactsReplaced ? gFacts : PlatformFacts();
}

void TPLocationManagerDetail::setPlatformFactsForTesting(const PlatformFacts* facts) {
    TPLockGuard lock(gFactsMutex);
    gFactsReplaced = facts != nullptr;
    gFacts = facts ? *facts : PlatformFacts();
}

// ---- Deferred updates ----

bool TPLocationManager::deferredLocationUpdatesAvailable() {
    return TPClientIsBatchedLocationUpdatesAvailable(nullptr);
}

void TPLocationManager::allowDeferredLocationUpdatesUntilTraveled(double distance, double timeout) {
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    // Pending from here on, also when a check below fails: an interruption
    // then still ends the period with code 11.
    in.fBatchingLocation = true;
    if (!in.fDelegate || !in.fDelegate->didUpdateLocations)
        throw TPInternalInconsistencyException("Delegate must respond to locationManager:didUpdateLocations:");
    if (!TPLocationManagerDetail::platformFacts().declaresLocationBackgroundMode)
        throw TPInternalInconsistencyException(
            "Application must support the location background mode (in app's Info.plist, "
            "{PXBackgroundModes=(location);}");
    TPClientAllowDeferredLocationUpdates(in.fClient, distance, timeout);
}

void TPLocationManager::disallowDeferredLocationUpdates() {
    Lock lock(mutex_);
    // fBatchingLocation stays set until the daemon's batch result arrives.
    TPClientDisallowDeferredLocationUpdates(internal_->fClient);
}

// ---- Automatic pausing ----

bool TPLocationManager::pausesLocationUpdatesAutomatically() const {
    return internal_->PausesLocationUpdatesAutomatically() > kPausesOff;
}

void TPLocationManager::setPausesLocationUpdatesAutomatically(bool pauses) {
    Lock lock(mutex_);
    TPLocationManagerDetail::PlatformFacts facts = TPLocationManagerDetail::platformFacts();
    if (!facts.isHostApplication) throw TPInternalInconsistencyException("Non-UI clients cannont be autopaused");
    if (!facts.supportsAutomaticPausing) return;
    int32_t value = pauses ? kPausesOn : kPausesOff;
    internal_->setPausesLocationUpdatesAutomatically(value);
    // Pausing turned off while paused: updates resume at once.
    if (internal_->fPaused && value <= kPausesOff) startUpdatingLocation();
}

void TPLocationManager::pauseLocationUpdates(bool) {}

void TPLocationManager::resumeLocationUpdates() {
    Lock lock(mutex_);
    if (internal_->fPaused) startUpdatingLocation();
}

void TPLocationManager::onDidBecomeActive() {
    // The observer is registered for PXApplicationDidBecomeActiveNotification
    // only, so no other name reaches here.
    TPLocationManagerRef self = keepAlive();
    if (!self) return;
    TPClientPerformBlock(internal_->fClient, [self] { self->resumeLocationUpdates(); });
}

void TPLocationManagerInternal::setPausesLocationUpdatesAutomatically(int32_t pauses) {
    fPausesLocationUpdatesAutomatically = pauses;
    // Sent as the setting's own value (6 or 4), cached so that a daemon
    // restart sees it again.
    TPNameValuePair payload;
    payload.set(kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey, static_cast<int>(pauses));
    TPClientSendMessage(fClient, kTPConnectionMessagePausesLocationUpdatesAutomatically, payload);
}

void TPLocationManagerInternal::stopUpdatingLocationAutoPaused() {
    fUpdatingLocation = false;
    fPaused = true;
    TPClientStopLocationUpdatesAutoPaused(fClient);
}

// ---- Events ----

void TPLocationManager::onClientEventBatch(const TPDictionaryRef&) {
    TPLocationManagerInternal& in = *internal_;
    bool success = false;
    TPClientError result{};
    if (!TPClientGetBatchResult(in.fClient, &success, &result)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get batch result");
        return;
    }
    TPErrorRef error = result.error == -1 ? nullptr : TPError::create(kTPErrorDomain, result.error);
    TPLocationManagerRef self = keepAlive();
    TPLocationManagerDelegate* delegate = in.fDelegate;
    if (delegate && delegate->didFinishDeferredUpdatesWithError) {
        markEnergyTrace(in.fClient, kEnergyTraceDeferredCode, 1);
        delegate->didFinishDeferredUpdatesWithError(*this, error);
    } else {
        markEnergyTrace(in.fClient, kEnergyTraceDeferredCode, 0);
    }
    std::string text = error ? error->description() : "success";
    TP_LOG_STATUS(kTPLogCategoryClient, "Finished deferred updates: %s", text.c_str());
    in.fBatchingLocation = false;
}

void TPLocationManager::onClientEventInterrupted(const TPDictionaryRef&) {
    TPLocationManagerRef self = keepAlive();
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    if (!in.fBatchingLocation) return;
    TPErrorRef error = TPError::create(kTPErrorDomain, kErrorDeferredInterrupted);
    TPLocationManagerDelegate* delegate = in.fDelegate;
    if (delegate && delegate->didFinishDeferredUpdatesWithError) {
        markEnergyTrace(in.fClient, kEnergyTraceDeferredCode, 1);
        delegate->didFinishDeferredUpdatesWithError(*this, error);
    } else {
        markEnergyTrace(in.fClient, kEnergyTraceDeferredCode, 0);
    }
    in.fBatchingLocation = false;
}

void TPLocationManager::onClientEventAutopauseStatus(const TPDictionaryRef&) {
    Lock lock(mutex_);
    bool paused = false, override = false;
    if (!TPClientGetAutopauseState(internal_->fClient, &paused, &override)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get updated paused state");
        return;
    }
    if (paused) pauseLocationUpdates(override);
}
