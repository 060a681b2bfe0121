// TPConnectionClient: the library's long-lived link to the daemon's
// registration service. It keeps the last payload of every cached
// (subscription) message and replays them, registration first, whenever a
// connection is created or comes back after an interruption; it re-creates
// the connection when the daemon posts its start notification (the
// service's name); and it keeps the last payload received under every
// message name.
//
// Replay. The cache is the source of truth. While the daemon is away the
// transport holds what is sent; when it reconnects, the replay is built from
// the cache as it is then and goes out ahead of everything held, and held
// copies of cached messages are dropped (the replay carries their latest
// value). So a daemon that restarts gets one registration and one copy of
// each subscription, and nothing stopped while it was away starts again.
//
// Finding the daemon. Without a connection (the daemon was absent, or the
// transport gave up) the client waits for the start notification and, in
// case that cannot be watched or is missed, also tries again with a capped
// back-off (kRetryFirstDelay doubling to kRetryMaxDelay) whenever the
// service's socket is there.
//
// Queues:
//  - the work queue ("com.orvane.Terrapos.ConnectionClient.<address>") owns
//    every member below; public operations run on it synchronously;
//  - the events queue ("….events") targets the owner's queue; connection
//    events and the wrapped handlers run on it, serialised with the owner.
// A wrapped message handler records the payload (synchronously on the work
// queue) before the user's handler runs, so a getter called from inside the
// handler sees it. Handlers may call back into the client.
//
// Thread rule: every public method may be called from any thread except the
// work queue itself (it would deadlock); handlers run on the events queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "Daemon/Core/TPConnection.h"
#include "Protocol/TPProtocolNames.h"
#include "Shared/Foundation/TPNameValuePair.h"

class TPDispatchQueue;
class TPNotifyObserver;

class TPConnectionClient {
public:
    TPConnectionClient(std::string serviceName, std::shared_ptr<TPDispatchQueue> targetQueue,
                       std::string registrationName);
    ~TPConnectionClient();
    TPConnectionClient(const TPConnectionClient&) = delete;
    TPConnectionClient& operator=(const TPConnectionClient&) = delete;

    // ---- Handlers (synchronously on the work queue; must not be null) ----
    void setDefaultMessageHandler(TPConnectionMessageHandler handler);
    void setHandlerForMessage(const std::string& name, TPConnectionMessageHandler handler);
    void setInterruptionHandler(TPConnectionEventHandler handler);

    // ---- Sending ----
    // With `cache`, the payload is kept for replay (also when there is no
    // connection). True when the transport took the message (sent, or held
    // for a daemon that is coming back); false when there is no connection
    // or the transport refused it. A cached message refused while connected
    // is sent again before the next message. With `coalesce`, an uncached
    // message replaces an unsent earlier one of the same name (keep-alives).
    bool sendMessage(const TPConnectionMessage& message, bool cache, bool coalesce = false);
    // For messages that hold one of many items under one name (a monitored
    // region by its identifier): with `keep` the payload is kept for replay
    // under (name, key), without it any kept one is dropped; then it is sent
    // (a held copy of the same item is replaced). Replayed after the cached
    // messages. True when the transport took it.
    bool sendKeyedMessage(const TPConnectionMessage& message, const std::string& key, bool keep);
    // How the daemon answers keyed `requestName` messages: `confirmation`
    // or `failure`, naming the key in the string field `keyField`. The first
    // confirmation of a replayed item is not handed on (the caller had it
    // before the replay); a failure drops the kept item, as the daemon does
    // not hold it. Set before messages flow.
    void setKeyedReplies(std::string requestName, std::string confirmation, std::string failure,
                         std::string keyField);
    // Keeps `message` for replay without sending it now.
    void cacheMessage(const TPConnectionMessage& message);
    // A cached message the replay sends even before the registration (the C
    // client's UUID, which names the session the registration is for), so
    // that a replay keeps the order of the first registration.
    void setReplayedBeforeRegistration(const std::string& name);
    // With a connection: sends and returns true. Without: calls `handler`
    // at once with null and returns false.
    bool sendMessageWithReply(const TPConnectionMessage& message, TPConnectionMessageHandler handler);
    // Replays the cached messages, registration first.
    void sendCachedMessages();

