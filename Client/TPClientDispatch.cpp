// Inbound messages: the message-to-event table, the heading handler, the
// delivery of events to the callback on the creating thread's run loop, and
// the getters that decode the last message received under each name.
//
// Ordering rules:
//  - Handlers and TPClientInvokeCallback run on the client queue with the
//    client mutex held (a fix may be handled on the I/O thread while that
//    queue is idle, serialised with it; there nothing waits: a wait for room
//    goes to the client queue). An event joins the client's backlog; one drain block
//    on the creator's run loop (common modes) delivers the backlog to the
//    callback one event at a time, in arrival order. The queue does not wait
//    for each callback: it waits (at most the delivery wait, mutex dropped)
//    only when the backlog is full, so a callback that falls behind slows the
//    reading of messages instead of losing them.
//  - Location and heading events are a stream of which only the newest
//    matters once the callback falls behind: when the backlog is (nearly)
//    full, a new one replaces the newest waiting one of the same message
//    (which moves to the end, so events stay in arrival order) instead of
//    waiting for room or being discarded. A stalled run loop thus ends its
//    backlog with the newest location and never blocks the client queue for
//    the stream.
//  - At most 11 deliveries are outstanding; a twelfth event is dropped (its
//    payload stays readable through the getters).
//  - A delivery whose callback has not run within the delivery wait after it
//    was queued is reported once as late; it still runs later.
//  - Inside a callback, the getters of the event's own message read that
//    message's payload, not a newer one already received behind it.
//  - A delivery that runs after invalidation calls nothing, but still counts
//    down.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "Client/TPClientInternal.h"
#include "Protocol/TPProtocolNames.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Time/TPClock.h"

namespace {
constexpr int kMaxPendingCallbacks = 10;  // a new delivery is queued while the count is at most this

struct MessageEvent {
    const char* name;
    TPClientEvent event;
    bool carriesPayload;
};

// Searched in order; the first equal name wins.
const MessageEvent kMessageEvents[] = {
    {kTPConnectionMessageRegistration, kTPClientEventRegistration, false},
    {kTPConnectionMessageError, kTPClientEventError, false},
    {kTPConnectionMessageHeading, kTPClientEventHeading, false},
    {kTPConnectionMessageLocation, kTPClientEventLocation, true},
    {kTPConnectionMessageLocationUnavailable, kTPClientEventLocationUnavailable, false},
    {kTPConnectionMessageRegionMonitoring, kTPClientEventRegion, false},
    {kTPConnectionMessageRegionState, kTPClientEventRegionState, false},
    {kTPConnectionMessageRegionMonitoringError, kTPClientEventRegionError, false},
    {kTPConnectionMessageRanging, kTPClientEventRanging, false},
    {kTPConnectionMessageRangingError, kTPClientEventRangingError, false},
    {kTPConnectionMessageRegionMonitoringResponseDelayed, kTPClientEventRegionResponseDelayed, false},
    {kTPConnectionMessageRegionMonitoringSetupCompleted, kTPClientEventRegionSetupCompleted, false},
    {kTPConnectionMessageSignificantLocationChange, kTPClientEventLocation, true},
    {kTPConnectionMessageAuthorizationStatus, kTPClientEventAuthorizationStatus, false},
    {kTPConnectionMessageAutopauseStatus, kTPClientEventAutopauseStatus, false},
    {kTPConnectionMessageBatch, kTPClientEventBatch, false},
    {kTPConnectionMessageVehicleSpeed, kTPClientEventVehicleSpeed, false},
    {kTPConnectionMessageVehicleHeading, kTPClientEventVehicleHeading, false},
    {kTPConnectionMessagePeerRanging, kTPClientEventPeerRanging, true},
    {kTPConnectionMessagePeerRangingError, kTPClientEventPeerRangingError, true},
};

const MessageEvent* messageEventOf(std::string_view name) {
    for (const MessageEvent& entry : kMessageEvents)
        if (name == entry.name) return &entry;
    return nullptr;
}

TPNameValuePair payloadOf(const TPConnectionMessage& message) {
    TPNameValuePair payload;
    if (!message.getPayload(payload)) payload = TPNameValuePair();
    return payload;
}

// The delivery whose callback runs on this thread right now (null outside
// callbacks); set by the drain block around each callback.
struct CurrentDelivery {
    TPClientRef client;
    const char* messageName;
    TPDictionaryRef messagePayload;
};
thread_local const CurrentDelivery* tCurrentDelivery = nullptr;

// Reads the last payload of `name` under the client mutex; inside the
// callback of a message of that name, that message's payload.
bool lastMessage(TPClientRef client, const char* name, TPNameValuePair& out) {
    if (!client) return false;
    const CurrentDelivery* current = tCurrentDelivery;
    if (current && current->client == client && current->messageName && current->messagePayload &&
        std::strcmp(current->messageName, name) == 0) {
        out = TPNameValuePair(current->messagePayload);  // a copy: the callback's payload object stays untouched
        return true;
    }
    TPClientLock lock(client);
    return client->connectionClient && client->connectionClient->getLastReceived(name, out);
}

void clearError(TPClientError* error, int code) {
    error->error = code;
    std::memset(error->reserved, 0, sizeof error->reserved);
}

// A region decode followed by an int under `key` into *value.
bool regionAndInt(TPClientRef client, const char* name, TPClientRegion* region, const char* key, int* value) {
    if (!region || !value) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, name, payload)) return false;
    if (!TPClientDecodeRegion(payload, region)) return false;
    int read = 0;
    if (!payload.get(key, read)) return false;
    *value = read;
    return true;
}

