// Region monitoring: the requests (start, stop, state), the daemon's list of
// monitored regions, persistent and significant-change monitoring, the class
// queries, and the five region events turned into delegate calls.
//
// Ordering rules: requests take the manager lock and may come from any
// thread. The event handlers run on the manager's run loop without the lock.
// A failed start is reported by a block scheduled on that run loop, so the
// delegate hears of it after startMonitoringForRegion has returned; the block
// takes the lock when it runs.
#include <cstdlib>
#include <cstring>

#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"
#include "Shared/Logging/TPLogSite.h"

// Its value in the error's user info is a circular region. Only the delayed-response event fills
// it in.
const char* const kTPErrorUserInfoAlternateRegionKey = "kTPErrorUserInfoAlternateRegionKey";

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
using TPLocationManagerDetail::markEnergyTrace;

// Energy trace codes of the region deliveries.
constexpr int kEnergyTraceRegionEntry = 0xa0000;
// Exits and state reports share this code, so one exit event marks it more than once: for the exit
// callbacks and again for the state callback.
constexpr int kEnergyTraceRegionExitOrState = 0xb0000;

// Region states handed to didDetermineStateForRegion.
constexpr int kRegionStateUnknown = 0;
constexpr int kRegionStateInside = 1;
constexpr int kRegionStateOutside = 2;

// Region event kinds of a region monitoring message.
constexpr int kRegionEventEntry = 0;
// Event kinds and region states are numbered differently and must be mapped: kind 0, an entry, is
// state 1, and kind 1, an exit, is state 2.
constexpr int kRegionEventExit = 1;

// Code 5: monitoring of the region failed to start. Code 7: the daemon
// answers late.
constexpr long kErrorRegionMonitoringFailure = 5;
constexpr long kErrorRegionMonitoringResponseDelayed = 7;
}  // namespace

// ---- Requests ----

void TPLocationManager::startMonitoringForRegion(const TPObjectRef& region) {
    // The cast gives null both for a null argument and for an object that is not a region. Either
    // way no record is built, and the call takes the failure path below with a null region.
    TPRegionRef typed = std::dynamic_pointer_cast<TPRegion>(region);
    bool haveRecord = false;
    TPClientRegion record;
    if (typed) {
        record = typed->clientRegion();
        haveRecord = true;
    }
    // The mutex is recursive because the failure block further down calls the delegate with the
    // lock held, and the delegate may start monitoring again on the same thread.
    Lock lock(mutex_);
    // Without a record the client is not called at all. On success nothing is reported from here;
    // the delegate hears of it through onClientEventRegionSetupCompleted.
    if (haveRecord && TPClientStartMonitoringRegion(internal_->fClient, &record)) return;
    // Reported later on the manager's run loop: callers may start monitoring
    // from inside a delegate call and must not be re-entered from here.
    TPLocationManagerRef self = keepAlive();
    // With no reference to hold the manager alive the block could outlive it, so the failure goes
    // unreported.
    if (!self) return;
    // Both captures are copies, since the block runs after this call has returned: `self` keeps
    // the manager alive and `typed` the region.
    TPClientPerformBlock(internal_->fClient, [self, typed] {
        Lock blockLock(self->mutex_);
        // Looked up when the block runs and not when it is queued. A delegate set in between gets
        // the report, and one cleared in between is not called.
        TPLocationManagerDelegate* delegate = self->internal_->fDelegate;
        if (delegate && delegate->monitoringDidFailForRegionWithError)
            delegate->monitoringDidFailForRegionWithError(*self, typed,
                                                          TPError::create(kTPErrorDomain, kErrorRegionMonitoringFailure));
    });
}

// The second argument is ignored; the accuracy or distance a caller passes has no effect on the
// request.
void TPLocationManager::startMonitoringForRegion(const TPObjectRef& region, double) {
    startMonitoringForRegion(region);
}

