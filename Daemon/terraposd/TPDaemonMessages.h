// The registration service's vocabulary: the messages a client may send
// (with the payload keys and value kinds the daemon reads) and the messages
// the daemon may send to a client.
//
// Thread rule: the tables are constant; every function may be called from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "Shared/Foundation/TPNameValuePair.h"

#define kTPConnectionMessageUUID "kTPConnectionMessageUUID"
#define kTPConnectionMessageRegistration "kTPConnectionMessageRegistration"
#define kTPConnectionMessageWatchdog "kTPConnectionMessageWatchdog"
#define kTPConnectionMessageLocation "kTPConnectionMessageLocation"
#define kTPConnectionMessageSubscribeKey "kTPConnectionMessageSubscribeKey"
#define kTPConnectionMessageUUIDKey "kTPConnectionMessageUUIDKey"
// The daemon's answer to a registration: a TPClientRegistrationResult (int).
#define kTPConnectionMessageResultKey "kTPConnectionMessageResultKey"

enum class TPDaemonValueKind { Bool, Int, Double, String, Data, Any };

struct TPDaemonPayloadKey {
    const char* key;
    TPDaemonValueKind kind;
    bool required;
};

struct TPDaemonInboundMessage {
    const char* name;
    bool cachedByClients;  // a subscription state the library replays
    const TPDaemonPayloadKey* keys;
    size_t keyCount;
};

// The entry for a message a client may send; null for an unknown name.
const TPDaemonInboundMessage* TPDaemonFindInboundMessage(std::string_view name);
// Whether the daemon may send a message of this name to a client.
bool TPDaemonIsOutboundMessage(std::string_view name);
// The outbound names, in table order (for the tool's help).
const char* const* TPDaemonOutboundMessages(size_t* count);

// Checks `payload` against the entry's keys: every required key present and
// every known key of its kind. False with the offending key in `errorOut`.
bool TPDaemonValidatePayload(const TPDaemonInboundMessage& entry, const TPNameValuePair& payload,
                             std::string* errorOut);
