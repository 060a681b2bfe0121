// The C client's object and the helpers its implementation files share.
// Not for use outside Client/.
//
// Who protects what:
//  - constant after creation: allocator, identity, run loop, queue, mutex,
//    semaphore;
//  - guarded by the client mutex (recursive, TP_GUARDED_BY): everything else.
//    Handlers run on the client queue and take the mutex; public functions
//    take it too.
//  - the reference count is atomic.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Client/TPClient.h"
#include "Daemon/Core/TPConnectionClient.h"
#include "Shared/Foundation/TPMutex.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/Notification/TPNotificationCenter.h"
#include "System/RunLoop/TPRunLoop.h"

class TPPort;

// Two counts: the public reference count (TPClientRetain/TPClientRelease;
// at zero the client is finalized: invalidated, its timer and observers
// removed, the context released) and the memory, owned by shared pointers
// so that a handler, a delivery block or a timer that is still under way when
// the client is finalized touches live memory. Queued work holds weak or
// strong pointers, never the bare handle alone.
struct __TPClient {
    std::atomic<long> refCount{1};
    std::shared_ptr<__TPClient> strongSelf;  // dropped by finalization
    std::weak_ptr<__TPClient> weakSelf;
    TPClientAllocatorRef allocator = nullptr;

    // ---- Identity (constant after creation) ----
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundlePath;
    std::string uuid;
    std::string displayName;

    // ---- Threading (constant after creation) ----
    std::shared_ptr<TPRunLoop> runLoop;
    std::shared_ptr<TPDispatchQueue> queue;
    // Shared with the queue's last block, so it outlives the queue's work.
    std::shared_ptr<BasicMutex> mutex;
    std::unique_ptr<TPDispatchSemaphore> semaphore;

    // ---- Under the client mutex ----
    // Events on their way to the callback, oldest first; the front one is
    // being delivered while a drain block runs. pendingCallbacks counts them.
    struct Delivery {
        TPClientEvent event;
        TPDictionaryRef payload;         // handed to the payload callback
        const char* messageName;         // the message it came from, or null
        TPDictionaryRef messagePayload;  // that message's payload, for the getters
        double queuedAt;
        bool reportedLate = false;
        bool started = false;  // its callback runs (or ran) in the current drain
    };
    std::deque<Delivery> deliveries TP_GUARDED_BY(*mutex);
    int pendingCallbacks TP_GUARDED_BY(*mutex) = 0;
    bool drainQueued TP_GUARDED_BY(*mutex) = false;      // a drain block is on the run loop
    bool lateCheckArmed TP_GUARDED_BY(*mutex) = false;   // a look for late deliveries is due on the queue
    bool waitingForRoom TP_GUARDED_BY(*mutex) = false;   // the client queue waits for the backlog to shrink
    bool reportedReplacing TP_GUARDED_BY(*mutex) = false;  // the log line for replaced locations was written
    TPClientCallback callback TP_GUARDED_BY(*mutex) = nullptr;
    TPClientInternalCallback internalCallback TP_GUARDED_BY(*mutex) = nullptr;
    TPClientPayloadCallback payloadCallback TP_GUARDED_BY(*mutex) = nullptr;
    TPClientContext context TP_GUARDED_BY(*mutex) = {};

    std::unique_ptr<TPConnectionClient> connectionClient TP_GUARDED_BY(*mutex);
    std::shared_ptr<std::atomic<bool>> handlersValid TP_GUARDED_BY(*mutex);  // cleared by invalidation
    bool invalidated TP_GUARDED_BY(*mutex) = false;

    std::shared_ptr<TPRunLoopTimer> watchdog TP_GUARDED_BY(*mutex);

    bool active TP_GUARDED_BY(*mutex) = true;
    TPNotificationCenter::Token resignObserver TP_GUARDED_BY(*mutex) = 0;
    TPNotificationCenter::Token becomeActiveObserver TP_GUARDED_BY(*mutex) = 0;

