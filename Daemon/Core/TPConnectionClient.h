// TPConnectionClient: the library's long-lived link to the daemon's
// registration service. It keeps the last payload of every cached
// (subscription) message and replays them, registration first, whenever a
// connection is created or has been interrupted; it re-creates the
// connection when the daemon posts its start notification (the service's
// name); and it keeps the last payload received under every message name.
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
#include <memory>
#include <set>
#include <string>

#include "Daemon/Core/TPConnection.h"
#include "Shared/Foundation/TPNameValuePair.h"

class TPDispatchQueue;
class TPNotifyObserver;

#define kTPDaemonRegistrationServiceName "com.orvane.terraposd.desktop.registration"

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
    // connection). True when the message went to a connection.
    bool sendMessage(const TPConnectionMessage& message, bool cache);
    // For messages that hold one of many items under one name (a monitored
    // region by its identifier): with `keep` the payload is kept for replay
    // under (name, key), without it any kept one is dropped; then it is sent.
    // Replayed after the cached messages. True when it went to a connection.
    bool sendKeyedMessage(const TPConnectionMessage& message, const std::string& key, bool keep);
    // How the daemon answers keyed `requestName` messages: `confirmation`
    // or `failure`, naming the key in the string field `keyField`. The first
    // confirmation of a replayed item is not handed on (the caller had it
    // before the replay); a failure drops the kept item, as the daemon does
    // not hold it. Set before messages flow.
    void setKeyedReplies(std::string requestName, std::string confirmation, std::string failure,
                         std::string keyField);
    // With a connection: sends and returns true. Without: calls `handler`
    // at once with null and returns false.
    bool sendMessageWithReply(const TPConnectionMessage& message, TPConnectionMessageHandler handler);
    // Replays the cached messages, registration first.
    void sendCachedMessages();

    // ---- Last-received payloads ----
    bool getLastReceived(const std::string& name, TPNameValuePair& out);
    void clearLastReceived(const std::string& name);

    void setSuppressReplayOnInterruption(bool suppress);

    // The daemon's start notification (any thread): re-creates the
    // connection asynchronously on the work queue.
    void handleDaemonStart(const std::string& notificationName);

    // Constant after construction.
    const std::string& serviceName() const { return serviceName_; }
    const std::shared_ptr<TPDispatchQueue>& workQueue() const { return workQueue_; }
    const std::shared_ptr<TPDispatchQueue>& eventsQueue() const { return eventsQueue_; }

private:
    // Work queue only.
    bool sendMessage_onQueue(const TPConnectionMessage& message, bool cache);
    void sendCachedMessages_onQueue();
    void createConnection_onQueue();
    void destroyConnection_onQueue();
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
    std::shared_ptr<TPNotifyObserver> observer_;

    // Only on the work queue.
    std::unique_ptr<TPConnection> connection_;
    uint64_t connectionGeneration_ = 0;  // counts the connections created
    bool replayOnInterruption_ = true;
    TPNameValuePair cachedMessages_;
    std::map<std::pair<std::string, std::string>, TPNameValuePair> keyedMessages_;  // (name, key) → payload
    std::set<std::pair<std::string, std::string>> confirmedKeys_;  // kept and confirmed to the caller
    std::map<std::pair<std::string, std::string>, int> replayedKeys_;  // confirmed, replayed: replies not yet seen
    struct KeyedReplies {
        std::string request, confirmation, failure, keyField;
    } keyedReplies_;
    // Whether a received message goes on to the handlers.
    bool passKeyedReply_onQueue(const TPConnectionMessage& message);
    TPNameValuePair lastReceivedMessages_;
    std::map<std::string, TPConnectionMessageHandler> handlers_;
    TPConnectionMessageHandler defaultHandler_;
    TPConnectionEventHandler interruptionHandler_;
};
