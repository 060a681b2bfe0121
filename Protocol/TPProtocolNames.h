// The wire vocabulary of the channels to the daemon: service names, the
// envelope keys of a registration-connection message, message names and
// payload keys. The texts are the protocol; client, daemon and tool all take
// them from here, so each is spelled once. What each message carries, and in
// which direction it travels, is in TPProtocolMessages.h.
#pragma once

// ---- Service names ----
#define kTPDaemonRegistrationServiceName "com.orvane.terraposd.desktop.registration"
// The last component tells the daemon's services apart; the part before it is shared. Each macro
// expands to a string literal, which lives as long as the program, so a plain pointer to it may be
// stored.
#define kTPMigSpiServiceName "com.orvane.terraposd.desktop.spi"
#define kTPMigSynchronousServiceName "com.orvane.terraposd.desktop.synchronous"
#define kTPMigSimulationServiceName "com.orvane.terraposd.desktop.simulation"
// Does not follow the pattern of the daemon's names: the case differs and there is no desktop
// component, so it cannot be built from their prefix.
#define kTPMigAgentServiceName "com.orvane.Terrapos.agent"

// ---- Envelope: one dictionary per message ----
#define kTPConnectionMessageNameKey "kTPConnectionMessageNameKey"                      // string, always
// The payload is one archived value nested in the envelope. A receiver has to unarchive it before
// it can look up any payload key.
#define kTPConnectionMessageInfoKey "kTPConnectionMessageInfoKey"                      // data: keyed archive of the payload
// A descriptor number has meaning only inside its own process, so it cannot travel as a plain
// number in the archived payload and has its own envelope entry. Receivers must accept a message
// without it.
#define kTPConnectionMessageFileDescriptorKey "kTPConnectionMessageFileDescriptorKey"  // descriptor, when attached

// ---- Message names ----
#define kTPConnectionMessageUUID "kTPConnectionMessageUUID"
// Use the macro, not its text: a misspelt macro fails to compile, while a misspelt literal builds
// and is then not found, with a null entry and replay None. The daemon's answer holds its result
// under kTPConnectionMessageResultKey.
#define kTPConnectionMessageRegistration "kTPConnectionMessageRegistration"
#define kTPConnectionMessageWatchdog "kTPConnectionMessageWatchdog"
// Travels both ways, so a lookup must say which direction it means. The client's side is replayed
// as Latest: after three subscription changes, just the third payload is sent again.
#define kTPConnectionMessageLocation "kTPConnectionMessageLocation"
#define kTPConnectionMessageHeading "kTPConnectionMessageHeading"
#define kTPConnectionMessageSignificantLocationChange "kTPConnectionMessageSignificantLocationChange"
// Replayed per region identifier. With regions A and B monitored, both states are sent again, and
// stopping A leaves B; keeping one payload under the message name would lose one of them.
#define kTPConnectionMessageRegionMonitoring "kTPConnectionMessageRegionMonitoring"
#define kTPConnectionMessageRegionState "kTPConnectionMessageRegionState"
#define kTPConnectionMessageRegionMonitoringError "kTPConnectionMessageRegionMonitoringError"
#define kTPConnectionMessageRegionMonitoringResponseDelayed "kTPConnectionMessageRegionMonitoringResponseDelayed"
#define kTPConnectionMessageRegionMonitoringSetupCompleted "kTPConnectionMessageRegionMonitoringSetupCompleted"
#define kTPConnectionMessageRanging "kTPConnectionMessageRanging"
#define kTPConnectionMessageRangingError "kTPConnectionMessageRangingError"
#define kTPConnectionMessagePeerRanging "kTPConnectionMessagePeerRanging"
// Reports errors per peer under kTPConnectionMessageErrorsKey, whereas kTPConnectionMessageError
// has an error code with a reason beside it.
#define kTPConnectionMessagePeerRangingError "kTPConnectionMessagePeerRangingError"
#define kTPConnectionMessagePurpose "kTPConnectionMessagePurpose"
#define kTPConnectionMessagePersistentMonitoringEnabled "kTPConnectionMessagePersistentMonitoringEnabled"
#define kTPConnectionMessageAllowsLocationPrompts "kTPConnectionMessageAllowsLocationPrompts"
// Sent by the client alone and not kept, so a daemon restart does not repeat the request.
#define kTPConnectionMessageShowLocationPrompt "kTPConnectionMessageShowLocationPrompt"
#define kTPConnectionMessageActivityType "kTPConnectionMessageActivityType"
#define kTPConnectionMessagePausesLocationUpdatesAutomatically "kTPConnectionMessagePausesLocationUpdatesAutomatically"
#define kTPConnectionMessageBatch "kTPConnectionMessageBatch"
#define kTPConnectionMessageAllowsMapCorrection "kTPConnectionMessageAllowsMapCorrection"
#define kTPConnectionMessageRegisterAsLocationClient "kTPConnectionMessageRegisterAsLocationClient"
#define kTPConnectionMessageVehicleSpeed "kTPConnectionMessageVehicleSpeed"
#define kTPConnectionMessageVehicleHeading "kTPConnectionMessageVehicleHeading"
#define kTPConnectionMessageError "kTPConnectionMessageError"
#define kTPConnectionMessageLocationUnavailable "kTPConnectionMessageLocationUnavailable"
// Travels only from the daemon, so its table entry lists no keys and has replay None.
#define kTPConnectionMessageAuthorizationStatus "kTPConnectionMessageAuthorizationStatus"
#define kTPConnectionMessageAutopauseStatus "kTPConnectionMessageAutopauseStatus"
#define kTPConnectionMessageRequireAgent "kTPConnectionMessageRequireAgent"

