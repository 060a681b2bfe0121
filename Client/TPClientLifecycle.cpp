// Creation, registration (directly or through the per-user agent),
// re-registration after an interruption, the callback setters, application
// state, invalidation and finalization of the C client.
//
// Ordering rules:
//  - Creation runs on the creating thread and binds the client to that
//    thread's run loop; the watchdog and every callback run there.
//  - Handlers run on the client queue (through the connection client's events
//    queue), each under the client mutex and only while the handlers' shared
//    validity flag is true; invalidation clears the flag under the mutex, so
//    no handler does work after TPClientInvalidate returns.
//  - The agent registration state is process-wide: a registration through the
//    agent is "outstanding" until the next send (any client, any RPC) waits
//    for it with TPClientWaitForOutstandingRegistrations.
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

#include "Client/TPClientInternal.h"
#include "Protocol/TPProtocolNames.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "Shared/Foundation/TPCommonRunLoop.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Bundle/TPBundle.h"
#include "System/Log/TPConsoleLog.h"
#include "System/RunLoop/TPRunLoopTimer.h"

namespace {
constexpr unsigned long kTPClientTypeID = 0x5450436C;  // 'TPCl'
constexpr size_t kLabelSize = 128;
constexpr size_t kRpcStringSize = 1024;

const char kWillResignActive[] = "PXApplicationWillResignActiveNotification";
const char kDidBecomeActive[] = "PXApplicationDidBecomeActiveNotification";

const char kOffMainThreadText[] =
    "A location manager (%p) was created on a dispatch queue executing on a thread other than the main thread.  "
    "It is the developer's responsibility to ensure that there is a run loop running on the thread on which the "
    "location manager object is allocated.  In particular, creating location managers in arbitrary dispatch "
    "queues (not attached to the main queue) is not supported and will result in callbacks not being received.\n";

// ---- Process-wide state ----

TPStdMutex gTimingsMutex;
TPClientTimings gTimings TP_GUARDED_BY(gTimingsMutex);

TPStdMutex gDefaultsMutex;
// A present flag beside each string (rather than std::optional globals, which
// g++ 12 misreads as used uninitialized).
struct Defaults {
    bool hasIdentifier = false;
    std::string identifier;
    bool hasPath = false;
    std::string path;
};
Defaults gDefaults TP_GUARDED_BY(gDefaultsMutex);

// The agent: its port is looked up once per process (under gAgentLookupMutex);
// the registration state is guarded by gAgentMutex and its condition.
TPStdMutex gAgentLookupMutex;
bool gAgentLookedUp TP_GUARDED_BY(gAgentLookupMutex) = false;
TPPortRef gAgentPort TP_GUARDED_BY(gAgentLookupMutex);
std::function<TPPortRef()> gAgentLookup TP_GUARDED_BY(gAgentLookupMutex);
TPStdMutex gAgentMutex;
std::condition_variable gAgentCondition;
bool gAgentRegistrationOutstanding TP_GUARDED_BY(gAgentMutex) = false;

TPDispatchOnceFlag gInstallWaiterOnce;

std::string rpcString(const std::string& text) {
    return text.size() < kRpcStringSize ? text : text.substr(0, kRpcStringSize - 1);
}

// Runs `work` for a handler: under the client mutex, with the client's memory
// held, only while the handlers' validity flag is true. On the I/O thread
// (an inline delivery), which must not wait, a mutex held elsewhere sends
// the work to the client queue instead, where it runs next, in order.
// (The mutex is taken through the handler's own copy of the pointer, which
// the analysis cannot tie to the client's.)
template <class F>
void runHandler(const std::weak_ptr<__TPClient>& weak, const std::shared_ptr<BasicMutex>& mutex,
                const std::shared_ptr<std::atomic<bool>>& valid, const F& work) TP_NO_THREAD_SAFETY_ANALYSIS {
    if (TPDispatchQueue::isRunningInline()) {
        if (!mutex->tryLock()) {
            if (auto queue = TPDispatchQueue::inlineQueue())
                queue->async([weak, mutex, valid, work] { runHandler(weak, mutex, valid, work); });
            return;
        }
    } else {
        mutex->lock();
    }
    struct Unlock {
        BasicMutex& mutex;
        ~Unlock() TP_NO_THREAD_SAFETY_ANALYSIS { mutex.unlock(); }
    } unlock{*mutex};
    if (!valid->load()) return;
    std::shared_ptr<__TPClient> held = weak.lock();
    if (!held) return;
    work(held.get());
}

void handleRequireAgent(TPClientRef client, const std::shared_ptr<TPConnectionMessage>& message) {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Got require agent message; passing along to agent\n");
    TPNameValuePair payload;
    if (!message->getPayload(payload)) payload = TPNameValuePair();
    int agentMessage = 0;
    if (!payload.get(kTPConnectionMessageAgentMessageKey, agentMessage)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Got agent message with no message type\n");
        return;
    }
    // No registry of installed applications exists here, so an identifier
    // alone gives no path.
    std::string path = client->bundlePath ? rpcString(*client->bundlePath) : std::string();
    std::string uuid = rpcString(client->uuid);
    TPPortRef port = TPClientDetail::agentPort();
    if (!TPClientDetail::agentPortIsValid(port)) return;
    if (proxy_LaunchTPAgent(port, uuid.c_str(), agentMessage, path.c_str()) != 0) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "proxy_LaunchTPAgent failed\n");
        TPClientInvalidate(client);
    }
}

