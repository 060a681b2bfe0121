// Outbound requests: each is one named message with a typed payload, kept for
// replay after a daemon restart or an interruption when the protocol table
// says the client replays it (a subscription state), else sent once.
//
// Every function may be called from any thread; each serialises on the client
// mutex, which the single sender takes again (recursively). A send blocks
// until the connection client's work queue has accepted the message, never
// until the daemon answers.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "Client/TPClientInternal.h"
#include "Protocol/TPProtocolMessages.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogSite.h"
#include "Shared/Platform/TPPlatformInfo.h"
#include "System/Archive/TPKeyedArchive.h"

namespace {
// Energy activity codes and kinds (marks are no-ops on this platform).
enum { kEnergyLocation = 1, kEnergyHeading = 2, kEnergySignificantChange = 3, kEnergyRegion = 4, kEnergyRanging = 5 };
// Location, heading and ranging are traced as begin first and as modify while their active flag is
// set. Regions and significant changes keep no such flag and are traced as modify throughout, with
// 0x10000 or 0x20000 telling start from stop.
enum { kEnergyBegin = 1, kEnergyModify = 2, kEnergyEnd = 3 };

bool capable(uint32_t bit) { return (TPPlatformInfo::instance().getProviders() & bit) != 0; }

// Region types other than circular and beacon pass without a capability check, and setRegionKeys
// then writes only their common keys.
bool regionCapable(const TPClientRegion& region) {
    if (region.type == kTPClientRegionTypeCircular) return capable(kTPPlatformProviderCircularRegionMonitoring);
    if (region.type == kTPClientRegionTypeBeacon) return capable(kTPPlatformProviderBeaconRegionMonitoring);
    return true;
}

// Writes the keys common to all regions, then those of the one attribute set that the type
// selects. withDesiredAccuracy matters for circles alone: a start or a state request carries the
// accuracy, a stop leaves it out.
void setRegionKeys(TPNameValuePair& payload, const TPClientRegion& region, bool withDesiredAccuracy) {
    payload.set(kTPConnectionMessageNameKey, region.identifier);
    payload.set(kTPConnectionMessageNotifyOnEntryKey, region.notifyOnEntry);
    payload.set(kTPConnectionMessageNotifyOnExitKey, region.notifyOnExit);
    payload.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(region.type));
    if (region.type == kTPClientRegionTypeBeacon) {
        const TPClientBeaconAttributes& beacon = region.beaconAttributes;
        payload.set(kTPConnectionMessageRegionDefinitionKey, static_cast<int>(beacon.definitionMask));
        payload.set(kTPConnectionMessageProximityUUIDKey, beacon.proximityUUID);
        payload.set(kTPConnectionMessageMajorKey, beacon.major);
        payload.set(kTPConnectionMessageMinorKey, beacon.minor);
        payload.set(kTPConnectionMessageNotifyEntryStateOnDisplayKey, beacon.notifyEntryStateOnDisplay);
    } else if (region.type == kTPClientRegionTypeCircular) {
        const TPClientCircularAttributes& circle = region.circularAttributes;
        payload.set(kTPConnectionMessageLatitudeKey, circle.center.latitude);
        payload.set(kTPConnectionMessageLongitudeKey, circle.center.longitude);
        payload.set(kTPConnectionMessageRadiusKey, circle.radius);
        if (withDesiredAccuracy) payload.set(kTPConnectionMessageDesiredAccuracyKey, circle.desiredAccuracy);
    }
}

