// The message table of the registration connection: every message either
// side may send, with its direction, how the client keeps it for replay and
// the payload keys (with their value kinds) the daemon reads. The client, the
// daemon and the tool all look messages up here, so a message is described
// once.
//
// Thread rule: the table is constant; every function may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Protocol/TPProtocolNames.h"

// The kind of value a payload key holds. A key given once per element may
// hold an array of values of its kind.
enum class TPProtocolValueKind : uint8_t {
    Bool,
    Int,     // an integer number
    Double,  // any number
    String,
    Data,
    Any,     // any value
};

struct TPProtocolKey {
    const char* name;
    TPProtocolValueKind kind;
    bool required;
};

// Who sends a message; a name may travel both ways (a request and its answer).
enum TPProtocolDirection : uint8_t {
    kTPProtocolToDaemon = 1u << 0,
    kTPProtocolToClient = 1u << 1,
};

// How the client keeps a message it sends, to send it again after the
// daemon restarted or the connection was interrupted.
enum class TPProtocolReplay : uint8_t {
    None,    // a one-off request, sent once
    Latest,  // a subscription state: the latest payload under the name
    PerKey,  // one state per region identifier, dropped when it is stopped
};

struct TPProtocolMessage {
    const char* name;
    uint8_t directions;       // TPProtocolDirection bits
    TPProtocolReplay replay;  // None for a message only the daemon sends
    std::span<const TPProtocolKey> keys;  // of the client's message; empty for a daemon-only one

    bool toDaemon() const { return (directions & kTPProtocolToDaemon) != 0; }
    bool toClient() const { return (directions & kTPProtocolToClient) != 0; }
};

// Every message, in a fixed order: the client's messages first, then those
// only the daemon sends.
std::span<const TPProtocolMessage> TPProtocolMessages();

// The entry of `name` when it travels in `direction`; null otherwise.
const TPProtocolMessage* TPProtocolFindMessage(std::string_view name, TPProtocolDirection direction);

// How the client keeps `name` for replay; None for a name not in the table.
TPProtocolReplay TPProtocolReplayOf(std::string_view name);