// The registration and the subscriptions reach the daemon again through the
// connection client's replay when it is back; sending them here as well
// would reach it two or three times, and built now they would carry the
// state of the moment the daemon went away.
void handleInterruption(TPClientRef client) { TPClientInvokeCallback(client, kTPClientEventInterrupted, nullptr); }

void finalize(TPClientRef client) {
    std::shared_ptr<__TPClient> self;
    TPNotificationCenter::Token resignObserver = 0, becomeActiveObserver = 0;
    {
        TPClientLock lock(client);
        self = std::move(client->strongSelf);  // memory lives until this scope ends
        resignObserver = client->resignObserver;
        becomeActiveObserver = client->becomeActiveObserver;
    }
    TPNotificationCenter& center = TPNotificationCenter::defaultCenter();
    if (resignObserver) center.removeObserver(resignObserver);
    if (becomeActiveObserver) center.removeObserver(becomeActiveObserver);
    TPClientInvalidate(client);
    std::shared_ptr<TPRunLoopTimer> watchdog;
    TPClientContext context;
    {
        TPClientLock lock(client);
        watchdog = std::move(client->watchdog);
        context = client->context;
    }
    if (watchdog) {
        watchdog->invalidate();
        if (client->runLoop) client->runLoop->removeTimer(watchdog, kTPRunLoopCommonModes);
    }
    // Outside the lock: the release function is the caller's code.
    if (context.release) context.release(context.info);
    TPClientLock lock(client);
    client->context = TPClientContext{};
    client->purpose.reset();
    client->usageDescription.reset();
}
}  // namespace

// ---- Shared helpers ----