// Region monitoring start (0x10000), stop (0x20000) and state request (0x30000).
bool sendRegionMessage(TPClientRef client, const TPClientRegion* region, const char* name, int subscribe,
                       long energyValue) {
    // subscribe has three values: 1 starts monitoring, 0 stops it and -1 asks for the state. A
    // state request carries no subscribe key, since it changes no subscription.
    if (!client || !region) return false;
    if (!regionCapable(*region)) return false;
    TPNameValuePair payload;
    if (subscribe >= 0) payload.set(kTPConnectionMessageSubscribeKey, subscribe != 0);
    setRegionKeys(payload, *region, subscribe != 0);
    // Held from here to the return, so the trace, the erased event and the queued message cannot
    // interleave with another request on this client.
    TPClientLock lock(client);
    TPClientDetail::energyTrace(kEnergyRegion, kEnergyModify,
                                TPClientDetail::energyActivityIdentifier(client->displayName, region->identifier),
                                energyValue, 0);
    // State requests take the ordinary sender, where the protocol table decides on replay. They
    // return before the erase below, so asking for a state does not forget the last region event.
    if (subscribe < 0) return TPClientSendMessage(client, name, payload);
    // A region started or stopped anew may report its transitions afresh.
    client->lastRegionEvent.erase(std::string(region->identifier, strnlen(region->identifier, sizeof region->identifier)));
    // Each monitored region is kept for replay under its identifier, so that
    // a daemon that restarted (or lost its regions file) gets them again.
    TPClientWaitForOutstandingRegistrations();
    // The keyed send bypasses TPClientDetail::sendMessage, so the wait and the null check made
    // there are repeated here.
    if (!client->connectionClient) return false;
    return client->connectionClient->sendKeyedMessage(TPConnectionMessage(name, payload), region->identifier,
                                                      subscribe != 0);
}

// The send result is dropped, which suits the void functions that call this. The sender takes the
// client mutex itself, so callers with no other state to guard need no lock of their own.
void sendSubscribe(TPClientRef client, const char* name, bool subscribe) {
    if (!client) return;
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageSubscribeKey, subscribe);
    TPClientSendMessage(client, name, payload);
}

// The flag is passed as the integer 1 or 0, where sendSubscribe passes a bool. The caller supplies
// the key because some settings have one of their own.
void sendEnabled(TPClientRef client, const char* name, const char* key, bool enabled) {
    if (!client) return;
    TPNameValuePair payload;
    payload.set(key, enabled ? 1 : 0);
    TPClientSendMessage(client, name, payload);
}

// DBL_MAX lies far outside the range of long, and converting it would be undefined, so it is
// traced as -1. Other values are cut to whole numbers, 90.7 becoming 90, and must fit in a long.
long energyLimit(double value) { return value == DBL_MAX ? -1 : static_cast<long>(value); }
}  // namespace

// ---- The sender ----

namespace TPClientDetail {
// Replay is chosen by message name alone: a name listed as Latest is passed on with cache set, all
// others without it. False means a null argument, no connection client, or a false result from its
// send.
bool sendMessage(TPClientRef client, const char* name, const TPNameValuePair& payload, bool coalesce) {
    if (!client || !name) return false;
    const bool cache = TPProtocolReplayOf(name) == TPProtocolReplay::Latest;
    TPClientLock lock(client);
    // Runs with the client mutex held, so whatever it waits for must be able to finish without
    // another thread needing that mutex.
    TPClientWaitForOutstandingRegistrations();
    if (!client->connectionClient) return false;
    return client->connectionClient->sendMessage(TPConnectionMessage(name, payload), cache, coalesce);
}
}  // namespace TPClientDetail

bool TPClientSendMessage(TPClientRef client, const char* name, const TPNameValuePair& payload) {
    return TPClientDetail::sendMessage(client, name, payload, false);
}

// ---- Location ----

extern "C" bool TPClientStartLocationUpdatesWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
    TPClientRef client, int desiredAccuracy, bool dynamicAccuracyReduction, bool /*alteredAccessoryLocations*/,
    double distanceFilter) {
    if (!client) return false;
    // The mutex is recursive, so the sender can lock it again. Holding it here keeps the active
    // flag and the message order in step: otherwise a concurrent stop could clear the flag and yet
    // be queued before this start.
    TPClientLock lock(client);
    // A first start is traced as begin; a repeated start, which only changes the settings, is
    // traced as modify until a stop clears the flag.
    TPClientDetail::energyTrace(kEnergyLocation, client->energyLocationActive ? kEnergyModify : kEnergyBegin, 0,
                                desiredAccuracy, static_cast<long>(distanceFilter));
    client->energyLocationActive = true;
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageSubscribeKey, true);
    payload.set(kTPConnectionMessageDesiredAccuracyKey, desiredAccuracy);
    payload.set(kTPConnectionMessageDistanceFilterKey, distanceFilter);
    payload.set(kTPConnectionMessageDynamicAccuracyReductionKey, dynamicAccuracyReduction);
    return TPClientSendMessage(client, kTPConnectionMessageLocation, payload);
}