    // Heading state.
    bool headingSubscribed TP_GUARDED_BY(*mutex) = false;
    bool headingCalibrationArmed TP_GUARDED_BY(*mutex) = true;
    double headingFilter TP_GUARDED_BY(*mutex) = -1.0;
    int orientation TP_GUARDED_BY(*mutex) = 1;
    double orientationOffset TP_GUARDED_BY(*mutex) = 0.0;
    TPClientHeading heading TP_GUARDED_BY(*mutex) = {};
    double headingCalibrationTime TP_GUARDED_BY(*mutex) = -1.0;
    std::unique_ptr<BasicMutex> headingCalibrationDisplayMutex TP_GUARDED_BY(*mutex);

    // Requests.
    long activityType TP_GUARDED_BY(*mutex) = 0;
    std::optional<std::string> purpose TP_GUARDED_BY(*mutex);
    std::optional<std::string> usageDescription TP_GUARDED_BY(*mutex);
    bool energyLocationActive TP_GUARDED_BY(*mutex) = false;
    bool energyHeadingActive TP_GUARDED_BY(*mutex) = false;
    bool energyRangingActive TP_GUARDED_BY(*mutex) = false;

    // Region transitions: region identifier → the last event (entry or exit)
    // raised for it. The daemon reports a transition at least once, so after
    // a crash it may report one again; a repeat is not raised. Cleared for a
    // region when the client starts or stops monitoring it.
    std::map<std::string, int> lastRegionEvent TP_GUARDED_BY(*mutex);
};

namespace TPClientDetail {
// The process-wide limits (see TPClientSetTimingsForTesting).
TPClientTimings timings();

// The agent's port, looked up once per process; null when there is none.
std::shared_ptr<TPPort> agentPort();
bool agentPortIsValid(const std::shared_ptr<TPPort>& port);

// The process defaults, copied under their lock.
void defaults(std::optional<std::string>& identifier, std::optional<std::string>& path);

// Registration: UUID message, then the registration message or the agent.
// Under the client mutex.
bool registerClient(TPClientRef client);

// TPClientSendMessage; with `coalesce`, an uncached message replaces an
// unsent earlier one of its name (the watchdog while the daemon is away).
bool sendMessage(TPClientRef client, const char* name, const TPNameValuePair& payload, bool coalesce);

// The message handlers, installed at creation. On the client queue.
void handleMessage(TPClientRef client, const std::shared_ptr<TPConnectionMessage>& message)
    TP_REQUIRES(*client->mutex);
// The event a message from the daemon is delivered as; false (event
// untouched) for a name the client does not act on.
bool eventOfMessage(std::string_view name, TPClientEvent* event);
void handleHeadingMessage(TPClientRef client, const std::shared_ptr<TPConnectionMessage>& message)
    TP_REQUIRES(*client->mutex);

// Queues `event` for the callback (TPClientInvokeCallback with the message it
// came from, whose payload the getters read inside that callback). On the
// client queue, under the client mutex.
void queueDelivery(TPClientRef client, TPClientEvent event, const TPDictionaryRef& payload, const char* messageName,
                   const TPDictionaryRef& messagePayload);

// Energy activity trace marks: this platform has none, so they do nothing.
// The identifier of a significant-change or region activity is the XOR of
// the display name (and region identifier) as little-endian 32-bit words.
uint32_t energyActivityIdentifier(const std::string& displayName, const char* regionIdentifier);
void energyTrace(int code, int kind, uint32_t identifier, long value0, long value1);

// A strong pointer to the client's memory (null once it was freed).
inline std::shared_ptr<__TPClient> keep(TPClientRef client) { return client ? client->weakSelf.lock() : nullptr; }

// The information dictionary of the bundle at `path` (its Info.plist), or of
// the main bundle (the executable's directory) when `path` is empty; null
// when there is none.
TPDictionaryRef bundleInfoDictionary(const std::optional<std::string>& path);

// Strings of at most `size` - 1 bytes into a fixed array, always terminated.
void copyString(char* to, size_t size, const std::string& from);
}  // namespace TPClientDetail

// Holds the client mutex for a scope (the mutex is recursive).
class TP_SCOPED_CAPABILITY TPClientLock {
public:
    explicit TPClientLock(TPClientRef client) TP_ACQUIRE(*client->mutex) : mutex_(client->mutex) { mutex_->lock(); }
    ~TPClientLock() TP_RELEASE() { mutex_->unlock(); }
    TPClientLock(const TPClientLock&) = delete;
    TPClientLock& operator=(const TPClientLock&) = delete;

private:
    std::shared_ptr<BasicMutex> mutex_;
};
