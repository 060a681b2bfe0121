// Ranging: the beacon-ranging queries (always empty here) and the peer
// ranging state machine with its three states, by the companion's flags:
//   idle        neither flag;
//   requesting  fRequestingRanging: a one-shot request or response is out
//               (a response also has its timer armed);
//   ranging     fUpdatingRanging: continuous ranging as initiator or responder.
// Outside idle every request, response and start is refused; stops are
// accepted in every state.
//
// Ordering rules: the operations may be called from any thread and take the
// manager lock. Refusals, the time-out failure and the timer itself run later
// on the manager's run loop, so a caller never hears of a refusal inside its
// own call. The result handler takes the lock; the error handler does not.
#include <cstring>

#include "Client/TPClient.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "Protocol/TPProtocolNames.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Log/TPConsoleLog.h"

#include <syslog.h>

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

// Code 17: the ranging call was refused or its message did not go out.
// Private code 4: a response timed out.
constexpr long kErrorRangingRefused = 17;
constexpr long kErrorPrivateRangingTimedOut = 4;

// System trace points: a platform facility this platform does not have.
constexpr uint32_t kTraceRangingAccepted = 0x2b9300b1;
constexpr uint32_t kTraceRangingAnswered = 0x2b9300b2;
inline void systemTracePoint(uint32_t code, long argument) {
    (void)code;
    (void)argument;
}

// The parameter checks 1 and 2 of the peer operations.
void checkPeers(const TPArrayRef& peers) {
    if (!peers) TPRaiseInvalidParameter("peers != nil");
    if (!(peers->count() > 0)) TPRaiseInvalidParameter("peers.count > 0");
}

// The parameter checks 3 and 4 of a request or a response (NaN fails the first).
void checkTimeout(double timeout) {
    if (!(timeout > 0.0)) TPRaiseInvalidParameter("timeout > 0.0");
    if (!(timeout < kTPPeerRangingRequestTimeoutSecondsMax))
        TPRaiseInvalidParameter("timeout < kTPPeerRangingRequestTimeoutSecondsMax");
}

// Check 5, under the manager lock: results and failures must have somewhere to go.
void checkDelegate(const TPLocationManagerDelegate* delegate) {
    if (!delegate || !delegate->didRangePeers)
        throw TPInternalInconsistencyException("Delegate must respond to locationManager:didRangePeers:");
    if (!delegate->rangingDidFailForPeerWithError)
        throw TPInternalInconsistencyException(
            "Delegate must respond to locationManager:rangingDidFailForPeer:withError:");
}

// The data value under `key` of an event payload, or null.
TPDataRef payloadData(const TPDictionaryRef& payload, const char* key) {
    return payload ? payload->getAs<TPData>(key) : nullptr;
}

// Secure keyed decode of an array whose elements may be only of `classes`;
// null when the archive does not hold such an array.
TPArrayRef decodeArray(const TPDataRef& data, std::vector<std::string> classes) {
    if (!data) return nullptr;
    TPEnsureValueTypeArchiveClassesRegistered();
    classes.push_back("TPArray");
    std::string why;
    TPObjectRef root = TPKeyedUnarchiver::unarchivedObjectOfClasses(classes, data->bytes(), data->length(), &why);
    auto array = TPCast<TPArray>(root);
    if (!array) TP_LOG_ERROR_NEW(kTPLogCategoryProximity, "WRTT: undecodable ranging archive, %{public}s", why.c_str());
    return array;
}

bool isOngoing(const TPLocationManagerInternal& in) { return in.fRequestingRanging || in.fUpdatingRanging; }
}  // namespace

// ---- Queries ----

bool TPLocationManager::isRangingAvailable() { return TPClientIsRangingAvailable(); }
bool TPLocationManager::isPeerRangingAvailable() { return TPClientIsPeerRangingAvailable(); }

TPSetRef TPLocationManager::rangedRegions() {
    Lock lock(mutex_);
    auto copy = TPCast<TPSet>(internal_->rangedRegions()->copy());
    return copy ? copy : TPSet::create();
}

// ---- Refusal ----