extern "C" bool TPClientStartLocationUpdates(TPClientRef client, int desiredAccuracy, double distanceFilter) {
    return TPClientStartLocationUpdatesWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
        client, desiredAccuracy, false, false, distanceFilter);
}

extern "C" void TPClientStopLocationUpdates(TPClientRef client) {
    if (!client) return;
    TPClientLock lock(client);
    // Only an active session gets an end mark, so a second stop adds none. The unsubscribe message
    // is sent either way.
    if (client->energyLocationActive) TPClientDetail::energyTrace(kEnergyLocation, kEnergyEnd, 0, 0, 0);
    client->energyLocationActive = false;
    sendSubscribe(client, kTPConnectionMessageLocation, false);
}

extern "C" void TPClientStopLocationUpdatesAutoPaused(TPClientRef client) { TPClientStopLocationUpdates(client); }

// ---- Heading ----

extern "C" bool TPClientStartHeadingUpdates(TPClientRef client, int orientation, double headingFilter) {
    if (!client) return false;
    TPClientLock lock(client);
    TPClientDetail::energyTrace(kEnergyHeading, client->energyHeadingActive ? kEnergyModify : kEnergyBegin, 0,
                                static_cast<long>(headingFilter), 0);
    client->energyHeadingActive = true;
    // Zero, negative and NaN filters all fail the comparison and become -1.0, the value of
    // kTPClientHeadingFilterNone, while 5.0 stays 5.0. The trace above still gets the caller's own
    // number.
    client->headingFilter = headingFilter > 0 ? headingFilter : -1.0;
    client->orientation = orientation;
    // An unlisted code is still stored as the orientation but leaves the offset alone: 3 followed
    // by 7 gives orientation 7 with offset 90.0.
    switch (orientation) {
        case 1: client->orientationOffset = 0.0; break;
        case 2: client->orientationOffset = 180.0; break;
        case 3: client->orientationOffset = 90.0; break;
        case 4: client->orientationOffset = 270.0; break;
        default: break;  // keeps the previous offset
    }
    // Only a start that opens a new subscription arms calibration and resets its time. A later
    // call that just alters the filter or the orientation leaves both as they are.
    if (!client->headingSubscribed) {
        client->headingSubscribed = true;
        client->headingCalibrationArmed = true;
        client->headingCalibrationTime = -1.0;
    }
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageSubscribeKey, true);
    payload.set(kTPConnectionMessageHeadingFilterKey, client->headingFilter);
    return TPClientSendMessage(client, kTPConnectionMessageHeading, payload);
}

extern "C" void TPClientStopHeadingUpdates(TPClientRef client) {
    if (!client) return;
    TPClientLock lock(client);
    if (client->energyHeadingActive) TPClientDetail::energyTrace(kEnergyHeading, kEnergyEnd, 0, 0, 0);
    client->energyHeadingActive = false;
    client->headingSubscribed = false;
    sendSubscribe(client, kTPConnectionMessageHeading, false);
    // The cached heading is invalidated under the same lock as the unsubscribe, so a reader that
    // takes the lock afterwards finds -1.0 in both fields and not the last reading.
    client->heading.accuracy = -1.0;
    client->heading.timestamp = -1.0;
}

// ---- Significant location changes ----

extern "C" bool TPClientStartMonitoringSignificantLocationChanges(TPClientRef client) {
    if (!client || !capable(kTPPlatformProviderSignificantLocationChange)) return false;
    TPClientLock lock(client);
    // Cleared before the subscription goes out, so that the clear cannot remove a message received
    // in answer to it.
    if (client->connectionClient)
        client->connectionClient->clearLastReceived(kTPConnectionMessageSignificantLocationChange);
    TPClientDetail::energyTrace(kEnergySignificantChange, kEnergyModify,
                                TPClientDetail::energyActivityIdentifier(client->displayName, nullptr), 0x10000, 0);
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageSubscribeKey, true);
    return TPClientSendMessage(client, kTPConnectionMessageSignificantLocationChange, payload);
}