    // ---- Last-received payloads ----
    bool getLastReceived(const std::string& name, TPNameValuePair& out);
    void clearLastReceived(const std::string& name);

    void setSuppressReplayOnInterruption(bool suppress);
    // Location messages may reach their handler on the I/O thread when the
    // owner's queue is idle (TPConnection::setInlineDelivery); the handler
    // must not wait there. Off by default.
    void setInlineDelivery(bool enabled);

    // The daemon's start notification (any thread): re-creates the
    // connection asynchronously on the work queue.
    void handleDaemonStart(const std::string& notificationName);

    // The first and the longest wait between connection attempts while the
    // daemon is away.
    static constexpr double kRetryFirstDelay = 0.25;
    static constexpr double kRetryMaxDelay = 5.0;

    // Constant after construction.
    const std::string& serviceName() const { return serviceName_; }
    const std::shared_ptr<TPDispatchQueue>& workQueue() const { return workQueue_; }
    const std::shared_ptr<TPDispatchQueue>& eventsQueue() const { return eventsQueue_; }

private:
    // Work queue only.
    bool sendMessage_onQueue(const TPConnectionMessage& message, bool cache);
    void sendCachedMessages_onQueue();
    using Slot = std::pair<std::string, std::string>;  // (name, key) of a keyed item
    // The cached messages, registration first, then the keyed items (their
    // slots in `keyed`).
    std::vector<std::unique_ptr<TPConnectionMessage>> replay_onQueue(std::vector<Slot>& keyed);
    // The replay of `keyed` went out: their next confirmations are quiet.
    void noteReplayed_onQueue(const std::vector<Slot>& keyed);
    // The transport's coalescing key of a keyed item.
    static std::string transportKey(const Slot& slot);
    // Whether a received message goes on to the handlers.
    bool passKeyedReply_onQueue(const TPConnectionMessage& message);
    void replayAfterReconnect_onQueue();
    void resendUnsent_onQueue();
    // An uncached send of a cached name ends its replay (logged).
    void forgetCached_onQueue(const std::string& name);
    void createConnection_onQueue();
    void destroyConnection_onQueue();
    void observeDaemonStart_onQueue();
    void scheduleRetry_onQueue();
    void retry_onQueue();
    TPConnectionMessageHandler wrapMessageHandler(TPConnectionMessageHandler handler);
    TPConnectionEventHandler wrapInterruptionHandler(TPConnectionEventHandler handler);

    // Constant after construction.
    const std::string serviceName_;
    const std::shared_ptr<TPDispatchQueue> targetQueue_;
    const std::string registrationName_;
    std::shared_ptr<TPDispatchQueue> workQueue_;
    std::shared_ptr<TPDispatchQueue> eventsQueue_;
    // Shared with every wrapped handler: true from construction until the
    // destructor's work-queue step.
    const std::shared_ptr<std::atomic<bool>> valid_;

    // Only on the work queue.
    std::shared_ptr<TPNotifyObserver> observer_;  // null while it cannot be made
    bool observerFailureLogged_ = false;
    bool retryScheduled_ = false;
    double retryDelay_ = kRetryFirstDelay;
    std::string replayedFirst_;
    std::set<std::string> unsent_;  // cached names the transport refused while connected
    std::unique_ptr<TPConnection> connection_;
    uint64_t connectionGeneration_ = 0;  // counts the connections created
    bool replayOnInterruption_ = true;
    bool inlineDelivery_ = false;
    TPNameValuePair cachedMessages_;
    std::map<Slot, TPNameValuePair> keyedMessages_;  // (name, key) → payload
    std::set<Slot> confirmedKeys_;                   // kept and confirmed to the caller
    std::map<Slot, int> replayedKeys_;               // confirmed, replayed: replies not yet seen
    struct KeyedReplies {
        std::string request, confirmation, failure, keyField;
    } keyedReplies_;
    TPNameValuePair lastReceivedMessages_;
    std::map<std::string, TPConnectionMessageHandler> handlers_;
    TPConnectionMessageHandler defaultHandler_;
    TPConnectionEventHandler interruptionHandler_;
};