namespace TPClientDetail {
TPClientTimings timings() {
    TPLockGuard lock(gTimingsMutex);
    return gTimings;
}

TPPortRef agentPort() {
    TPLockGuard lock(gAgentLookupMutex);
    if (!gAgentLookedUp) {
        gAgentLookedUp = true;
        gAgentPort = gAgentLookup ? gAgentLookup() : TPLookUpAgentPort();
    }
    return gAgentPort;
}

bool agentPortIsValid(const TPPortRef& port) { return port && !port->isDeadName(); }

void defaults(std::optional<std::string>& identifier, std::optional<std::string>& path) {
    TPLockGuard lock(gDefaultsMutex);
    identifier.reset();
    path.reset();
    if (gDefaults.hasIdentifier) identifier = gDefaults.identifier;
    if (gDefaults.hasPath) path = gDefaults.path;
}

TPDictionaryRef bundleInfoDictionary(const std::optional<std::string>& path) {
    TPBundleRef bundle = path && !path->empty() ? TPBundle::bundleWithPath(*path) : TPBundle::mainBundle();
    return bundle ? bundle->infoDictionary() : nullptr;
}

void copyString(char* to, size_t size, const std::string& from) {
    if (!to || size == 0) return;
    size_t n = std::min(from.size(), size - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

bool registerClient(TPClientRef client) {
    TPClientLock lock(client);
    // Cached, so that a daemon that is absent now, or restarts later, learns
    // the client's UUID too.
    TPNameValuePair uuid;
    uuid.set(kTPConnectionMessageUUIDKey, client->uuid);
    TPClientSendMessage(client, kTPConnectionMessageUUID, uuid);

    if (!client->bundleIdentifier && !client->bundlePath) {
        TPUniqueLock agent(gAgentMutex);
        while (gAgentRegistrationOutstanding) agent.wait(gAgentCondition);
        TPPortRef port = agentPort();
        if (agentPortIsValid(port)) {
            std::string id = rpcString(client->uuid);
            if (proxy_Register(port, id.c_str()) == 0) {
                gAgentRegistrationOutstanding = true;
                // The agent's registration lives only as long as this daemon;
                // one that restarts gets the registration without keys, as a
                // client whose agent cannot be reached sends it.
                if (client->connectionClient)
                    client->connectionClient->cacheMessage(
                        TPConnectionMessage(kTPConnectionMessageRegistration, TPNameValuePair()));
                return true;
            }
            TP_LOG_ERROR(kTPLogCategoryGeneric, "proxy_Register failed \n");
        }
    }
    TPNameValuePair registration;
    if (client->bundleIdentifier) registration.set(kTPConnectionMessageBundleIdentifierKey, *client->bundleIdentifier);
    if (client->bundlePath) registration.set(kTPConnectionMessageBundlePathKey, *client->bundlePath);
    return TPClientSendMessage(client, kTPConnectionMessageRegistration, registration);
}

uint32_t energyActivityIdentifier(const std::string& displayName, const char* regionIdentifier) {
    auto fold = [](uint32_t acc, const char* text, size_t length) {
        for (size_t i = 0; i < length; i += 4) {
            uint32_t word = 0;
            for (size_t b = 0; b < 4 && i + b < length; ++b)
                word |= static_cast<uint32_t>(static_cast<uint8_t>(text[i + b])) << (8 * b);
            acc ^= word;
        }
        return acc;
    };
    uint32_t id = fold(0, displayName.data(), displayName.size());
    if (regionIdentifier) id = fold(id, regionIdentifier, strlen(regionIdentifier));
    return id;
}

void energyTrace(int, int, uint32_t, long, long) {}
}  // namespace TPClientDetail

// ---- Creation ----

extern "C" TPClientRef TPClientAllocate(TPClientAllocatorRef allocator, TPClientCallback callback,
                                        const TPClientContext* context) {
    auto self = std::make_shared<__TPClient>();
    TPClientRef client = self.get();
    client->strongSelf = self;
    client->weakSelf = self;
    client->allocator = allocator;
    client->mutex = std::make_shared<BasicMutex>("TPClient", true);
    client->semaphore = std::make_unique<TPDispatchSemaphore>(0);
    // Nothing else can reach the client yet; its fields are written under
    // the lock all the same, as everywhere else.
    TPClientLock lock(client);
    client->callback = callback;
    if (context) {
        client->context = *context;
        if ((context->retain == nullptr) != (context->release == nullptr)) {
            TP_LOG_WARNING(kTPLogCategoryGeneric,
                           "non-matching retain (%p) and release (%p) functions in context, ignoring\n",
                           reinterpret_cast<void*>(context->retain), reinterpret_cast<void*>(context->release));
            client->context.retain = nullptr;
            client->context.release = nullptr;
        } else if (context->retain) {
            context->retain(context->info);
        }
    }
    client->heading.accuracy = -1.0;
    client->heading.timestamp = -1.0;
    // The host application framework is inert here: there is no application
    // object whose state could be inactive, and the observers never fire
    // unless something in the process posts those names.
    client->active = true;
    client->headingCalibrationDisplayMutex = std::make_unique<BasicMutex>("fHeadingCalibrationDisplayMutex", false);

    std::weak_ptr<__TPClient> weak = self;
    TPNotificationCenter& center = TPNotificationCenter::defaultCenter();
    client->resignObserver = center.addObserver(kWillResignActive, nullptr, [weak](const TPNotification&) {
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "received client will resign active notification\n");
        std::shared_ptr<__TPClient> held = weak.lock();
        if (!held || !held->queue) return;
        held->queue->async([held] {
            TPClientLock lock(held.get());
            held->active = false;
        });
    });
    client->becomeActiveObserver = center.addObserver(kDidBecomeActive, nullptr, [weak](const TPNotification&) {
        std::shared_ptr<__TPClient> held = weak.lock();
        if (!held || !held->queue) return;
        held->queue->async([held] {
            TP_LOG_DEBUG(kTPLogCategoryGeneric, "received client did become active notification\n");
            TPClientLock lock(held.get());
            held->active = true;
            if (held->headingSubscribed && !held->headingCalibrationArmed)
                TPClientInvokeCallback(held.get(), kTPClientEventHeadingCalibration, nullptr);
        });
    });
    return client;
}

extern "C" TPClientRef _TPClientCreateWithBundleIdentifierAndPath(TPClientAllocatorRef allocator,
                                                                  TPClientCallback callback,
                                                                  const TPClientContext* context,
                                                                  const char* bundleIdentifier,
                                                                  const char* bundlePath) {
    TPDispatchOnce(gInstallWaiterOnce, [] { TPSetServicePortWaiter(&TPClientWaitForOutstandingRegistrations); });
    std::shared_ptr<TPRunLoop> runLoop = TPRunLoop::current();
    TPCommonSetRunLoop(runLoop);

    std::optional<std::string> identifier, path;
    if (bundleIdentifier) identifier = bundleIdentifier;
    if (bundlePath) path = bundlePath;
    if (!identifier && !path) TPClientDetail::defaults(identifier, path);

    TPClientRef client = TPClientAllocate(allocator, callback, context);
    if (!client) return nullptr;
    TPClientTimings timings = TPClientDetail::timings();
    {
        TPClientLock lock(client);
        client->bundleIdentifier = identifier;
        client->bundlePath = path;
        if (identifier) {
            client->displayName = *identifier;
        } else if (path) {
            client->displayName = *path;
        } else if (TPDictionaryRef info = TPClientDetail::bundleInfoDictionary(std::nullopt)) {
            if (auto name = info->getAs<TPString>("TPBundleIdentifier")) client->displayName = name->str();
        }
        client->uuid = TPUUID::create()->description();
        char label[kLabelSize];
        snprintf(label, sizeof label, "com.orvane.Terrapos.%p", static_cast<void*>(client));
        client->queue = TPDispatchQueue::create(label);

        client->connectionClient = std::make_unique<TPConnectionClient>(
            kTPDaemonRegistrationServiceName, client->queue, kTPConnectionMessageRegistration);
        // Monitored regions are replayed one by one; the daemon's second
        // confirmation of a replayed region is not news to the caller.
        client->connectionClient->setKeyedReplies(kTPConnectionMessageRegionMonitoring,
                                                  kTPConnectionMessageRegionMonitoringSetupCompleted,
                                                  kTPConnectionMessageRegionMonitoringError,
                                                  kTPConnectionMessageNameKey);
        client->connectionClient->setReplayedBeforeRegistration(kTPConnectionMessageUUID);
        client->handlersValid = std::make_shared<std::atomic<bool>>(true);
        std::weak_ptr<__TPClient> weak = client->weakSelf;
        std::shared_ptr<BasicMutex> mutex = client->mutex;
        std::shared_ptr<std::atomic<bool>> valid = client->handlersValid;
        client->connectionClient->setDefaultMessageHandler([=](std::shared_ptr<TPConnectionMessage> message) {
            runHandler(weak, mutex, valid,
                       [message](TPClientRef c) TP_REQUIRES(*c->mutex) { TPClientDetail::handleMessage(c, message); });
        });
        client->connectionClient->setHandlerForMessage(
            kTPConnectionMessageHeading, [=](std::shared_ptr<TPConnectionMessage> message) {
                runHandler(weak, mutex, valid,
                           [message](TPClientRef c) TP_REQUIRES(*c->mutex) {
                               TPClientDetail::handleHeadingMessage(c, message);
                           });
            });
        client->connectionClient->setHandlerForMessage(
            kTPConnectionMessageRequireAgent, [=](std::shared_ptr<TPConnectionMessage> message) {
                runHandler(weak, mutex, valid, [message](TPClientRef c) { handleRequireAgent(c, message); });
            });
        client->connectionClient->setInterruptionHandler(
            [=] { runHandler(weak, mutex, valid, [](TPClientRef c) { handleInterruption(c); }); });
        // Fixes reach handleMessage on the I/O thread when the client queue is
        // idle: one hand-off less per fix (see queueDelivery for its waits).
        client->connectionClient->setInlineDelivery(true);

        client->runLoop = runLoop;
        if (runLoop != TPRunLoop::main()) {
            char text[1024];
            snprintf(text, sizeof text, kOffMainThreadText, static_cast<void*>(client));
            TPConsoleLogWrite(LOG_NOTICE, (std::string("Terrapos: ") + text).c_str());
            TP_LOG_DEBUG(kTPLogCategoryGeneric, kOffMainThreadText, static_cast<void*>(client));
        }

        client->watchdog = TPRunLoopTimer::create(TPAbsoluteTimeGetCurrent(), timings.watchdogInterval,
                                                  [weak](TPRunLoopTimer&) {
                                                      std::shared_ptr<__TPClient> held = weak.lock();
                                                      if (!held) return;
                                                      TPClientDetail::sendMessage(held.get(),
                                                                                  kTPConnectionMessageWatchdog,
                                                                                  TPNameValuePair(), true);
                                                  });
        runLoop->addTimer(client->watchdog, kTPRunLoopCommonModes);

        if (!TPClientDetail::registerClient(client))
            TP_LOG_WARNING(kTPLogCategoryGeneric, "Could not register with daemon immediately, will retry later\n");
    }
    return client;
}

extern "C" TPClientRef TPClientCreateWithBundleIdentifierAndPath(TPClientAllocatorRef allocator,
                                                                 TPClientCallback callback,
                                                                 const TPClientContext* context,
                                                                 const char* bundleIdentifier,
                                                                 const char* bundlePath) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "TPClient is deprecated. Will be obsolete soon.\n");
    return _TPClientCreateWithBundleIdentifierAndPath(allocator, callback, context, bundleIdentifier, bundlePath);
}