extern "C" bool TPClientStopMonitoringSignificantLocationChanges(TPClientRef client) {
    if (!client || !capable(kTPPlatformProviderSignificantLocationChange)) return false;
    TPClientLock lock(client);
    TPClientDetail::energyTrace(kEnergySignificantChange, kEnergyModify,
                                TPClientDetail::energyActivityIdentifier(client->displayName, nullptr), 0x20000, 0);
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageSubscribeKey, false);
    return TPClientSendMessage(client, kTPConnectionMessageSignificantLocationChange, payload);
}

// ---- Regions ----

extern "C" bool TPClientStartMonitoringRegion(TPClientRef client, const TPClientRegion* region) {
    return sendRegionMessage(client, region, kTPConnectionMessageRegionMonitoring, 1, 0x10000);
}

extern "C" bool TPClientStopMonitoringRegion(TPClientRef client, const TPClientRegion* region) {
    // The region's type and attributes are read and sent for a stop too, so the caller needs a
    // filled-in region and not just an identifier.
    return sendRegionMessage(client, region, kTPConnectionMessageRegionMonitoring, 0, 0x20000);
}

extern "C" bool TPClientRequestRegionState(TPClientRef client, const TPClientRegion* region) {
    // Checked here only so that the refusal is logged; sendRegionMessage repeats the test
    // silently. A null region skips the log and is turned down there.
    if (region && !regionCapable(*region)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Fence: TPClientRequestRegionState, unsupported fence type\n");
        return false;
    }
    return sendRegionMessage(client, region, kTPConnectionMessageRegionState, -1, 0x30000);
}

// ---- Beacon ranging ----

extern "C" bool TPClientSetRangedRegions(TPClientRef client, const TPClientRegion* regions, int count,
                                         bool subscribe) {
    if (!client || !capable(kTPPlatformProviderBeaconRanging)) return false;
    // A null array is accepted when count is zero or negative, since it is not read in that case.
    if (count > 0 && !regions) return false;
    TPClientLock lock(client);
    TPNameValuePair payload;
    if (count <= 0) {
        if (client->energyRangingActive) TPClientDetail::energyTrace(kEnergyRanging, kEnergyEnd, 0, 0, 0);
        client->energyRangingActive = false;
    } else {
        TPClientDetail::energyTrace(kEnergyRanging, client->energyRangingActive ? kEnergyModify : kEnergyBegin, 0,
                                    count, 0);
        client->energyRangingActive = true;
        for (int i = 0; i < count; ++i) {
            // The beacon attributes are read without a look at region.type, so the caller must
            // pass beacon regions.
            const TPClientRegion& region = regions[i];
            const TPClientBeaconAttributes& beacon = region.beaconAttributes;
            TPNameValuePair entry;
            entry.set(kTPConnectionMessageIdentifierKey, region.identifier);
            entry.set(kTPConnectionMessageRegionDefinitionKey, static_cast<int>(beacon.definitionMask));
            entry.set(kTPConnectionMessageProximityUUIDKey, beacon.proximityUUID);
            entry.set(kTPConnectionMessageMajorKey, beacon.major);
            entry.set(kTPConnectionMessageMinorKey, beacon.minor);
            payload.insert(kTPConnectionMessageRegionsKey, entry);
            payload.set(kTPConnectionMessageNotifyOnEntryKey, region.notifyOnEntry);
            payload.set(kTPConnectionMessageNotifyOnExitKey, region.notifyOnExit);
            payload.set(kTPConnectionMessageNotifyEntryStateOnDisplayKey, beacon.notifyEntryStateOnDisplay);
        }
    }
    payload.set(kTPConnectionMessageSubscribeKey, subscribe ? 1 : 0);
    return TPClientSendMessage(client, kTPConnectionMessageRanging, payload);
}

// ---- Peer ranging ----