void TPLocationManager::stopMonitoringForRegion(const TPObjectRef& region) {
    Lock lock(mutex_);
    TPRegionRef typed = std::dynamic_pointer_cast<TPRegion>(region);
    // A null or foreign object is ignored without a report, where a start would tell the delegate
    // of a failure.
    if (!typed) return;
    TPClientRegion record = typed->clientRegion();
    TPClientStopMonitoringRegion(internal_->fClient, &record);
}

void TPLocationManager::requestStateForRegion(const TPObjectRef& region) {
    Lock lock(mutex_);
    // Null is a caller's mistake and raises, while an object of another class is ignored below.
    // The lock guard releases the mutex as the exception leaves.
    if (!region) TPRaiseInvalidParameter("region != nil");
    TPRegionRef typed = std::dynamic_pointer_cast<TPRegion>(region);
    if (!typed) return;
    TPClientRegion record = typed->clientRegion();
    // The state is not returned here; onClientEventRegionState hands it to the delegate.
    TPClientRequestRegionState(internal_->fClient, &record);
}

// Builds a new set on each call and never returns null: if the client cannot supply its list, the
// set is empty.
TPSetRef TPLocationManager::monitoredRegions() {
    Lock lock(mutex_);
    TPSetRef regions = TPSet::create();
    TPClientRegion* records = nullptr;
    int count = 0;
    if (!TPClientCopyMonitoredRegions(internal_->fClient, &records, &count)) return regions;
    for (int i = 0; i < count; ++i) {
        // Only circular records that convert to a region are added, so the set may hold fewer
        // entries than `count`.
        if (records[i].type != kTPClientRegionTypeCircular) continue;
        if (TPCircularRegionRef region = TPCircularRegion::initWithClientRegion(records[i])) regions->add(region);
    }
    // The client hands over the array, which is plain C memory and so is released with free. The
    // regions in the set were built from the records and are kept by the set.
    free(records);
    return regions;
}

double TPLocationManager::maximumRegionMonitoringDistance() {
    Lock lock(mutex_);
    // Starts at the constant and the result of the call is not checked, so this is the answer
    // whenever the client leaves the value alone.
    double distance = kTPClientMaximumRegionMonitoringDistance;
    TPClientGetMaximumRegionMonitoringDistance(internal_->fClient, &distance);
    return distance;
}

// Answers from the manager's own copy of the setting, without asking the client.
bool TPLocationManager::isPersistentMonitoringEnabled() const { return internal_->fPersistentMonitoringEnabled; }

void TPLocationManager::setPersistentMonitoringEnabled(bool enabled) {
    TPClientSetPersistentMonitoringEnabled(internal_->fClient, enabled);
    // Keeps the copy that the getter reads in step with what the client was told.
    internal_->fPersistentMonitoringEnabled = enabled;
}

void TPLocationManager::startMonitoringSignificantLocationChanges() {
    Lock lock(mutex_);
    TPClientStartMonitoringSignificantLocationChanges(internal_->fClient);
}

void TPLocationManager::stopMonitoringSignificantLocationChanges() {
    Lock lock(mutex_);
    TPClientStopMonitoringSignificantLocationChanges(internal_->fClient);
}

// ---- Class queries ----

bool TPLocationManager::significantLocationChangeMonitoringAvailable() {
    return TPClientIsSignificantLocationChangeMonitoringAvailable();
}

bool TPLocationManager::regionMonitoringAvailable() {
    // Circular is the one region type this class handles, so its availability stands for region
    // monitoring as a whole.
    return TPClientIsRegionMonitoringAvailable(kTPClientRegionTypeCircular);
}

bool TPLocationManager::regionMonitoringEnabled() { return TPClientIsRegionMonitoringEnabled(); }

bool TPLocationManager::isMonitoringAvailableForClass(const std::string& className) {
    // The base class name gets the same answer as the circular one. The match is exact and
    // case-sensitive, so an empty or unknown name yields false.
    if (className == "TPCircularRegion" || className == "TPRegion") return regionMonitoringAvailable();
    return false;
}

// ---- Events ----

