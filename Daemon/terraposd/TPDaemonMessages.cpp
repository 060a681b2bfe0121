/*
 * Holds the constant table that says how each client message is handled, and checks payloads
 * against the protocol's keys. A caller looks a message up by name to learn its handling, and
 * validates its payload separately against the protocol's own description of the message. The two
 * share no state.
 */
#include "Daemon/terraposd/TPDaemonMessages.h"

#include "System/Value/TPValue.h"

namespace {
using H = TPDaemonHandling;

// The third value marks a message as paced; rows that leave it out are not.
constexpr TPDaemonHandler kHandlers[] = {
    {kTPConnectionMessageUUID, H::Identify},
    {kTPConnectionMessageRegistration, H::Register},
    {kTPConnectionMessageWatchdog, H::KeepAlive},
    {kTPConnectionMessageLocation, H::State},
    {kTPConnectionMessageHeading, H::State},
    {kTPConnectionMessageSignificantLocationChange, H::State},
    {kTPConnectionMessageRegionMonitoring, H::Request, true},
    {kTPConnectionMessageRegionState, H::Request, true},
    {kTPConnectionMessageRanging, H::State},
    {kTPConnectionMessagePeerRanging, H::Request},
    {kTPConnectionMessagePurpose, H::State},
    {kTPConnectionMessagePersistentMonitoringEnabled, H::State},
    {kTPConnectionMessageAllowsLocationPrompts, H::State},
    {kTPConnectionMessageShowLocationPrompt, H::Request},
    {kTPConnectionMessageActivityType, H::State},
    {kTPConnectionMessagePausesLocationUpdatesAutomatically, H::State},
    {kTPConnectionMessageBatch, H::Request},
    {kTPConnectionMessageAllowsMapCorrection, H::State},
    {kTPConnectionMessageRegisterAsLocationClient, H::State},
    {kTPConnectionMessageVehicleSpeed, H::State},
    {kTPConnectionMessageVehicleHeading, H::State},
};

// Int refuses numbers stored as real, while Double takes either sort, so an integer 5 passes for
// both but a real 5.0 only for Double.
bool isKind(const TPObjectRef& value, TPProtocolValueKind kind) {
    switch (kind) {
        case TPProtocolValueKind::Bool: return TPCast<TPBoolean>(value) != nullptr;
        case TPProtocolValueKind::Int: {
            auto number = TPCast<TPNumber>(value);
            return number && !number->isReal();
        }
        case TPProtocolValueKind::Double: return TPCast<TPNumber>(value) != nullptr;
        case TPProtocolValueKind::String: return TPCast<TPString>(value) != nullptr;
        case TPProtocolValueKind::Data: return TPCast<TPData>(value) != nullptr;
        case TPProtocolValueKind::Any: return value != nullptr;
    }
    return false;
}
}  // namespace

std::span<const TPDaemonHandler> TPDaemonHandlers() { return kHandlers; }

// Compares the text of the names. The pointer returned leads into the constant table, so it stays
// valid and must not be freed.
const TPDaemonHandler* TPDaemonFindHandler(std::string_view name) {
    for (const TPDaemonHandler& handler : kHandlers)
        if (name == handler.name) return &handler;
    return nullptr;
}

// Stops at the first bad key. errorOut is written without a check and must not be null.
bool TPDaemonValidatePayload(const TPProtocolMessage& message, const TPNameValuePair& payload,
                             std::string* errorOut) {
    const TPDictionaryRef& dictionary = payload.getDictionary();
    // The loop follows the protocol's keys, so extra keys in the payload are ignored.
    for (const TPProtocolKey& key : message.keys) {
        // A payload without a dictionary counts as having no keys, and fails only if one is
        // required.
        TPObjectRef value = dictionary ? dictionary->get(key.name) : nullptr;
        if (!value) {
            if (key.required) {
                *errorOut = std::string("missing ") + key.name;
                return false;
            }
            continue;
        }
        // A key given once per element may hold an array of values.
        if (auto array = TPCast<TPArray>(value); array && key.kind != TPProtocolValueKind::Any) {
            // Each element must be of the key's kind: for an Int key, an array of 1 and "a" fails
            // at "a". Keys of kind Any skip this and accept the array whole.
            for (const auto& item : array->items())
                if (!isKind(item, key.kind)) {
                    *errorOut = std::string("wrong kind of ") + key.name;
                    return false;
                }
            continue;
        }
        if (!isKind(value, key.kind)) {
            *errorOut = std::string("wrong kind of ") + key.name;
            return false;
        }
    }
    return true;
}