bool TPClientRangePeersWithArchive(TPClientRef client, const std::vector<uint8_t>& archive, bool initiator,
                                   bool subscribe, double timeout) {
    if (!client || !capable(kTPPlatformProviderPeerRanging)) return false;
    TPClientLock lock(client);
    TPNameValuePair payload;
    if (!archive.empty()) payload.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(TPData::create(archive)));
    payload.set(kTPConnectionMessageRangingPeerTimeoutKey, timeout);
    payload.set(kTPConnectionMessageRangingPeerInitiatorKey, initiator);
    payload.set(kTPConnectionMessageSubscribeKey, subscribe);
    return TPClientSendMessage(client, kTPConnectionMessagePeerRanging, payload);
}

bool TPClientRangePeers(TPClientRef client, const TPObjectRef& peers, bool initiator, bool subscribe,
                        double timeout) {
    if (!client || !capable(kTPPlatformProviderPeerRanging)) return false;
    std::vector<uint8_t> archive;
    std::string why;
    // The buffer is cleared on failure so that no partial archive is sent. The request then goes
    // out without a peers key, just as it does for null peers.
    if (peers && !TPKeyedArchiver::archivedData(peers, archive, &why)) archive.clear();
    return TPClientRangePeersWithArchive(client, archive, initiator, subscribe, timeout);
}

// This and the five wrappers after it only choose initiator, subscribe and timeout: the side that
// initiates passes true first, the side that responds passes false, and stops pass subscribe false
// with a timeout of 0.0.
bool TPClientRequestRangingToPeers(TPClientRef client, const TPObjectRef& peers, double timeout) {
    return TPClientRangePeers(client, peers, true, true, timeout);
}
// The interval travels under the timeout key, so for equal numbers the message is the same as that
// of TPClientRequestRangingToPeers.
bool TPClientStartRangingToPeers(TPClientRef client, const TPObjectRef& peers, double interval) {
    return TPClientRangePeers(client, peers, true, true, interval);
}
bool TPClientStopRangingToPeers(TPClientRef client, const TPObjectRef& peers) {
    return TPClientRangePeers(client, peers, true, false, 0.0);
}
bool TPClientRespondToRangingFromPeers(TPClientRef client, const TPObjectRef& peers, double timeout) {
    return TPClientRangePeers(client, peers, false, true, timeout);
}
bool TPClientStartRangingFromPeers(TPClientRef client, const TPObjectRef& peers) {
    return TPClientRangePeers(client, peers, false, true, 0.0);
}
// Only the initiator flag sets this message apart from that of TPClientStopRangingToPeers.
bool TPClientStopRangingFromPeers(TPClientRef client, const TPObjectRef& peers) {
    return TPClientRangePeers(client, peers, false, false, 0.0);
}

// ---- Purpose ----

extern "C" bool TPClientSetPurpose(TPClientRef client, const char* purpose) {
    if (!client) return false;
    // One lock covers the stored purpose and the message, so with two callers at once the stored
    // value is also the one sent last.
    TPClientLock lock(client);
    if (purpose)
        client->purpose = purpose;
    else
        client->purpose.reset();
    TPNameValuePair payload;
    // A null purpose clears the stored one and sends the message without the key, while an empty
    // string is still sent as a value.
    if (purpose) payload.set(kTPConnectionMessagePurposeKey, purpose);
    return TPClientSendMessage(client, kTPConnectionMessagePurpose, payload);
}

// Looks in three places in order: the cached usage description, the bundle's dictionary, then the
// purpose from TPClientSetPurpose, which a usage description therefore hides. Returns null when
// none has a value.
TPStringRef TPClientGetPurpose(TPClientRef client) {
    if (!client) return nullptr;
    // Identity is constant after creation; the cached description and the
    // purpose are read under the mutex here (the lock is cheap and keeps the
    // read safe against a concurrent TPClientSetPurpose).
    TPClientLock lock(client);
    if (client->usageDescription) return TPStr(*client->usageDescription);
    if (!client->bundleIdentifier) {
        if (TPDictionaryRef info = TPClientDetail::bundleInfoDictionary(client->bundlePath)) {
            if (auto text = info->getAs<TPString>("YKLocationUsageDescription")) {
                // Only a text that was found is cached, letting later calls return early; while
                // the key is absent, each call asks for the dictionary again.
                client->usageDescription = text->str();
                return text;
            }
        }
    }
    return client->purpose ? TPStr(*client->purpose) : nullptr;
}