extern "C" TPClientRef TPClientCreate(TPClientAllocatorRef allocator, TPClientCallback callback,
                                      const TPClientContext* context) {
    return TPClientCreateWithBundleIdentifierAndPath(allocator, callback, context, nullptr, nullptr);
}

// ---- Reference counting ----

extern "C" TPClientRef TPClientRetain(TPClientRef client) {
    if (client) client->refCount.fetch_add(1, std::memory_order_relaxed);
    return client;
}

extern "C" void TPClientRelease(TPClientRef client) {
    if (!client) return;
    if (client->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) finalize(client);
}

extern "C" unsigned long TPClientGetTypeID(void) { return kTPClientTypeID; }

extern "C" char* TPClientCopyDescription(TPClientRef client) {
    char text[64];
    snprintf(text, sizeof text, "<TPClient %p [%p]>", static_cast<void*>(client),
             client ? client->allocator : nullptr);
    return strdup(text);
}

// ---- Callbacks ----

extern "C" void TPClientSetCallback(TPClientRef client, TPClientCallback callback) {
    if (!client) return;
    TPClientLock lock(client);
    client->callback = callback;
}

extern "C" TPClientCallback TPClientGetCallback(TPClientRef client) {
    if (!client) return nullptr;
    TPClientLock lock(client);
    return client->callback;
}

