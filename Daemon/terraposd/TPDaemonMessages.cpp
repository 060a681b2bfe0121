#include "Daemon/terraposd/TPDaemonMessages.h"

#include <iterator>

#include "System/Value/TPValue.h"

namespace {
using K = TPDaemonValueKind;

#define TP_KEYS(name, ...) constexpr TPDaemonPayloadKey name[] = {__VA_ARGS__}

constexpr TPDaemonPayloadKey kNoKeys[] = {{"", K::Any, false}};

TP_KEYS(kUUIDKeys, {"kTPConnectionMessageUUIDKey", K::String, true});
TP_KEYS(kRegistrationKeys, {"kTPConnectionMessageBundleIdentifierKey", K::String, false},
        {"kTPConnectionMessageBundlePathKey", K::String, false});
TP_KEYS(kLocationKeys, {"kTPConnectionMessageSubscribeKey", K::Bool, true},
        {"kTPConnectionMessageDesiredAccuracyKey", K::Int, false},
        {"kTPConnectionMessageDistanceFilterKey", K::Double, false},
        {"kTPConnectionMessageDynamicAccuracyReductionKey", K::Bool, false});
TP_KEYS(kHeadingKeys, {"kTPConnectionMessageSubscribeKey", K::Bool, true},
        {"kTPConnectionMessageHeadingFilterKey", K::Double, false});
TP_KEYS(kSubscribeKeys, {"kTPConnectionMessageSubscribeKey", K::Bool, true});
// Region keys; the subscribe key is required for monitoring only.
#define TP_REGION_KEYS                                                                              \
    {"kTPConnectionMessageNameKey", K::String, true},                                             \
        {"kTPConnectionMessageNotifyOnEntryKey", K::Bool, false},                                 \
        {"kTPConnectionMessageNotifyOnExitKey", K::Bool, false},                                  \
        {"kTPConnectionMessageRegionTypeKey", K::Int, true},                                      \
        {"kTPConnectionMessageRegionDefinitionKey", K::Int, false},                               \
        {"kTPConnectionMessageProximityUUIDKey", K::String, false},                               \
        {"kTPConnectionMessageMajorKey", K::Int, false}, {"kTPConnectionMessageMinorKey", K::Int, false}, \
        {"kTPConnectionMessageNotifyEntryStateOnDisplayKey", K::Bool, false},                     \
        {"kTPConnectionMessageLatitudeKey", K::Double, false},                                    \
        {"kTPConnectionMessageLongitudeKey", K::Double, false},                                   \
        {"kTPConnectionMessageRadiusKey", K::Double, false},                                      \
        {"kTPConnectionMessageDesiredAccuracyKey", K::Double, false}
TP_KEYS(kRegionMonitoringKeys, {"kTPConnectionMessageSubscribeKey", K::Bool, true}, TP_REGION_KEYS);
TP_KEYS(kRegionStateKeys, TP_REGION_KEYS);
TP_KEYS(kRangingKeys, {"kTPConnectionMessageSubscribeKey", K::Int, true},
        {"kTPConnectionMessageRegionsKey", K::Any, false},
        {"kTPConnectionMessageNotifyOnEntryKey", K::Bool, false},
        {"kTPConnectionMessageNotifyOnExitKey", K::Bool, false},
        {"kTPConnectionMessageNotifyEntryStateOnDisplayKey", K::Bool, false});
TP_KEYS(kPeerRangingKeys, {"kTPConnectionMessageSubscribeKey", K::Bool, true},
        {"kTPConnectionMessageRangingPeersKey", K::Data, false},
        {"kTPConnectionMessageRangingPeerTimeoutKey", K::Double, false},
        {"kTPConnectionMessageRangingPeerInitiatorKey", K::Bool, false});
TP_KEYS(kPurposeKeys, {"kTPConnectionMessagePurposeKey", K::String, true});
TP_KEYS(kEnabledKeys, {"kTPConnectionMessageEnabledKey", K::Int, true});
TP_KEYS(kActivityTypeKeys, {"kTPConnectionMessageActivityTypeKey", K::Int, true});
TP_KEYS(kPausesKeys, {"kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey", K::Int, true});
TP_KEYS(kBatchKeys, {"kTPConnectionMessageBatchAllowedKey", K::Bool, true},
        {"kTPConnectionMessageBatchDistanceKey", K::Double, false},
        {"kTPConnectionMessageBatchTimeoutKey", K::Double, false});
TP_KEYS(kMapCorrectionKeys, {"kTPConnectionMessageAllowsMapCorrectionKey", K::Int, true});

#define TP_ENTRY(name, cached, keys) {name, cached, keys, std::size(keys)}
#define TP_EMPTY_ENTRY(name, cached) {name, cached, kNoKeys, 0}

const TPDaemonInboundMessage kInbound[] = {
    TP_ENTRY("kTPConnectionMessageUUID", false, kUUIDKeys),
    TP_ENTRY("kTPConnectionMessageRegistration", true, kRegistrationKeys),
    TP_EMPTY_ENTRY("kTPConnectionMessageWatchdog", false),
    TP_ENTRY("kTPConnectionMessageLocation", true, kLocationKeys),
    TP_ENTRY("kTPConnectionMessageHeading", true, kHeadingKeys),
    TP_ENTRY("kTPConnectionMessageSignificantLocationChange", true, kSubscribeKeys),
    TP_ENTRY("kTPConnectionMessageRegionMonitoring", false, kRegionMonitoringKeys),
    TP_ENTRY("kTPConnectionMessageRegionState", false, kRegionStateKeys),
    TP_ENTRY("kTPConnectionMessageRanging", true, kRangingKeys),
    TP_ENTRY("kTPConnectionMessagePeerRanging", false, kPeerRangingKeys),
    TP_ENTRY("kTPConnectionMessagePurpose", true, kPurposeKeys),
    TP_ENTRY("kTPConnectionMessagePersistentMonitoringEnabled", true, kEnabledKeys),
    TP_ENTRY("kTPConnectionMessageAllowsLocationPrompts", true, kEnabledKeys),
    TP_ENTRY("kTPConnectionMessageShowLocationPrompt", false, kEnabledKeys),
    TP_ENTRY("kTPConnectionMessageActivityType", true, kActivityTypeKeys),
    TP_ENTRY("kTPConnectionMessagePausesLocationUpdatesAutomatically", true, kPausesKeys),
    TP_ENTRY("kTPConnectionMessageBatch", false, kBatchKeys),
    TP_ENTRY("kTPConnectionMessageAllowsMapCorrection", true, kMapCorrectionKeys),
    TP_EMPTY_ENTRY("kTPConnectionMessageRegisterAsLocationClient", true),
    TP_ENTRY("kTPConnectionMessageVehicleSpeed", true, kSubscribeKeys),
    TP_ENTRY("kTPConnectionMessageVehicleHeading", true, kSubscribeKeys),
};

const char* const kOutbound[] = {
    "kTPConnectionMessageRegistration",
    "kTPConnectionMessageError",
    "kTPConnectionMessageHeading",
    "kTPConnectionMessageLocation",
    "kTPConnectionMessageLocationUnavailable",
    "kTPConnectionMessageRegionMonitoring",
    "kTPConnectionMessageRegionState",
    "kTPConnectionMessageRegionMonitoringError",
    "kTPConnectionMessageRanging",
    "kTPConnectionMessageRangingError",
    "kTPConnectionMessageRegionMonitoringResponseDelayed",
    "kTPConnectionMessageRegionMonitoringSetupCompleted",
    "kTPConnectionMessageSignificantLocationChange",
    "kTPConnectionMessageAuthorizationStatus",
    "kTPConnectionMessageAutopauseStatus",
    "kTPConnectionMessageBatch",
    "kTPConnectionMessageVehicleSpeed",
    "kTPConnectionMessageVehicleHeading",
    "kTPConnectionMessagePeerRanging",
    "kTPConnectionMessagePeerRangingError",
    "kTPConnectionMessageRequireAgent",
};

bool isKind(const TPObjectRef& value, TPDaemonValueKind kind) {
    switch (kind) {
        case K::Bool: return TPCast<TPBoolean>(value) != nullptr;
        case K::Int: {
            auto number = TPCast<TPNumber>(value);
            return number && !number->isReal();
        }
        case K::Double: return TPCast<TPNumber>(value) != nullptr;
        case K::String: return TPCast<TPString>(value) != nullptr;
        case K::Data: return TPCast<TPData>(value) != nullptr;
        case K::Any: return value != nullptr;
    }
    return false;
}
}  // namespace