bool regionError(TPClientRef client, const char* name, TPClientRegion* region, TPClientError* error) {
    if (!error) return false;
    int code = 0;
    if (!regionAndInt(client, name, region, kTPConnectionMessageErrorKey, &code)) return false;
    clearError(error, code);
    return true;
}

template <class Record>
bool vehicleRecord(TPClientRef client, const char* name, const char* key, Record* out) {
    if (!out) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, name, payload)) return false;
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    TPObjectRef value;
    if (!payload.get(key, value) || !TPCast<TPData>(value)) return false;
    if (!payload.get(key, bytes, length) || length < sizeof(Record)) return false;
    std::memcpy(out, bytes, sizeof(Record));
    return true;
}

// Waits on `semaphore` with every level of the recursive `mutex` that the
// calling thread holds dropped, so that the callback and other threads can use
// the client meanwhile; takes the levels again before returning. The analysis
// cannot follow a lock count, hence the opt-out.
bool waitUnlocked(BasicMutex& mutex, TPDispatchSemaphore& semaphore, double seconds) TP_NO_THREAD_SAFETY_ANALYSIS {
    int levels = 0;
    while (mutex.isLockedByCurrentThread()) {
        mutex.unlock();
        ++levels;
    }
    bool signalled = semaphore.wait(seconds);
    for (int i = 0; i < levels; ++i) mutex.lock();
    return signalled;
}

double rotate(double heading, double offset) {
    double h = heading + offset;
    if (h >= 360.0)
        h -= 360.0;
    else if (h < 0.0)
        h += 360.0;
    return h;
}
}  // namespace

// ---- Handlers ----