void TPLocationManager::refuseRanging(const TPArrayRef& peers) {
    TPLocationManagerRef self = keepAlive();
    if (!self) return;
    TPClientPerformBlock(internal_->fClient, [self, peers] {
        Lock lock(self->mutex_);
        if (!peers) return;
        for (const TPObjectRef& item : peers->items()) {
            // Re-read for each peer: a callback may replace the delegate.
            TPLocationManagerDelegate* delegate = self->internal_->fDelegate;
            if (!delegate || !delegate->rangingDidFailForPeerWithError) return;
            delegate->rangingDidFailForPeerWithError(*self, TPCast<_TPRangingPeer>(item),
                                                     TPError::create(kTPErrorDomain, kErrorRangingRefused));
        }
    });
}

// ---- Operations ----

void TPLocationManager::requestRangingToPeers(const TPArrayRef& peers, double timeout) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received requestRangingToPeers, timeout, %{public}lf", timeout);
    checkPeers(peers);
    checkTimeout(timeout);
    systemTracePoint(kTraceRangingAccepted, 0);
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    checkDelegate(in.fDelegate);
    if (isOngoing(in)) {
        TP_LOG_STATUS(kTPLogCategoryClient, "Ignoring requestRangingToPeers due to ongoing ranging");
        refuseRanging(peers);
        return;
    }
    if (TPClientRequestRangingToPeers(in.fClient, peers, timeout))
        in.fRequestingRanging = true;
    else
        refuseRanging(peers);
}

void TPLocationManager::respondToRangingFromPeers(const TPArrayRef& peers, double timeout) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received respondToRangingFromPeers, timeout, %{public}lf", timeout);
    checkPeers(peers);
    checkTimeout(timeout);
    systemTracePoint(kTraceRangingAccepted, 0);
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    checkDelegate(in.fDelegate);
    if (isOngoing(in)) {
        TP_LOG_STATUS(kTPLogCategoryClient, "Ignoring respondToRangingFromPeers due to ongoing ranging.");
        refuseRanging(peers);
        return;
    }
    if (!TPClientRespondToRangingFromPeers(in.fClient, peers, timeout)) {
        refuseRanging(peers);
        return;
    }
    in.fRequestingRanging = true;
    // The context does not own the manager: destruction cancels the timer first.
    in.fRangingRequestTimer = TPClientScheduleTimer(in.fClient, timeout, &rangingRequestTimerCallout, this);
}

void TPLocationManager::startRangingToPeers(const TPArrayRef& peers, unsigned long interval) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received startRangingToPeers, interval, %{public}lu", interval);
    checkPeers(peers);
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    checkDelegate(in.fDelegate);
    if (isOngoing(in)) {
        TP_LOG_STATUS(kTPLogCategoryClient, "Ignoring startRangingToPeers due to ongoing ranging.");
        refuseRanging(peers);
        return;
    }
    if (TPClientStartRangingToPeers(in.fClient, peers, static_cast<double>(interval)))
        in.fUpdatingRanging = true;
    else
        refuseRanging(peers);
}

void TPLocationManager::stopRangingToPeers(const TPArrayRef& peers) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received stopRangingToPeers");
    checkPeers(peers);
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    checkDelegate(in.fDelegate);
    if (in.fRequestingRanging) in.cancelRangingRequest();
    in.fUpdatingRanging = false;
    if (!TPClientStopRangingToPeers(in.fClient, peers)) refuseRanging(peers);
}

void TPLocationManager::startRangingFromPeers(const TPArrayRef& peers) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received startRangingFromPeers");
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    checkDelegate(in.fDelegate);
    if (isOngoing(in)) {
        static const char kText[] = "Ignoring startRangingFromPeers due to ongoing ranging.";
        TPConsoleLogWrite(LOG_NOTICE, kText);
        TP_LOG(kTPLogCategoryGeneric, TPLogLevelWord::Debug, "%s", kText);
        refuseRanging(peers);
        return;
    }
    if (TPClientStartRangingFromPeers(in.fClient, peers))
        in.fUpdatingRanging = true;
    else
        refuseRanging(peers);
}

void TPLocationManager::stopRangingFromPeers(const TPArrayRef& peers) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received stopRangingFromPeers");
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    checkDelegate(in.fDelegate);
    if (in.fRequestingRanging) in.cancelRangingRequest();
    in.fUpdatingRanging = false;
    if (!TPClientStopRangingFromPeers(in.fClient, peers)) refuseRanging(peers);
}

// ---- Response timer ----

void TPLocationManager::rangingRequestTimerCallout(TPRunLoopTimer*, void* context) {
    auto* manager = static_cast<TPLocationManager*>(context);
    TPLocationManagerRef self = manager ? manager->keepAlive() : nullptr;
    if (self) self->onRangingRequestTimeout();
}