const TPDaemonInboundMessage* TPDaemonFindInboundMessage(std::string_view name) {
    for (const auto& entry : kInbound)
        if (name == entry.name) return &entry;
    return nullptr;
}

bool TPDaemonIsOutboundMessage(std::string_view name) {
    for (const char* outbound : kOutbound)
        if (name == outbound) return true;
    return false;
}

const char* const* TPDaemonOutboundMessages(size_t* count) {
    if (count) *count = std::size(kOutbound);
    return kOutbound;
}

bool TPDaemonValidatePayload(const TPDaemonInboundMessage& entry, const TPNameValuePair& payload,
                             std::string* errorOut) {
    const TPDictionaryRef& dictionary = payload.getDictionary();
    for (size_t i = 0; i < entry.keyCount; ++i) {
        const TPDaemonPayloadKey& key = entry.keys[i];
        TPObjectRef value = dictionary ? dictionary->get(key.key) : nullptr;
        if (!value) {
            if (key.required) {
                *errorOut = std::string("missing ") + key.key;
                return false;
            }
            continue;
        }
        // A key given once per element may hold an array of values.
        if (auto array = TPCast<TPArray>(value); array && key.kind != K::Any) {
            for (const auto& item : array->items())
                if (!isKind(item, key.kind)) {
                    *errorOut = std::string("wrong kind of ") + key.key;
                    return false;
                }
            continue;
        }
        if (!isKind(value, key.kind)) {
            *errorOut = std::string("wrong kind of ") + key.key;
            return false;
        }
    }
    return true;
}