namespace TPClientDetail {
bool isRepeatedRegionEvent(TPClientRef client, const TPNameValuePair& payload) TP_REQUIRES(*client->mutex) {
    std::string identifier;
    int event = -1;
    if (!payload.get(kTPConnectionMessageEventKey, event)) return false;
    if (!payload.get(kTPConnectionMessageNameKey, identifier)) identifier.clear();
    auto [it, inserted] = client->lastRegionEvent.emplace(identifier, event);
    if (inserted || it->second != event) {
        it->second = event;
        return false;
    }
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Dropping repeated region event %d for %s\n", event, identifier.c_str());
    return true;
}


void handleMessage(TPClientRef client, const std::shared_ptr<TPConnectionMessage>& message) {
    TPNameValuePair payload = payloadOf(*message);
    const std::string& name = message->getName();
    if (name == kTPConnectionMessageRegionMonitoring && isRepeatedRegionEvent(client, payload)) return;
    const MessageEvent* entry = messageEventOf(name);
    if (!entry) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Got unhandled message %s from daemon\n", name.c_str());
        return;
    }
    TPDictionaryRef messagePayload = payload.getDictionary();
    TPDictionaryRef object;
    if (entry->carriesPayload) {
        TPNameValuePair withKey(payload);
        withKey.set(kTPClientEventKey, name);
        object = withKey.getDictionary();
    }
    TPClientDetail::queueDelivery(client, entry->event, object, entry->name, messagePayload);
}

bool eventOfMessage(std::string_view name, TPClientEvent* event) {
    const MessageEvent* entry = messageEventOf(name);
    if (!entry) return false;
    if (event) *event = entry->event;
    return true;
}

void handleHeadingMessage(TPClientRef client, const std::shared_ptr<TPConnectionMessage>& message) {
    if (!client->headingSubscribed) return;
    TPNameValuePair payload = payloadOf(*message);
    TPObjectRef value;
    if (!payload.get(kTPConnectionMessageHeadingDataKey, value)) return;
    auto data = TPCast<TPData>(value);
    if (!data || data->length() < sizeof(TPClientHeading)) return;
    std::memcpy(&client->heading, data->bytes(), sizeof(TPClientHeading));
    if (client->headingCalibrationArmed && client->heading.accuracy < 0) {
        client->headingCalibrationArmed = false;
        TPClientInvokeCallback(client, kTPClientEventHeadingCalibration, nullptr);
        client->headingCalibrationTime = client->heading.timestamp;
    }
    TPClientInvokeCallback(client, kTPClientEventHeading, nullptr);
}
}  // namespace TPClientDetail

// ---- Delivery ----