// ---- Settings ----

extern "C" void TPClientSetPersistentMonitoringEnabled(TPClientRef client, bool enabled) {
    sendEnabled(client, kTPConnectionMessagePersistentMonitoringEnabled, kTPConnectionMessageEnabledKey, enabled);
}

extern "C" void TPClientSetAllowsLocationPrompts(TPClientRef client, bool allows) {
    sendEnabled(client, kTPConnectionMessageAllowsLocationPrompts, kTPConnectionMessageEnabledKey, allows);
}

extern "C" void TPClientShowLocationPrompt(TPClientRef client, bool show) {
    sendEnabled(client, kTPConnectionMessageShowLocationPrompt, kTPConnectionMessageEnabledKey, show);
}

extern "C" void TPClientSetActivityType(TPClientRef client, long activityType) {
    if (!client) return;
    TPClientLock lock(client);
    client->activityType = activityType;
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageActivityTypeKey, activityType);
    TPClientSendMessage(client, kTPConnectionMessageActivityType, payload);
}

extern "C" void TPClientSetPausesLocationUpdatesAutomatically(TPClientRef client, bool pauses) {
    // Uses a key of its own in place of the shared enabled key, as does the map correction setting
    // below.
    sendEnabled(client, kTPConnectionMessagePausesLocationUpdatesAutomatically,
                kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey, pauses);
}

extern "C" void TPClientSetAllowsMapCorrection(TPClientRef client, bool allows) {
    sendEnabled(client, kTPConnectionMessageAllowsMapCorrection, kTPConnectionMessageAllowsMapCorrectionKey, allows);
}

// ---- Deferred updates ----

extern "C" void TPClientAllowDeferredLocationUpdates(TPClientRef client, double distance, double timeout) {
    if (!client) return;
    TPClientLock lock(client);
    // Only the trace maps DBL_MAX to -1; the payload carries distance and timeout as given. With
    // DBL_MAX and 60.0 the trace gets -1 and 60.
    TPClientDetail::energyTrace(kEnergyLocation, kEnergyModify, 0, energyLimit(distance), energyLimit(timeout));
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageBatchAllowedKey, true);
    payload.set(kTPConnectionMessageBatchDistanceKey, distance);
    payload.set(kTPConnectionMessageBatchTimeoutKey, timeout);
    TPClientSendMessage(client, kTPConnectionMessageBatch, payload);
}

// Reuses the batch message with allowed set to false and no distance or timeout. The trace is
// modify and not end, because the location session and its active flag are left alone.
extern "C" void TPClientDisallowDeferredLocationUpdates(TPClientRef client) {
    if (!client) return;
    TPClientLock lock(client);
    TPClientDetail::energyTrace(kEnergyLocation, kEnergyModify, 0, 0, 0);
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageBatchAllowedKey, false);
    TPClientSendMessage(client, kTPConnectionMessageBatch, payload);
}

// ---- Others ----

extern "C" void TPClientRegisterAsLocationClient(TPClientRef client) {
    if (!client) return;
    TPClientSendMessage(client, kTPConnectionMessageRegisterAsLocationClient, TPNameValuePair());
}

// The four vehicle functions keep no client state and check no capability. A null client is
// ignored in sendSubscribe, and a failed send goes unreported.
extern "C" void TPClientStartVehicleSpeedUpdates(TPClientRef client) {
    sendSubscribe(client, kTPConnectionMessageVehicleSpeed, true);
}
extern "C" void TPClientStopVehicleSpeedUpdates(TPClientRef client) {
    sendSubscribe(client, kTPConnectionMessageVehicleSpeed, false);
}
extern "C" void TPClientStartVehicleHeadingUpdates(TPClientRef client) {
    sendSubscribe(client, kTPConnectionMessageVehicleHeading, true);
}
extern "C" void TPClientStopVehicleHeadingUpdates(TPClientRef client) {
    sendSubscribe(client, kTPConnectionMessageVehicleHeading, false);
}

// Answers true for any client, null included, without touching its state or sending a message.
extern "C" bool TPClientShowHeadingCalibration(TPClientRef) { return true; }