extern "C" void TPClientSetCallbackInternal(TPClientRef client, TPClientInternalCallback callback) {
    if (!client) return;
    TPClientLock lock(client);
    client->internalCallback = callback;
}

extern "C" void TPClientSetPayloadCallback(TPClientRef client, TPClientPayloadCallback callback) {
    if (!client) return;
    TPClientLock lock(client);
    client->payloadCallback = callback;
    client->callback = nullptr;
    client->internalCallback = nullptr;
}

// ---- Invalidation ----

extern "C" void TPClientInvalidate(TPClientRef client) {
    if (!client) return;
    std::unique_ptr<TPConnectionClient> connection;
    {
        TPClientLock lock(client);
        if (client->handlersValid) client->handlersValid->store(false);
        client->handlersValid.reset();
        connection = std::move(client->connectionClient);
        client->invalidated = true;
        // The connection client is destroyed under the mutex, so that no
        // send can race with its teardown.
        connection.reset();
    }
}

extern "C" bool TPClientIsValid(TPClientRef client) {
    if (!client) return false;
    TPClientLock lock(client);
    return client->connectionClient != nullptr;
}

// ---- Process defaults ----

extern "C" void TPClientSetDefaultEffectiveBundleIdentifier(const char* bundleIdentifier) {
    TPLockGuard lock(gDefaultsMutex);
    gDefaults = Defaults();
    if (bundleIdentifier) {
        gDefaults.hasIdentifier = true;
        gDefaults.identifier = bundleIdentifier;
    }
}