namespace {
void postDrain(TPClientRef client, std::shared_ptr<__TPClient> held);

// Delivers the backlog present when it starts, then posts itself again if
// more arrived, so other run-loop work gets its turn between rounds.
void drainDeliveries(const std::shared_ptr<__TPClient>& held) {
    TPClientRef c = held.get();
    size_t round;
    {
        TPClientLock lock(c);
        round = c->deliveries.size();
    }
    for (size_t i = 0; i < round; ++i) {
        TPClientCallback callback;
        TPClientInternalCallback internal;
        TPClientPayloadCallback payloadCallback;
        void* info;
        bool invalidated;
        TPClientEvent event;
        TPDictionaryRef payload;
        CurrentDelivery current{c, nullptr, nullptr};
        {
            TPClientLock lock(c);
            if (c->deliveries.empty()) break;
            __TPClient::Delivery& next = c->deliveries.front();
            next.started = true;
            event = next.event;
            payload = next.payload;
            current.messageName = next.messageName;
            current.messagePayload = next.messagePayload;
            callback = c->callback;
            internal = c->internalCallback;
            payloadCallback = c->payloadCallback;
            info = c->context.info;
            invalidated = c->invalidated;
        }
        if (!invalidated) {
            const CurrentDelivery* outer = tCurrentDelivery;
            tCurrentDelivery = &current;
            if (payloadCallback) {
                payloadCallback(c, event, info, payload);
            } else {
                if (callback) callback(c, event, info);
                if (internal) internal(c, event, info, nullptr);
            }
            tCurrentDelivery = outer;
        }
        TPClientLock lock(c);
        c->deliveries.pop_front();
        --c->pendingCallbacks;
        if (c->waitingForRoom) {
            c->waitingForRoom = false;
            c->semaphore->signal();  // under the mutex, so the waiter can tell a late signal
        }
    }
    TPClientLock lock(c);
    if (c->deliveries.empty()) {
        c->drainQueued = false;
        return;
    }
    postDrain(c, held);
}

void postDrain(TPClientRef client, std::shared_ptr<__TPClient> held) {
    // performBlock wakes the loop.
    client->runLoop->performBlock(kTPRunLoopCommonModes, [held = std::move(held)] { drainDeliveries(held); });
}

// Reports each delivery that has waited the delivery wait without its
// callback running, once; returns how long until the next one would be late,
// or -1 when none is waiting. On the client queue, under the client mutex.
double reportLateDeliveries(TPClientRef c) TP_REQUIRES(*c->mutex) {
    const double wait = TPClientDetail::timings().deliveryWait;
    const double now = TPAbsoluteTimeGetCurrent();
    double nextDue = -1.0;
    for (__TPClient::Delivery& d : c->deliveries) {
        if (d.reportedLate) continue;
        if (now - d.queuedAt >= wait) {
            d.reportedLate = true;
            TP_LOG_WARNING(kTPLogCategoryGeneric, "Location callback block not executed in a timely manner!\n");
        } else if (nextDue < 0) {
            nextDue = d.queuedAt + wait - now;
        }
    }
    return nextDue;
}

// The armed look for late deliveries: one at a time, so a steady stream of
// events costs no timer per event.
void lookForLateDeliveries(const std::weak_ptr<__TPClient>& weak) {
    std::shared_ptr<__TPClient> held = weak.lock();
    if (!held) return;
    TPClientRef c = held.get();
    TPClientLock lock(c);
    const double nextDue = reportLateDeliveries(c);
    if (nextDue < 0) {
        c->lateCheckArmed = false;
        return;
    }
    c->queue->after(nextDue, [weak] { lookForLateDeliveries(weak); });
}
}  // namespace