void TPLocationManager::onClientEventRegion(const TPDictionaryRef&) {
    TPLocationManagerInternal& in = *internal_;
    TPClientRegion record;
    std::memset(&record, 0, sizeof record);
    // Matches neither entry nor exit, so an event without a known kind skips both branches and is
    // reported with the unknown state.
    int kind = -1;
    TPClientLocation locationRecord = kTPClientLocationInvalid;
    // The dictionary argument is unused; the event's contents are fetched from the client.
    if (!TPClientGetRegionEvent(in.fClient, &record, &kind, &locationRecord)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get region monitoring event");
        return;
    }
    if (record.type != kTPClientRegionTypeCircular) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Fence: onClientEventRegion, unknown region type, %d", record.type);
        return;
    }
    // Holds the manager until the handler ends. A callback may drop the last outside reference,
    // and `in` and `this` are still used after it.
    TPLocationManagerRef self = keepAlive();
    TPRegionRef region = TPCircularRegion::initWithClientRegion(record);
    TPLocationRef location = TPLocation::initWithClientLocation(locationRecord);
    // The delegate is read before each call: a callback may replace it.
    auto delegate = [&in] { return in.fDelegate; };

    int state = kRegionStateUnknown;
    if (kind == kRegionEventEntry) {
        state = kRegionStateInside;
        if (region && delegate() && delegate()->didEnterRegionWithLocation) {
            // The last argument tells which callback is used: 2 for the one with a location, 1 for
            // the plain one, 0 for none.
            markEnergyTrace(in.fClient, kEnergyTraceRegionEntry, 2);
            delegate()->didEnterRegionWithLocation(*this, region, location);
        } else if (delegate() && delegate()->didEnterRegion) {
            // Also reached when the record gave no region, even if the callback with a location is
            // set; the plain callback then receives a null region.
            markEnergyTrace(in.fClient, kEnergyTraceRegionEntry, 1);
            delegate()->didEnterRegion(*this, region);
        } else {
            markEnergyTrace(in.fClient, kEnergyTraceRegionEntry, 0);
        }
    } else if (kind == kRegionEventExit) {
        state = kRegionStateOutside;
        if (region && delegate() && delegate()->didExitRegionWithLocation) {
            markEnergyTrace(in.fClient, kEnergyTraceRegionExitOrState, 2);
            delegate()->didExitRegionWithLocation(*this, region, location);
        }
        // A separate test and not an else: a delegate with both exit callbacks gets both, the one
        // with the location first. On entry only one of the two is called.
        if (delegate() && delegate()->didExitRegion) {
            markEnergyTrace(in.fClient, kEnergyTraceRegionExitOrState, 1);
            delegate()->didExitRegion(*this, region);
        } else {
            markEnergyTrace(in.fClient, kEnergyTraceRegionExitOrState, 0);
        }
    }
    // Follows every event that gets this far, after the entry or exit callback: kind 0 reports
    // state 1, kind 1 reports state 2, and another kind reports 0.
    if (delegate() && delegate()->didDetermineStateForRegion) {
        markEnergyTrace(in.fClient, kEnergyTraceRegionExitOrState, 1);
        delegate()->didDetermineStateForRegion(*this, state, region);
    } else {
        markEnergyTrace(in.fClient, kEnergyTraceRegionExitOrState, 0);
    }
}

void TPLocationManager::onClientEventRegionState(const TPDictionaryRef&) {
    TPLocationManagerInternal& in = *internal_;
    TPClientRegion record;
    std::memset(&record, 0, sizeof record);
    int state = 0;
    if (!TPClientGetRegionState(in.fClient, &record, &state)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get the region state");
        return;
    }
    // Tested before the region type, so without a listener an unknown type is not logged either.
    if (!in.fDelegate || !in.fDelegate->didDetermineStateForRegion) {
        markEnergyTrace(in.fClient, kEnergyTraceRegionExitOrState, 0);
        return;
    }
    if (record.type != kTPClientRegionTypeCircular) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Fence: onClientEventRegionState, unknown region type, %d", record.type);
        return;
    }
    TPLocationManagerRef self = keepAlive();
    TPRegionRef region = TPCircularRegion::initWithClientRegion(record);
    int delivered = state;
    // Only 1 and 2 pass unchanged. A state of 7 is logged and delivered as 0, and a 0 from the
    // daemon takes the same path and is logged too.
    if (state != kRegionStateInside && state != kRegionStateOutside) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Fence: onClientEventRegionState, invalid state, %d", state);
        delivered = kRegionStateUnknown;
    }
    markEnergyTrace(in.fClient, kEnergyTraceRegionExitOrState, 1);
    in.fDelegate->didDetermineStateForRegion(*this, delivered, region);
}

