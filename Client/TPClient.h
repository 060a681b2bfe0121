// The C client: one application's subscription to the location daemon.
//
// Conventions of this interface:
//  - TPClientRef is an opaque, reference-counted handle. Functions whose names
//    contain Create or Copy return a reference (or memory) the caller owns:
//    release a client with TPClientRelease, free copied memory with free().
//  - Functions returning bool return true for success. A getter given a null
//    output pointer returns false. Outputs are left untouched on failure
//    unless a function says otherwise.
//  - Every function may be called from any thread; they serialise on the
//    client's recursive mutex. The client's handlers run on its serial queue;
//    callbacks run on the run loop of the thread that created the client, one
//    at a time and in arrival order. A callback must never wait for the
//    client's queue (the queue may be waiting for that callback).
//  - True from a request means "handed to the connection", not "answered".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <terrapos/terrapos.h>

#include "Client/TPClientRecords.h"
#include "Protocol/TPClientTypes.h"
#include "System/Value/TPValue.h"

class TPNameValuePair;
class TPRunLoopTimer;

// The two in-library callback forms. The internal callback always gets a null
// payload; the payload callback gets the event's payload dictionary (with
// kTPClientEventKey) for the events that carry one, else null.
typedef void (*TPClientInternalCallback)(TPClientRef client, TPClientEvent event, void* info, const void* payload);
typedef void (*TPClientPayloadCallback)(TPClientRef client, TPClientEvent event, void* info,
                                        const TPDictionaryRef& payload);

// The exported C functions of the client are declared in the public C header
// <terrapos/terrapos.h>; these two in-library forms set the other callbacks
// (under the client mutex; the payload form clears the other two).
extern "C" {
void TPClientSetCallbackInternal(TPClientRef client, TPClientInternalCallback callback);
void TPClientSetPayloadCallback(TPClientRef client, TPClientPayloadCallback callback);
}  // extern "C"

// ---- C++ part of the interface (the manager and other in-library users) ----

// The single sender: waits for an agent registration in progress, then hands
// the message to the connection, which keeps it for replay when the protocol
// table replays the name as its latest state (TPProtocolMessages.h).
bool TPClientSendMessage(TPClientRef client, const char* name, const TPNameValuePair& payload);

// Peer ranging: `peers` is archived (keyed archive, root key "root") and sent
// as data; the second form takes an archive already made (empty: none sent).
bool TPClientRangePeers(TPClientRef client, const TPObjectRef& peers, bool initiator, bool subscribe,
                        double timeout);
bool TPClientRangePeersWithArchive(TPClientRef client, const std::vector<uint8_t>& archive, bool initiator,
                                   bool subscribe, double timeout);
bool TPClientRequestRangingToPeers(TPClientRef client, const TPObjectRef& peers, double timeout);
bool TPClientStartRangingToPeers(TPClientRef client, const TPObjectRef& peers, double interval);
bool TPClientStopRangingToPeers(TPClientRef client, const TPObjectRef& peers);
bool TPClientRespondToRangingFromPeers(TPClientRef client, const TPObjectRef& peers, double timeout);
bool TPClientStartRangingFromPeers(TPClientRef client, const TPObjectRef& peers);
bool TPClientStopRangingFromPeers(TPClientRef client, const TPObjectRef& peers);

// The purpose: the bundle's usage description, else the one last set; null
// when neither exists.
TPStringRef TPClientGetPurpose(TPClientRef client);

// The beacons value of the last ranging message goes to *beacons (the caller
// keeps the reference); null when absent.
bool TPClientGetRangingResult(TPClientRef client, TPClientRegion* region, TPObjectRef* beacons);

// The last payload received under `name` (false when none).
bool TPClientGetLastMessage(TPClientRef client, const char* name, TPNameValuePair& out);

// Raises `event` with `payload` through the callback on the client's run loop
// and waits for it (at most the delivery wait). Only on the client queue,
// with the client mutex held.
void TPClientInvokeCallback(TPClientRef client, TPClientEvent event, const TPDictionaryRef& payload);

// Region decode of a region payload store (see the getters).
bool TPClientDecodeRegion(const TPNameValuePair& store, TPClientRegion* region);

// Run-loop utilities for the manager.
void TPClientPerformBlock(TPClientRef client, std::function<void()> block);
std::shared_ptr<TPRunLoopTimer> TPClientScheduleTimer(TPClientRef client, double seconds,
                                                      void (*callout)(TPRunLoopTimer* timer, void* context),
                                                      void* context);
void TPClientCancelTimer(TPClientRef client, std::shared_ptr<TPRunLoopTimer> timer);

// ---- Test hooks ----
// Time limits, injectable so that tests never wait for real time-outs.
struct TPClientTimings {
    double watchdogInterval = 60.0;  // seconds between watchdog messages
    double deliveryWait = 15.0;      // how long a delivery waits for its callback
};
// Replaces the process-wide limits for clients created afterwards (delivery
// wait: for every delivery); null restores the defaults.
void TPClientSetTimingsForTesting(const TPClientTimings* timings);
// Replaces the agent look-up (normally the per-user service
// "com.orvane.Terrapos.agent", looked up once per process) and forgets the
// looked-up port; null restores the real look-up.
void TPClientSetAgentLookupForTesting(std::function<std::shared_ptr<class TPPort>()> lookup);