namespace {
// Events of which a newer one makes a waiting one pointless.
bool supersedesWaiting(TPClientEvent event) {
    return event == kTPClientEventLocation || event == kTPClientEventHeading;
}

bool sameMessage(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

// Once the backlog is (nearly) full, a location or heading replaces the
// newest one of its message still waiting, which moves to the end with the
// new payload; true when it did. On the client queue, under the client mutex.
bool replaceWaiting(TPClientRef client, TPClientEvent event, const TPDictionaryRef& payload, const char* messageName,
                    const TPDictionaryRef& messagePayload) TP_REQUIRES(*client->mutex) {
    if (!supersedesWaiting(event) || client->pendingCallbacks < kMaxPendingCallbacks) return false;
    auto& backlog = client->deliveries;
    auto waiting = std::find_if(backlog.rbegin(), backlog.rend(), [&](const __TPClient::Delivery& d) {
        return !d.started && d.event == event && sameMessage(d.messageName, messageName);
    });
    if (waiting == backlog.rend()) return false;
    // Lateness still counts from when the replaced one was queued.
    __TPClient::Delivery delivery{event, payload, messageName, messagePayload, waiting->queuedAt, waiting->reportedLate};
    backlog.erase(std::next(waiting).base());
    backlog.push_back(std::move(delivery));
    if (!client->reportedReplacing) {
        client->reportedReplacing = true;
        TP_LOG_WARNING(kTPLogCategoryGeneric,
                       "Callback falls behind: a waiting event %d is replaced by a newer one\n", event);
    }
    return true;
}
}  // namespace

namespace {
// The backlog is full: waits for the callback to make room, so that a slow
// callback holds back the reading of messages rather than losing events. On
// the client queue, under the client mutex.
void waitForRoom(TPClientRef client) TP_REQUIRES(*client->mutex) {
    if (client->pendingCallbacks <= kMaxPendingCallbacks) return;
    client->waitingForRoom = true;
    bool signalled = waitUnlocked(*client->mutex, *client->semaphore, TPClientDetail::timings().deliveryWait);
    if (client->waitingForRoom) {
        client->waitingForRoom = false;
    } else if (!signalled) {
        client->semaphore->wait(0);  // room was made just after the time-out: take that signal back
    }
    // Whatever is late is reported before the next event is taken in.
    if (!signalled) reportLateDeliveries(client);
}
}  // namespace

namespace TPClientDetail {
void queueDelivery(TPClientRef client, TPClientEvent event, const TPDictionaryRef& payload, const char* messageName,
                   const TPDictionaryRef& messagePayload) {
    if (!client) return;
    TPClientLock lock(client);
    if (client->invalidated) return;
    if (replaceWaiting(client, event, payload, messageName, messagePayload)) return;
    if (client->pendingCallbacks > kMaxPendingCallbacks) {
        TP_LOG_ERROR(kTPLogCategoryGeneric,
                     "Discarding message for event %d because of too many unprocessed messages\n", event);
        return;
    }
    std::shared_ptr<__TPClient> held = keep(client);
    if (!held || !client->runLoop) return;
    __TPClient::Delivery delivery{event, payload, messageName, messagePayload, TPAbsoluteTimeGetCurrent()};
    ++client->pendingCallbacks;
    client->deliveries.push_back(std::move(delivery));
    if (!client->lateCheckArmed && client->queue) {
        client->lateCheckArmed = true;
        std::weak_ptr<__TPClient> weak = held;
        client->queue->after(timings().deliveryWait, [weak] { lookForLateDeliveries(weak); });
    }
    if (!client->drainQueued) {
        client->drainQueued = true;
        postDrain(client, held);
    }
    if (client->pendingCallbacks <= kMaxPendingCallbacks) return;
    if (TPDispatchQueue::isRunningInline()) {
        // On the I/O thread, which must not wait: the wait runs on the client
        // queue, next and ahead of any later message.
        if (auto queue = TPDispatchQueue::inlineQueue())
            queue->async([held] {
                TPClientRef c = held.get();
                TPClientLock lock(c);
                waitForRoom(c);
            });
        return;
    }
    waitForRoom(client);
}
}  // namespace TPClientDetail

void TPClientInvokeCallback(TPClientRef client, TPClientEvent event, const TPDictionaryRef& payload) {
    TPClientDetail::queueDelivery(client, event, payload, nullptr, nullptr);
}

// ---- Region decode ----

bool TPClientDecodeRegion(const TPNameValuePair& store, TPClientRegion* region) {
    if (!region) return false;
    std::string text;
    if (!store.get(kTPConnectionMessageNameKey, text)) text.clear();
    TPClientDetail::copyString(region->identifier, sizeof region->identifier, text);
    int type = 0;
    if (!store.get(kTPConnectionMessageRegionTypeKey, type)) return false;
    region->type = type;
    bool flag = false;
    if (store.get(kTPConnectionMessageNotifyOnEntryKey, flag)) region->notifyOnEntry = flag;
    if (store.get(kTPConnectionMessageNotifyOnExitKey, flag)) region->notifyOnExit = flag;
    if (type == kTPClientRegionTypeBeacon) {
        TPClientBeaconAttributes& beacon = region->beaconAttributes;
        if (store.get(kTPConnectionMessageNotifyEntryStateOnDisplayKey, flag)) beacon.notifyEntryStateOnDisplay = flag;
        if (!store.get(kTPConnectionMessageProximityUUIDKey, text)) text.clear();
        TPClientDetail::copyString(beacon.proximityUUID, sizeof beacon.proximityUUID, text);
        int mask = 0;
        uint16_t major = 0, minor = 0;
        if (!store.get(kTPConnectionMessageRegionDefinitionKey, mask)) return false;
        beacon.definitionMask = mask;
        if (!store.get(kTPConnectionMessageMajorKey, major)) return false;
        beacon.major = major;
        if (!store.get(kTPConnectionMessageMinorKey, minor)) return false;
        beacon.minor = minor;
        return true;
    }
    if (type == kTPClientRegionTypeCircular) {
        TPClientCircularAttributes& circle = region->circularAttributes;
        double value = 0;
        if (!store.get(kTPConnectionMessageLatitudeKey, value)) return false;
        circle.center.latitude = value;
        if (!store.get(kTPConnectionMessageLongitudeKey, value)) return false;
        circle.center.longitude = value;
        if (!store.get(kTPConnectionMessageRadiusKey, value)) return false;
        circle.radius = value;
        return true;
    }
    return false;
}

// ---- Getters ----

bool TPClientGetLastMessage(TPClientRef client, const char* name, TPNameValuePair& out) {
    return name && lastMessage(client, name, out);
}

extern "C" bool TPClientGetLocation(TPClientRef client, TPClientLocation* out) {
    if (!out || !client) return false;
    TPClientLock lock(client);
    TPClientLocation location = kTPClientLocationInvalid;
    TPClientLocation change = kTPClientLocationInvalid;
    TPNameValuePair payload;
    if (lastMessage(client, kTPConnectionMessageLocation, payload)) {
        TPClientDecodeLocationPayload(&location, payload);
        bool fitnessMatch = true;
        if (client->activityType == 3 && payload.get(kTPConnectionMessageFitnessMatchKey, fitnessMatch) &&
            !fitnessMatch && TPClientLocationHasRawFields(location)) {
            std::memcpy(&location.coordinate, &location.rawCoordinate, sizeof location.coordinate);  // packed
            location.referenceFrame = location.rawReferenceFrame;
            location.course = location.rawCourse;
        }
    }
    TPNameValuePair changePayload;
    if (lastMessage(client, kTPConnectionMessageSignificantLocationChange, changePayload))
        TPClientDecodeLocationPayload(&change, changePayload);
    bool locationValid = location.horizontalAccuracy >= 0;
    bool changeValid = change.horizontalAccuracy >= 0;
    if (locationValid && changeValid)
        *out = location.timestamp > change.timestamp ? location : change;
    else if (locationValid)
        *out = location;
    else if (changeValid)
        *out = change;
    else
        return false;
    return true;
}

extern "C" bool TPClientGetHeading(TPClientRef client, TPClientHeading* out) {
    if (!out || !client) return false;
    TPClientLock lock(client);
    TPClientHeading heading = client->heading;
    if (client->orientation > 0) {
        heading.magneticHeading = rotate(heading.magneticHeading, client->orientationOffset);
        if (heading.trueHeading >= 0) heading.trueHeading = rotate(heading.trueHeading, client->orientationOffset);
    }
    *out = heading;
    return true;
}

extern "C" bool TPClientGetError(TPClientRef client, TPClientError* out) {
    if (!out) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, kTPConnectionMessageError, payload)) return false;
    int code = 0;
    payload.get(kTPConnectionMessageErrorKey, code);
    clearError(out, code);
    return true;
}