void TPLocationManager::onClientEventRegionError(const TPDictionaryRef&) {
    TPLocationManagerInternal& in = *internal_;
    TPClientRegion record;
    std::memset(&record, 0, sizeof record);
    TPClientError error{};
    if (!TPClientGetRegionError(in.fClient, &record, &error)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get region monitoring event");
        return;
    }
    // An unknown type does not end this handler: the type is logged and the error is still
    // delivered, with a null region.
    TPRegionRef region;
    if (record.type == kTPClientRegionTypeCircular)
        region = TPCircularRegion::initWithClientRegion(record);
    else
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Fence: onClientEventRegionError, unknown region type, %d", record.type);
    TPLocationManagerRef self = keepAlive();
    TPLocationManagerDelegate* delegate = in.fDelegate;
    if (delegate && delegate->monitoringDidFailForRegionWithError)
        delegate->monitoringDidFailForRegionWithError(*this, region, TPError::create(kTPErrorDomain, error.error));
}

void TPLocationManager::onClientEventRegionResponseDelayed(const TPDictionaryRef&) {
    TPLocationManagerInternal& in = *internal_;
    // The second record is meaningful only when `hasAlternate` comes back true.
    TPClientRegion record, alternate;
    std::memset(&record, 0, sizeof record);
    std::memset(&alternate, 0, sizeof alternate);
    bool hasAlternate = false;
    if (!TPClientGetRegionResponseDelayed(in.fClient, &record, &hasAlternate, &alternate)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get region monitoring event");
        return;
    }
    // Delayed answers concern circular regions only, whatever type the record names.
    TPRegionRef region = TPCircularRegion::initWithClientRegion(record);
    // Stays null unless there is an alternate that converts to a region, so a delegate must expect
    // an error without user info.
    TPDictionaryRef userInfo;
    if (hasAlternate) {
        if (TPCircularRegionRef other = TPCircularRegion::initWithClientRegion(alternate)) {
            userInfo = TPDictionary::create();
            userInfo->set(kTPErrorUserInfoAlternateRegionKey, other);
        }
    }
    TPLocationManagerRef self = keepAlive();
    TPLocationManagerDelegate* delegate = in.fDelegate;
    // A delay uses the same callback as a failure; the delegate tells them apart by the code, 7
    // here against 5 for a failed start.
    if (delegate && delegate->monitoringDidFailForRegionWithError)
        delegate->monitoringDidFailForRegionWithError(
            *this, region, TPError::create(kTPErrorDomain, kErrorRegionMonitoringResponseDelayed, userInfo));
}

void TPLocationManager::onClientEventRegionSetupCompleted(const TPDictionaryRef&) {
    TPLocationManagerInternal& in = *internal_;
    TPClientRegion record;
    std::memset(&record, 0, sizeof record);
    if (!TPClientGetRegionSetupCompleted(in.fClient, &record)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get region monitoring event");
        return;
    }
    if (record.type != kTPClientRegionTypeCircular) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Client region type %d is not supported", record.type);
        return;
    }
    TPLocationManagerRef self = keepAlive();
    TPRegionRef region = TPCircularRegion::initWithClientRegion(record);
    TPLocationManagerDelegate* delegate = in.fDelegate;
    // The successful end of a start request. Without a region there is nothing to name, so the
    // delegate is not called.
    if (region && delegate && delegate->didStartMonitoringForRegion) delegate->didStartMonitoringForRegion(*this, region);
}
