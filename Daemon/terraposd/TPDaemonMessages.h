// How the daemon acts on the messages a client may send: one handler per
// client-to-daemon message of the protocol table, and the payload check
// against that table's keys.
//
// Thread rule: the tables are constant; every function may be called from
// any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Protocol/TPProtocolMessages.h"
#include "Shared/Foundation/TPNameValuePair.h"

enum class TPDaemonHandling : uint8_t {
    Identify,   // the client's UUID: kept by the session, allowed before registration
    KeepAlive,  // answered, nothing else; allowed before registration
    Register,   // the client's identity; the engines learn of it
    State,      // a subscription state: kept and answered at once, applied
                // coalesced (latest wins); only for messages clients replay
                // as their latest state
    Request,    // applied in arrival order, each one counts
};

struct TPDaemonHandler {
    const char* name;
    TPDaemonHandling handling;
    // Clients send it by the thousand: the session hands it to the daemon's
    // intake (TPDaemonIntake.h), which paces it against the location fan-out.
    bool paced = false;
};

// Every handler, in protocol table order.
std::span<const TPDaemonHandler> TPDaemonHandlers();
// The handler of `name`; null for a name the daemon does not act on.
const TPDaemonHandler* TPDaemonFindHandler(std::string_view name);

// Checks `payload` against the message's keys: every required key present and
// every known key of its kind. False with the offending key in `errorOut`.
bool TPDaemonValidatePayload(const TPProtocolMessage& message, const TPNameValuePair& payload,
                             std::string* errorOut);