extern "C" bool TPClientGetAuthorizationStatus(TPClientRef client, int* status) {
    if (!status) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, kTPConnectionMessageAuthorizationStatus, payload)) return false;
    int value = 0;
    if (!payload.get(kTPConnectionMessageStatusKey, value)) return false;
    *status = value;
    return true;
}

extern "C" bool TPClientGetRegionEvent(TPClientRef client, TPClientRegion* region, int* event,
                                       TPClientLocation* location) {
    if (!region || !event) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, kTPConnectionMessageRegionMonitoring, payload)) return false;
    TPClientDecodeRegion(payload, region);
    int value = 0;
    bool found = payload.get(kTPConnectionMessageEventKey, value);
    if (found) *event = value;
    TPNameValuePair nested;
    if (location && payload.get(kTPConnectionMessageLocationKey, nested)) TPClientDecodeLocationPayload(location, nested);
    return found;
}

extern "C" bool TPClientGetRegionState(TPClientRef client, TPClientRegion* region, int* state) {
    return regionAndInt(client, kTPConnectionMessageRegionState, region, kTPConnectionMessageStatusKey, state);
}

extern "C" bool TPClientGetRegionError(TPClientRef client, TPClientRegion* region, TPClientError* error) {
    return regionError(client, kTPConnectionMessageRegionMonitoringError, region, error);
}