// ---- Payload keys ----
#define kTPConnectionMessageUUIDKey "kTPConnectionMessageUUIDKey"
// Some payload keys differ from a message name by the Key suffix alone, such as
// kTPConnectionMessageUUIDKey and kTPConnectionMessageUUID. Both are plain strings, so the
// compiler accepts one in place of the other.
#define kTPConnectionMessageBundleIdentifierKey "kTPConnectionMessageBundleIdentifierKey"
#define kTPConnectionMessageBundlePathKey "kTPConnectionMessageBundlePathKey"
#define kTPConnectionMessageSubscribeKey "kTPConnectionMessageSubscribeKey"
#define kTPConnectionMessageDesiredAccuracyKey "kTPConnectionMessageDesiredAccuracyKey"
#define kTPConnectionMessageDistanceFilterKey "kTPConnectionMessageDistanceFilterKey"
#define kTPConnectionMessageDynamicAccuracyReductionKey "kTPConnectionMessageDynamicAccuracyReductionKey"
#define kTPConnectionMessageHeadingFilterKey "kTPConnectionMessageHeadingFilterKey"
#define kTPConnectionMessageHeadingDataKey "kTPConnectionMessageHeadingDataKey"
#define kTPConnectionMessageNotifyOnEntryKey "kTPConnectionMessageNotifyOnEntryKey"
#define kTPConnectionMessageNotifyOnExitKey "kTPConnectionMessageNotifyOnExitKey"
#define kTPConnectionMessageRegionTypeKey "kTPConnectionMessageRegionTypeKey"
#define kTPConnectionMessageRegionDefinitionKey "kTPConnectionMessageRegionDefinitionKey"
#define kTPConnectionMessageProximityUUIDKey "kTPConnectionMessageProximityUUIDKey"
#define kTPConnectionMessageMajorKey "kTPConnectionMessageMajorKey"
#define kTPConnectionMessageMinorKey "kTPConnectionMessageMinorKey"
#define kTPConnectionMessageNotifyEntryStateOnDisplayKey "kTPConnectionMessageNotifyEntryStateOnDisplayKey"
#define kTPConnectionMessageLatitudeKey "kTPConnectionMessageLatitudeKey"
#define kTPConnectionMessageLongitudeKey "kTPConnectionMessageLongitudeKey"
#define kTPConnectionMessageRadiusKey "kTPConnectionMessageRadiusKey"
#define kTPConnectionMessageRegionsKey "kTPConnectionMessageRegionsKey"
#define kTPConnectionMessageIdentifierKey "kTPConnectionMessageIdentifierKey"
#define kTPConnectionMessageRangingPeersKey "kTPConnectionMessageRangingPeersKey"
#define kTPConnectionMessageRangingPeerTimeoutKey "kTPConnectionMessageRangingPeerTimeoutKey"
#define kTPConnectionMessageRangingPeerInitiatorKey "kTPConnectionMessageRangingPeerInitiatorKey"
#define kTPConnectionMessagePurposeKey "kTPConnectionMessagePurposeKey"
#define kTPConnectionMessageEnabledKey "kTPConnectionMessageEnabledKey"
#define kTPConnectionMessageActivityTypeKey "kTPConnectionMessageActivityTypeKey"
// The definition goes on past the backslash, which must stay the last character of this line; a
// trailing comment here would cut the macro off from its text.
#define kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey \
    "kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey"