void TPLocationManager::onRangingRequestTimeout() {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received onRangingRequestTimeout");
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    if (!in.fRequestingRanging) return;  // the request ended before the timer fired
    in.cancelRangingRequest();
    TPClientStopRangingFromPeers(in.fClient, nullptr);
    TPLocationManagerRef self = keepAlive();
    if (!self) return;
    TPClientPerformBlock(in.fClient, [self] {
        Lock blockLock(self->mutex_);
        TPLocationManagerDelegate* delegate = self->internal_->fDelegate;
        if (delegate && delegate->rangingDidFailForPeerWithError)
            delegate->rangingDidFailForPeerWithError(*self, nullptr,
                                                     TPError::create(kTPErrorDomainPrivate, kErrorPrivateRangingTimedOut));
    });
}

// ---- Events ----

void TPLocationManager::onClientEventPeerRanging(const TPDictionaryRef& payload) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received onClientEventPeerRanging");
    TPLocationManagerRef self = keepAlive();
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    if (in.fRequestingRanging) {
        // A one-shot request ends with its first result.
        in.cancelRangingRequest();
        in.fUpdatingRanging = false;
        TPClientStopRangingToPeers(in.fClient, nullptr);
    }
    TPLocationManagerDelegate* delegate = in.fDelegate;
    if (!delegate || !delegate->didRangePeers) return;
    std::vector<_TPRangingPeerDistanceRef> distances;
    if (TPArrayRef decoded = decodeArray(payloadData(payload, kTPConnectionMessageRangingPeersKey),
                                         {"_TPRangingPeerDistance", "_TPRangingPeer", "TPDate"})) {
        for (const TPObjectRef& item : decoded->items())
            if (auto distance = TPCast<_TPRangingPeerDistance>(item)) distances.push_back(distance);
    }
    systemTracePoint(kTraceRangingAnswered, 0);
    delegate->didRangePeers(*this, distances);
}

void TPLocationManager::onClientEventPeerRangingError(const TPDictionaryRef& payload) {
    TP_LOG_INFO(kTPLogCategoryProximity, "WRTT: received onClientEventPeerRangingError");
    TPLocationManagerRef self = keepAlive();
    // The request flags are written under the manager's lock by callers on
    // other threads; the result handler holds it too.
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    if (in.fRequestingRanging) {
        in.cancelRangingRequest();
        in.fUpdatingRanging = false;
        TPClientStopRangingToPeers(in.fClient, nullptr);
    }
    if (!in.fDelegate || !in.fDelegate->rangingDidFailForPeerWithError) return;
    TPDataRef errorsData = payloadData(payload, kTPConnectionMessageErrorsKey);
    TPDataRef peersData = payloadData(payload, kTPConnectionMessageRangingPeersKey);
    if (!errorsData || !peersData) return;
    TPArrayRef peers = decodeArray(peersData, {"_TPRangingPeer"});
    TPArrayRef errors = decodeArray(errorsData, {"TPError"});
    size_t peerCount = peers ? peers->count() : 0;
    size_t errorCount = errors ? errors->count() : 0;
    if (peerCount != errorCount) {
        // Outside input: a mismatch drops the event rather than raising on
        // the run loop, which would end the process.
        TP_LOG_FAULT(kTPLogCategoryProximity, "Invalid parameter not satisfying: %{public}s",
                     "[peers count] == [errors count]");
        return;
    }
    TPErrorRef first = errorCount ? TPCast<TPError>(errors->at(0)) : nullptr;
    systemTracePoint(kTraceRangingAnswered, first ? first->code() : 0);
    for (size_t i = 0; i < peerCount; ++i) {
        TPLocationManagerDelegate* delegate = in.fDelegate;
        if (!delegate || !delegate->rangingDidFailForPeerWithError) return;
        delegate->rangingDidFailForPeerWithError(*this, TPCast<_TPRangingPeer>(peers->at(i)),
                                                 TPCast<TPError>(errors->at(i)));
    }
}

// ---- Companion ----

void TPLocationManagerInternal::cancelRangingRequest() {
    fRequestingRanging = false;
    fUpdatingRanging = false;
    if (fRangingRequestTimer) {
        TPClientCancelTimer(fClient, fRangingRequestTimer);
        fRangingRequestTimer.reset();
    }
}