extern "C" bool TPClientGetRegionResponseDelayed(TPClientRef client, TPClientRegion* region, bool* hasAlternate,
                                                 TPClientRegion* alternate) {
    if (!region || !hasAlternate || !alternate) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, kTPConnectionMessageRegionMonitoringResponseDelayed, payload)) return false;
    *hasAlternate = true;
    bool decoded = TPClientDecodeRegion(payload, region);
    TPNameValuePair nested;
    if (!payload.get(kTPConnectionMessageAlternateRegionKey, nested)) {
        *hasAlternate = false;
        return decoded;
    }
    if (!decoded) return false;
    return TPClientDecodeRegion(nested, alternate);
}

extern "C" bool TPClientGetRegionSetupCompleted(TPClientRef client, TPClientRegion* region) {
    if (!region) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, kTPConnectionMessageRegionMonitoringSetupCompleted, payload)) return false;
    return TPClientDecodeRegion(payload, region);
}

bool TPClientGetRangingResult(TPClientRef client, TPClientRegion* region, TPObjectRef* beacons) {
    if (!region || !beacons) return false;
    TPNameValuePair payload;
    if (!lastMessage(client, kTPConnectionMessageRanging, payload)) return false;
    if (!TPClientDecodeRegion(payload, region)) return false;
    TPObjectRef value;
    if (!payload.get(kTPConnectionMessageBeaconsKey, value)) {
        *beacons = nullptr;
        return false;
    }
    *beacons = value;
    return true;
}

extern "C" bool TPClientGetRangingError(TPClientRef client, TPClientRegion* region, TPClientError* error) {
    return regionError(client, kTPConnectionMessageRangingError, region, error);
}

extern "C" bool TPClientGetAutopauseState(TPClientRef client, bool* paused, bool* override) {
    TPNameValuePair payload;
    if (!paused || !lastMessage(client, kTPConnectionMessageAutopauseStatus, payload)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Invalid call to TPClientGetAutopauseState\n");
        return false;
    }
    bool isPaused = false, isOverride = false;
    if (!payload.get(kTPConnectionMessageAutopauseStatusKey, isPaused) ||
        !payload.get(kTPConnectionMessageAutopauseOverrideKey, isOverride)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "malformed %s message\n", kTPConnectionMessageAutopauseStatus);
        return false;
    }
    *paused = isPaused;
    if (override) *override = isOverride;
    return true;
}

extern "C" bool TPClientGetBatchResult(TPClientRef client, bool* success, TPClientError* error) {
    if (!success || !error) return false;
    if (client) {
        TPClientLock lock(client);
        TPClientDetail::energyTrace(1, 2, 0, 0, 0);  // deferred distance and timeout back to 0
    }
    TPNameValuePair payload;
    if (!lastMessage(client, kTPConnectionMessageBatch, payload)) return false;
    int code = 0;
    payload.get(kTPConnectionMessageErrorKey, code);
    clearError(error, code);
    *success = code == -1;
    return true;
}

extern "C" bool TPClientGetVehicleSpeed(TPClientRef client, TPClientVehicleSpeed* out) {
    return vehicleRecord(client, kTPConnectionMessageVehicleSpeed, kTPConnectionMessageVehicleSpeedKey, out);
}

extern "C" bool TPClientGetVehicleHeading(TPClientRef client, TPClientVehicleHeading* out) {
    return vehicleRecord(client, kTPConnectionMessageVehicleHeading, kTPConnectionMessageVehicleHeadingKey, out);
}