#define kTPConnectionMessageBatchAllowedKey "kTPConnectionMessageBatchAllowedKey"
#define kTPConnectionMessageBatchDistanceKey "kTPConnectionMessageBatchDistanceKey"
#define kTPConnectionMessageBatchTimeoutKey "kTPConnectionMessageBatchTimeoutKey"
#define kTPConnectionMessageAllowsMapCorrectionKey "kTPConnectionMessageAllowsMapCorrectionKey"
#define kTPConnectionMessageAgentMessageKey "kTPConnectionMessageAgentMessageKey"
// Not the same key as the plural kTPConnectionMessageErrorsKey. The two differ by one letter, and
// mixing them up still compiles.
#define kTPConnectionMessageErrorKey "kTPConnectionMessageErrorKey"
#define kTPConnectionMessageStatusKey "kTPConnectionMessageStatusKey"
#define kTPConnectionMessageEventKey "kTPConnectionMessageEventKey"
#define kTPConnectionMessageLocationKey "kTPConnectionMessageLocationKey"
#define kTPConnectionMessageAlternateRegionKey "kTPConnectionMessageAlternateRegionKey"
#define kTPConnectionMessageBeaconsKey "kTPConnectionMessageBeaconsKey"
#define kTPConnectionMessageAutopauseStatusKey "kTPConnectionMessageAutopauseStatusKey"
#define kTPConnectionMessageAutopauseOverrideKey "kTPConnectionMessageAutopauseOverrideKey"
#define kTPConnectionMessageVehicleSpeedKey "kTPConnectionMessageVehicleSpeedKey"
#define kTPConnectionMessageVehicleHeadingKey "kTPConnectionMessageVehicleHeadingKey"
#define kTPConnectionMessageBeaconRegionKey "kTPConnectionMessageBeaconRegionKey"
#define kTPConnectionMessageCircularRegionKey "kTPConnectionMessageCircularRegionKey"
// The text on the wire is not the macro's name, so searching a dumped payload for the macro name
// finds nothing.
#define kTPConnectionMessageFitnessMatchKey "IsFitnessMatch"
// The daemon's answer to a registration: a TPClientRegistrationResult (int).
#define kTPConnectionMessageResultKey "kTPConnectionMessageResultKey"
// Beside the error code of "kTPConnectionMessageError": the failing reason.
#define kTPConnectionMessageErrorReasonKey "kTPConnectionMessageErrorReasonKey"
// The per-peer errors of "kTPConnectionMessagePeerRangingError".
#define kTPConnectionMessageErrorsKey "kTPConnectionMessageErrorsKey"
// A location payload: N packed 140-byte TPClientLocation records, oldest
// first, and N.
#define kTPClientLocationPayloadLocationsKey "Locations"
// Must agree with the length of the packed data: a count of 3 goes with 420 bytes, and the newest
// record then starts at byte 280.
#define kTPClientLocationPayloadCountKey "LocationCount"