extern "C" void TPClientSetDefaultEffectiveBundlePath(const char* bundlePath) {
    TPLockGuard lock(gDefaultsMutex);
    gDefaults = Defaults();
    if (bundlePath) {
        gDefaults.hasPath = true;
        gDefaults.path = bundlePath;
    }
}

// ---- Launcher (inert: no service launcher on this platform) ----

extern "C" bool TPRegisterSpawndManagedClient(TPClientRef) { return false; }
extern "C" void TPRegisterSpawndManagedDaemon(TPClientRef) {}

// ---- Agent registration ----

extern "C" void TPClientWaitForOutstandingRegistrations(void) {
    TPLockGuard agent(gAgentMutex);
    if (!gAgentRegistrationOutstanding) return;
    TPPortRef port = TPClientDetail::agentPort();
    if (TPClientDetail::agentPortIsValid(port) && proxy_WaitForRegistration(port) != 0)
        TP_LOG_ERROR(kTPLogCategoryGeneric, "proxy_WaitForRegistration failed\n");
    gAgentRegistrationOutstanding = false;
    gAgentCondition.notify_all();
}

// ---- Run-loop utilities ----

void TPClientPerformBlock(TPClientRef client, std::function<void()> block) {
    if (!client || !client->runLoop || !block) return;
    client->runLoop->performBlock(kTPRunLoopDefaultMode, std::move(block));
    client->runLoop->wakeUp();
}

std::shared_ptr<TPRunLoopTimer> TPClientScheduleTimer(TPClientRef client, double seconds,
                                                      void (*callout)(TPRunLoopTimer* timer, void* context),
                                                      void* context) {
    if (!client || !client->runLoop || !callout) return nullptr;
    auto timer = TPRunLoopTimer::create(TPAbsoluteTimeGetCurrent() + seconds, 0,
                                        [callout, context](TPRunLoopTimer& t) { callout(&t, context); });
    client->runLoop->addTimer(timer, kTPRunLoopCommonModes);
    return timer;
}

void TPClientCancelTimer(TPClientRef client, std::shared_ptr<TPRunLoopTimer> timer) {
    if (!timer) return;
    timer->invalidate();
    if (client && client->runLoop) client->runLoop->removeTimer(timer, kTPRunLoopCommonModes);
}

extern "C" bool TPClientIsOnClientRunLoop(TPClientRef client) {
    return client && client->runLoop && client->runLoop->isCurrent();
}

// ---- Test hooks ----

void TPClientSetTimingsForTesting(const TPClientTimings* timings) {
    TPLockGuard lock(gTimingsMutex);
    gTimings = timings ? *timings : TPClientTimings();
}

void TPClientSetAgentLookupForTesting(std::function<std::shared_ptr<TPPort>()> lookup) {
    TPLockGuard lock(gAgentLookupMutex);
    gAgentLookup = std::move(lookup);
    gAgentLookedUp = false;
    gAgentPort.reset();
}
