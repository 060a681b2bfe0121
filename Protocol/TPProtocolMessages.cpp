/*
 * Holds the protocol's message table as compile-time data and answers lookups in it by name. Each
 * row joins a message name to the directions it may travel, a replay policy and a list of payload
 * keys; the key lists are separate arrays above the table, and some serve several rows. One
 * function hands out the whole table, and the other two scan it from the top and stop at the first
 * matching name. Nothing here changes at run time, so the lookups need no setup and no order of
 * calls.
 */
#include "Protocol/TPProtocolMessages.h"

#include <iterator>

namespace {
using K = TPProtocolValueKind;
using R = TPProtocolReplay;
constexpr uint8_t kToDaemon = kTPProtocolToDaemon;
constexpr uint8_t kToClient = kTPProtocolToClient;
// Directions are bits, so a row marked with both passes the mask test in TPProtocolFindMessage for
// either one.
constexpr uint8_t kBoth = kTPProtocolToDaemon | kTPProtocolToClient;

// A row holds a single key list, so a message that travels both ways has no separate list for each
// direction.
constexpr TPProtocolKey kUUIDKeys[] = {{kTPConnectionMessageUUIDKey, K::String, true}};
constexpr TPProtocolKey kRegistrationKeys[] = {{kTPConnectionMessageBundleIdentifierKey, K::String, false},
                                               {kTPConnectionMessageBundlePathKey, K::String, false}};
// Desired accuracy is an Int here but a Double in the region lists: a key's kind depends on the
// message that carries it, not on the key's name alone.
constexpr TPProtocolKey kLocationKeys[] = {{kTPConnectionMessageSubscribeKey, K::Bool, true},
                                           {kTPConnectionMessageDesiredAccuracyKey, K::Int, false},
                                           {kTPConnectionMessageDistanceFilterKey, K::Double, false},
                                           {kTPConnectionMessageDynamicAccuracyReductionKey, K::Bool, false}};
constexpr TPProtocolKey kHeadingKeys[] = {{kTPConnectionMessageSubscribeKey, K::Bool, true},
                                          {kTPConnectionMessageHeadingFilterKey, K::Double, false}};
// Shared by the significant location change, vehicle speed and vehicle heading rows; a key added
// here reaches all three.
constexpr TPProtocolKey kSubscribeKeys[] = {{kTPConnectionMessageSubscribeKey, K::Bool, true}};
// A region's keys; the subscribe key comes first for monitoring only.
#define TP_REGION_KEYS                                                                       \
    {kTPConnectionMessageNameKey, K::String, true},                                          \
        {kTPConnectionMessageNotifyOnEntryKey, K::Bool, false},                              \
        {kTPConnectionMessageNotifyOnExitKey, K::Bool, false},                               \
        {kTPConnectionMessageRegionTypeKey, K::Int, true},                                   \
        {kTPConnectionMessageRegionDefinitionKey, K::Int, false},                            \
        {kTPConnectionMessageProximityUUIDKey, K::String, false},                            \
        {kTPConnectionMessageMajorKey, K::Int, false}, {kTPConnectionMessageMinorKey, K::Int, false}, \
        {kTPConnectionMessageNotifyEntryStateOnDisplayKey, K::Bool, false},                  \
        {kTPConnectionMessageLatitudeKey, K::Double, false},                                 \
        {kTPConnectionMessageLongitudeKey, K::Double, false},                                \
        {kTPConnectionMessageRadiusKey, K::Double, false},                                   \
        {kTPConnectionMessageDesiredAccuracyKey, K::Double, false}
// Beacon keys (UUID, major, minor) and circular keys (latitude, longitude, radius) sit side by
// side in one flat list, all flagged false. Only subscribe, name and region type are flagged true,
// so the list itself does not tie the other keys to a region type.
constexpr TPProtocolKey kRegionMonitoringKeys[] = {{kTPConnectionMessageSubscribeKey, K::Bool, true},
                                                   TP_REGION_KEYS};
constexpr TPProtocolKey kRegionStateKeys[] = {TP_REGION_KEYS};
#undef TP_REGION_KEYS
// Subscribe is an Int in this list and a Bool in the others that have it, so code that handles the
// key cannot assume one kind.
constexpr TPProtocolKey kRangingKeys[] = {{kTPConnectionMessageSubscribeKey, K::Int, true},
                                          {kTPConnectionMessageRegionsKey, K::Any, false},
                                          {kTPConnectionMessageNotifyOnEntryKey, K::Bool, false},
                                          {kTPConnectionMessageNotifyOnExitKey, K::Bool, false},
                                          {kTPConnectionMessageNotifyEntryStateOnDisplayKey, K::Bool, false}};
constexpr TPProtocolKey kPeerRangingKeys[] = {{kTPConnectionMessageSubscribeKey, K::Bool, true},
                                              {kTPConnectionMessageRangingPeersKey, K::Data, false},
                                              {kTPConnectionMessageRangingPeerTimeoutKey, K::Double, false},
                                              {kTPConnectionMessageRangingPeerInitiatorKey, K::Bool, false}};
constexpr TPProtocolKey kPurposeKeys[] = {{kTPConnectionMessagePurposeKey, K::String, true}};
// Shared by three rows whose replay policies differ: showing the prompt has None, the other two
// have Latest. The value is declared as an Int, not a Bool.
constexpr TPProtocolKey kEnabledKeys[] = {{kTPConnectionMessageEnabledKey, K::Int, true}};
constexpr TPProtocolKey kActivityTypeKeys[] = {{kTPConnectionMessageActivityTypeKey, K::Int, true}};
constexpr TPProtocolKey kPausesKeys[] = {{kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey, K::Int, true}};
constexpr TPProtocolKey kBatchKeys[] = {{kTPConnectionMessageBatchAllowedKey, K::Bool, true},
                                        {kTPConnectionMessageBatchDistanceKey, K::Double, false},
                                        {kTPConnectionMessageBatchTimeoutKey, K::Double, false}};
constexpr TPProtocolKey kMapCorrectionKeys[] = {{kTPConnectionMessageAllowsMapCorrectionKey, K::Int, true}};

// Names must stay unique, because both lookups stop at the first match and a second row with the
// same name would never be reached. Region monitoring is the only row with PerKey replay, and
// every row that goes only to the client has None.
constexpr TPProtocolMessage kMessages[] = {
    // The client's messages (some are answered under the same name).
    {kTPConnectionMessageUUID, kToDaemon, R::Latest, kUUIDKeys},
    {kTPConnectionMessageRegistration, kBoth, R::Latest, kRegistrationKeys},
    {kTPConnectionMessageWatchdog, kToDaemon, R::None, {}},
    {kTPConnectionMessageLocation, kBoth, R::Latest, kLocationKeys},
    {kTPConnectionMessageHeading, kBoth, R::Latest, kHeadingKeys},
    {kTPConnectionMessageSignificantLocationChange, kBoth, R::Latest, kSubscribeKeys},
    {kTPConnectionMessageRegionMonitoring, kBoth, R::PerKey, kRegionMonitoringKeys},
    {kTPConnectionMessageRegionState, kBoth, R::None, kRegionStateKeys},
    {kTPConnectionMessageRanging, kBoth, R::Latest, kRangingKeys},
    {kTPConnectionMessagePeerRanging, kBoth, R::None, kPeerRangingKeys},
    {kTPConnectionMessagePurpose, kToDaemon, R::Latest, kPurposeKeys},
    {kTPConnectionMessagePersistentMonitoringEnabled, kToDaemon, R::Latest, kEnabledKeys},
    {kTPConnectionMessageAllowsLocationPrompts, kToDaemon, R::Latest, kEnabledKeys},
    {kTPConnectionMessageShowLocationPrompt, kToDaemon, R::None, kEnabledKeys},
    {kTPConnectionMessageActivityType, kToDaemon, R::Latest, kActivityTypeKeys},
    {kTPConnectionMessagePausesLocationUpdatesAutomatically, kToDaemon, R::Latest, kPausesKeys},
    {kTPConnectionMessageBatch, kBoth, R::None, kBatchKeys},
    {kTPConnectionMessageAllowsMapCorrection, kToDaemon, R::Latest, kMapCorrectionKeys},
    {kTPConnectionMessageRegisterAsLocationClient, kToDaemon, R::Latest, {}},
    {kTPConnectionMessageVehicleSpeed, kBoth, R::Latest, kSubscribeKeys},
    {kTPConnectionMessageVehicleHeading, kBoth, R::Latest, kSubscribeKeys},
    // Only the daemon sends these.
    {kTPConnectionMessageError, kToClient, R::None, {}},
    {kTPConnectionMessageLocationUnavailable, kToClient, R::None, {}},
    {kTPConnectionMessageRegionMonitoringError, kToClient, R::None, {}},
    {kTPConnectionMessageRangingError, kToClient, R::None, {}},
    {kTPConnectionMessageRegionMonitoringResponseDelayed, kToClient, R::None, {}},
    {kTPConnectionMessageRegionMonitoringSetupCompleted, kToClient, R::None, {}},
    {kTPConnectionMessageAuthorizationStatus, kToClient, R::None, {}},
    {kTPConnectionMessageAutopauseStatus, kToClient, R::None, {}},
    {kTPConnectionMessagePeerRangingError, kToClient, R::None, {}},
    {kTPConnectionMessageRequireAgent, kToClient, R::None, {}},
};
}  // namespace

// The span takes its length from the array, so a new row needs no count updated. It views static
// storage, which the caller must not free.
std::span<const TPProtocolMessage> TPProtocolMessages() { return kMessages; }

// Returns a pointer into the static table, or null both for an unknown name and for a known one
// that may not travel in the given direction; the caller cannot tell the two apart. For example,
// the watchdog message is found with kTPProtocolToDaemon but gives null with kTPProtocolToClient,
// while the location message is found with either.
const TPProtocolMessage* TPProtocolFindMessage(std::string_view name, TPProtocolDirection direction) {
    // The name decides the row and ends the search even when the direction then fails, so
    // splitting a message into one row per direction would break this lookup.
    for (const TPProtocolMessage& message : kMessages)
        if (name == message.name) return (message.directions & direction) ? &message : nullptr;
    return nullptr;
}

// Takes no direction, since a row has one policy for both. An unknown name gives None, the same
// answer as a listed message such as the watchdog, so the result cannot show whether a name
// exists.
TPProtocolReplay TPProtocolReplayOf(std::string_view name) {
    for (const TPProtocolMessage& message : kMessages)
        if (name == message.name) return message.replay;
    return TPProtocolReplay::None;
}
