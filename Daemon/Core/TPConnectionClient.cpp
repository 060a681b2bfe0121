/*
 * Keeps a client attached to a service that may stop and restart, and brings a new or recovered
 * connection up to date by replaying remembered messages. Mutable state is confined to workQueue_:
 * public methods enter it, and methods ending in _onQueue assert that they run there. Connection
 * events arrive on eventsQueue_, where message handlers hop to the work queue for bookkeeping and
 * then call the owner's handler outside it. Invalidation destroys the connection and schedules
 * retries with growing delays; a start notification tries at once.
 */
#include "Daemon/Core/TPConnectionClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Notify/TPNotify.h"

namespace {
constexpr size_t kLabelSize = 128;
constexpr bool kPrivilegedNotification = true;

std::string formatLabel(const char* format, const void* object) {
    char label[kLabelSize];
    snprintf(label, sizeof label, format, object);
    return label;
}

// The payload of `message`, or an empty store when it has none.
TPNameValuePair payloadOf(const TPConnectionMessage& message) {
    TPNameValuePair payload;
    if (!message.getPayload(payload)) payload = TPNameValuePair();
    return payload;
}
}  // namespace

TPConnectionClient::TPConnectionClient(std::string serviceName, std::shared_ptr<TPDispatchQueue> targetQueue,
                                       std::string registrationName)
    : serviceName_(std::move(serviceName)),
      targetQueue_(std::move(targetQueue)),
      registrationName_(std::move(registrationName)),
      valid_(std::make_shared<std::atomic<bool>>(true)) {
    workQueue_ = TPDispatchQueue::create(formatLabel("com.orvane.Terrapos.ConnectionClient.%p", this));
    eventsQueue_ =
        TPDispatchQueue::create(formatLabel("com.orvane.Terrapos.ConnectionClient.%p.events", this), targetQueue_);

    // The setup steps assert the work queue, hence the sync. Watching for the service starts
    // before the first connection attempt, so a start that falls between the two is noticed.
    workQueue_->sync([this] {
        observeDaemonStart_onQueue();
        interruptionHandler_ = wrapInterruptionHandler(nullptr);
        createConnection_onQueue();
    });
}

// Dismantles the client on the work queue, behind blocks already there. Blocks that run later,
// such as a pending retry, find the flag cleared and leave the object alone.
TPConnectionClient::~TPConnectionClient() {
    workQueue_->sync([this] {
        if (observer_) observer_->cancel();
        observer_.reset();
        destroyConnection_onQueue();
        handlers_.clear();
        defaultHandler_ = nullptr;
        interruptionHandler_ = nullptr;
        valid_->store(false);
    });
    eventsQueue_.reset();
    workQueue_.reset();
}

// ---- Handlers ----

TPConnectionMessageHandler TPConnectionClient::wrapMessageHandler(TPConnectionMessageHandler handler) {
    auto valid = valid_;
    auto work = workQueue_;
    return [this, valid, work, handler = std::move(handler)](std::shared_ptr<TPConnectionMessage> message) {
        if (!message || !valid->load()) return;
        bool pass = true;
        work->sync([&] {
            // This second check is the one that protects `this`: the destructor clears the flag on
            // the same queue, so the object cannot go away during the block.
            if (!valid->load()) return;
            // Stored before the handler runs, so getLastReceived() called from the handler finds
            // this message. Replies that are then held back are stored as well.
            lastReceivedMessages_.set(message->getName().c_str(), payloadOf(*message));
            pass = passKeyedReply_onQueue(*message);
        });
        // Called outside the work queue, so the handler can use public methods that sync onto it.
        if (pass && valid->load() && handler) handler(message);
    };
}

TPConnectionEventHandler TPConnectionClient::wrapInterruptionHandler(TPConnectionEventHandler handler) {
    auto valid = valid_;
    // The replay waits for the reconnect (replayAfterReconnect_onQueue): built
    // now, it would carry the cache as it was while the daemon was away.
    return [valid, handler = std::move(handler)] {
        if (valid->load() && handler) handler();
    };
}

void TPConnectionClient::setDefaultMessageHandler(TPConnectionMessageHandler handler) {
    workQueue_->sync([&] {
        defaultHandler_ = wrapMessageHandler(std::move(handler));
        if (connection_) connection_->setDefaultMessageHandler(defaultHandler_);
    });
}

void TPConnectionClient::setHandlerForMessage(const std::string& name, TPConnectionMessageHandler handler) {
    workQueue_->sync([&] {
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "Setting handler for message %s\n", name.c_str());
        // Null is wrapped too, so the name stays registered: its messages are recorded and
        // dropped, and the default handler does not see them. The wrapper is kept in handlers_ for
        // later connections.
        TPConnectionMessageHandler wrapped = wrapMessageHandler(std::move(handler));
        handlers_[name] = wrapped;
        if (connection_) connection_->setHandlerForMessage(name, wrapped);
    });
}

void TPConnectionClient::setInterruptionHandler(TPConnectionEventHandler handler) {
    workQueue_->sync([&] {
        interruptionHandler_ = wrapInterruptionHandler(std::move(handler));
        if (connection_) connection_->setInterruptionHandler(interruptionHandler_);
    });
}

// ---- Public operations ----

void TPConnectionClient::setKeyedReplies(std::string requestName, std::string confirmation, std::string failure,
                                         std::string keyField) {
    workQueue_->sync([&] {
        keyedReplies_ = {std::move(requestName), std::move(confirmation), std::move(failure), std::move(keyField)};
    });
}

// Decides whether a reply reaches the owner's handler; false holds it back. A replayed request is
// answered again, and the owner should not see a second confirmation for an item already
// confirmed. Replies with other names, or without the key field, pass.
bool TPConnectionClient::passKeyedReply_onQueue(const TPConnectionMessage& message) {
    TP_ASSERT_ON_QUEUE(workQueue_);
    const std::string& name = message.getName();
    if (keyedReplies_.request.empty() || (name != keyedReplies_.confirmation && name != keyedReplies_.failure))
        return true;
    std::string key;
    if (!payloadOf(message).get(keyedReplies_.keyField.c_str(), key)) return true;
    const Slot slot = std::make_pair(keyedReplies_.request, key);
    // A failed item is forgotten, so later connections do not replay it, and the owner is told
    // even if confirmations were being held back.
    if (name == keyedReplies_.failure) {
        keyedMessages_.erase(slot);
        replayedKeys_.erase(slot);
        confirmedKeys_.erase(slot);
        return true;
    }
    // Example: a confirmed item replayed twice has a count of 2; the first confirmation lowers it
    // to 1, the second removes the entry, and a third would pass.
    if (auto replayed = replayedKeys_.find(slot); replayed != replayedKeys_.end()) {
        if (--replayed->second == 0) replayedKeys_.erase(replayed);
        return false;
    }
    if (keyedMessages_.count(slot)) confirmedKeys_.insert(slot);
    return true;
}

// The separator keeps slots apart: without it ("a", "bc") and ("ab", "c") would both give "abc".
// It also keeps a slot with an empty key distinct from the plain name used for cached messages.
std::string TPConnectionClient::transportKey(const Slot& slot) { return slot.first + '\x1f' + slot.second; }

bool TPConnectionClient::sendKeyedMessage(const TPConnectionMessage& message, const std::string& key, bool keep) {
    bool sent = false;
    workQueue_->sync([&] {
        const Slot slot = std::make_pair(message.getName(), key);
        // A request of its own wants its own answer.
        replayedKeys_.erase(slot);
        confirmedKeys_.erase(slot);
        // Stored before the connection test: with no connection the call returns false, yet a kept
        // item goes out when the next connection replays.
        if (keep)
            keyedMessages_[slot] = payloadOf(message);
        else
            keyedMessages_.erase(slot);
        forgetCached_onQueue(message.getName());
        if (!connection_) return;
        resendUnsent_onQueue();
        sent = connection_->sendMessage(message, transportKey(slot));
    });
    return sent;
}

bool TPConnectionClient::sendMessage(const TPConnectionMessage& message, bool cache, bool coalesce) {
    bool sent = false;
    workQueue_->sync([&] {
        if (cache || !coalesce) {
            sent = sendMessage_onQueue(message, cache);
            return;
        }
        forgetCached_onQueue(message.getName());
        resendUnsent_onQueue();
        sent = connection_ && connection_->sendMessage(message, message.getName());
    });
    return sent;
}

void TPConnectionClient::setReplayedBeforeRegistration(const std::string& name) {
    workQueue_->sync([&] { replayedFirst_ = name; });
}

void TPConnectionClient::cacheMessage(const TPConnectionMessage& message) {
    workQueue_->sync([&] { cachedMessages_.set(message.getName().c_str(), payloadOf(message)); });
}

bool TPConnectionClient::sendMessageWithReply(const TPConnectionMessage& message,
                                              TPConnectionMessageHandler handler) {
    bool sent = false;
    workQueue_->sync([&] {
        if (connection_) sent = connection_->sendMessageWithReply(message, handler);
    });
    // A false result means the connection did not take the handler, so this null is its one
    // answer. The handler was passed by copy above to be usable here.
    if (!sent && handler) handler(nullptr);
    return sent;
}

void TPConnectionClient::sendCachedMessages() {
    workQueue_->sync([this] { sendCachedMessages_onQueue(); });
}

bool TPConnectionClient::getLastReceived(const std::string& name, TPNameValuePair& out) {
    bool found = false;
    workQueue_->sync([&] { found = lastReceivedMessages_.get(name.c_str(), out); });
    return found;
}

void TPConnectionClient::clearLastReceived(const std::string& name) {
    workQueue_->sync([&] { lastReceivedMessages_.clear(name.c_str(), -1); });
}

void TPConnectionClient::setSuppressReplayOnInterruption(bool suppress) {
    // Affects replayAfterReconnect_onQueue() alone; a newly created connection still gets the
    // cached messages.
    workQueue_->sync([&] { replayOnInterruption_ = !suppress; });
}

void TPConnectionClient::setInlineDelivery(bool enabled) {
    workQueue_->sync([&] {
        inlineDelivery_ = enabled;
        if (connection_) connection_->setInlineDelivery(enabled);
    });
}

void TPConnectionClient::handleDaemonStart(const std::string& notificationName) {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "received daemon start notification for service %s\n",
                 notificationName.c_str());
    auto valid = valid_;
    workQueue_->async([this, valid] {
        if (!valid->load()) return;
        // The service has just announced itself, so the back-off starts over. If a usable
        // connection exists, createConnection_onQueue() returns at once and a repeated notice
        // changes nothing.
        retryDelay_ = kRetryFirstDelay;
        createConnection_onQueue();
    });
}

// ---- Work queue ----

bool TPConnectionClient::sendMessage_onQueue(const TPConnectionMessage& message, bool cache) {
    TP_ASSERT_ON_QUEUE(workQueue_);
    const std::string& name = message.getName();
    // Cached ahead of the connection test, so a change made while disconnected is in the next
    // replay although false is returned.
    if (cache)
        cachedMessages_.set(name.c_str(), payloadOf(message));
    else
        forgetCached_onQueue(name);
    if (!connection_) return false;
    resendUnsent_onQueue();
    // A cached message is keyed by its name: a newer change replaces a copy
    // the transport still holds, so changes made while the daemon is away
    // take one place in its bound.
    bool sent = cache ? connection_->sendMessage(message, name) : connection_->sendMessage(message);
    // A live transport that refuses the message leaves the name in unsent_ for a later attempt.
    // After invalidation no mark is needed: the next connection replays the whole cache.
    if (cache) {
        if (sent)
            unsent_.erase(name);
        else if (!connection_->isInvalidated())
            unsent_.insert(name);
    }
    return sent;
}

// Takes a name out of the replay when it is sent un-cached; otherwise a later replay would send
// the old cached value after the newer one.
void TPConnectionClient::forgetCached_onQueue(const std::string& name) {
    TP_ASSERT_ON_QUEUE(workQueue_);
    if (!cachedMessages_.contains(name.c_str())) return;
    cachedMessages_.clear(name.c_str(), -1);
    unsent_.erase(name);
    TP_LOG_ERROR(kTPLogCategoryGeneric,
                 "Sending an un-cached message without first clearing the previously cached value\n");
}

// Driven by the next send, not by a timer. It stops at the first refusal, and the remaining names
// stay marked for another try.
void TPConnectionClient::resendUnsent_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    if (!connection_ || unsent_.empty()) return;
    for (auto it = unsent_.begin(); it != unsent_.end();) {
        TPNameValuePair payload;
        if (!cachedMessages_.get(it->c_str(), payload)) {
            it = unsent_.erase(it);
            continue;
        }
        if (!connection_->sendMessage(TPConnectionMessage(*it, payload), *it)) return;
        it = unsent_.erase(it);
    }
}

// Builds the replay in sending order: the message set to go first, the registration, the other
// cached messages, then the keyed items. `keyed` lists the slots of that last group in the same
// order, so callers can match the tail of the result to its slots.
std::vector<std::unique_ptr<TPConnectionMessage>> TPConnectionClient::replay_onQueue(std::vector<Slot>& keyed) {
    TP_ASSERT_ON_QUEUE(workQueue_);
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Sending cached messages to daemon\n");
    std::vector<std::unique_ptr<TPConnectionMessage>> replay;
    auto add = [&](const std::string& name) {
        TPNameValuePair payload;
        if (!cachedMessages_.get(name.c_str(), payload)) return false;
        replay.push_back(std::make_unique<TPConnectionMessage>(name, payload));
        return true;
    };
    if (!replayedFirst_.empty() && replayedFirst_ != registrationName_) add(replayedFirst_);
    if (!registrationName_.empty() && !add(registrationName_))
        TP_LOG_WARNING(kTPLogCategoryGeneric, "No cached registration message\n");
    std::vector<std::string> names;
    cachedMessages_.getKeys(names);
    for (const std::string& name : names)
        if (name != registrationName_ && name != replayedFirst_) add(name);
    keyed.clear();
    for (const auto& [slot, payload] : keyedMessages_) {
        replay.push_back(std::make_unique<TPConnectionMessage>(slot.first, payload));
        keyed.push_back(slot);
    }
    return replay;
}

// Call it once the replay has been handed to the connection: a count stands for confirmations
// still to come.
void TPConnectionClient::noteReplayed_onQueue(const std::vector<Slot>& keyed) {
    TP_ASSERT_ON_QUEUE(workQueue_);
    // Only an item the caller already saw confirmed is confirmed quietly.
    for (const Slot& slot : keyed)
        if (confirmedKeys_.count(slot)) ++replayedKeys_[slot];
}

void TPConnectionClient::sendCachedMessages_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    std::vector<Slot> keyed;
    std::vector<std::unique_ptr<TPConnectionMessage>> replay = replay_onQueue(keyed);
    if (!connection_) return;
    unsent_.clear();
    // Example: five messages with two slots give cached = 3, so indexes 0 to 2 use their names as
    // keys, and index 3 uses keyed[0].
    const size_t cached = replay.size() - keyed.size();
    for (size_t i = 0; i < replay.size(); ++i)
        connection_->sendMessage(*replay[i], i < cached ? replay[i]->getName() : transportKey(keyed[i - cached]));
    noteReplayed_onQueue(keyed);
}

void TPConnectionClient::replayAfterReconnect_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    if (!connection_) return;
    // The hold has to end even when nothing is replayed, or the queued messages would stay held.
    if (!replayOnInterruption_) {
        connection_->releaseHeld({}, {});
        return;
    }
    std::vector<Slot> keyed;
    std::vector<std::unique_ptr<TPConnectionMessage>> replay = replay_onQueue(keyed);
    // Collects the transport keys under which older copies may be held. Dropping those keeps a
    // stale or duplicate copy from following the replay; held messages with other keys, or none,
    // still go out.
    std::set<std::string> superseded;
    const size_t cached = replay.size() - keyed.size();
    for (size_t i = 0; i < cached; ++i) superseded.insert(replay[i]->getName());
    for (const Slot& slot : keyed) superseded.insert(transportKey(slot));
    // On false the replay was not sent, so marks and counts stay as they are: a count without a
    // replay would swallow a real confirmation.
    if (!connection_->releaseHeld(replay, superseded)) return;
    unsent_.clear();
    noteReplayed_onQueue(keyed);
}

void TPConnectionClient::createConnection_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    // A connection that failed for good may still wait for its invalidation
    // event (the owner's queue can be busy); a start notice replaces it now,
    // or the notice would be lost and the client stay disconnected.
    if (connection_ && !connection_->isInvalidated()) return;
    if (connection_) destroyConnection_onQueue();
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Creating connection\n");
    auto connection = std::make_unique<TPConnection>(serviceName_, eventsQueue_, false);
    for (const auto& [name, handler] : handlers_) connection->setHandlerForMessage(name, handler);
    connection->setDefaultMessageHandler(defaultHandler_);
    connection->setInterruptionHandler(interruptionHandler_);
    connection->setInlineDelivery(inlineDelivery_);
    auto valid = valid_;
    auto work = workQueue_;
    // A late event of a replaced connection leaves its successor alone.
    uint64_t generation = ++connectionGeneration_;
    // Runs on the work queue itself: the events queue targets the owner's
    // queue, which may be waiting for a callback (the C client's interruption
    // event) while the daemon is already back.
    connection->setReconnectionHandler(workQueue_, [this, valid, generation] {
        if (valid->load() && generation == connectionGeneration_) replayAfterReconnect_onQueue();
    });
    connection->setInvalidationHandler([this, valid, work, generation] {
        if (!valid->load()) return;
        work->sync([this, &valid, generation] {
            // Example: if connection 4 reports invalidation after 5 was made, 4 != 5 and the new
            // one is kept.
            if (!valid->load() || generation != connectionGeneration_) return;
            destroyConnection_onQueue();
            scheduleRetry_onQueue();
        });
    });
    connection_ = std::move(connection);
    connection_->resume();
    sendCachedMessages_onQueue();
}

void TPConnectionClient::destroyConnection_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Destroying connection\n");
    if (connection_) TPConnection::teardown(std::move(connection_));
    connection_ = nullptr;
}

void TPConnectionClient::observeDaemonStart_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    if (observer_) return;
    // The callback may still be under way on another thread while the
    // destructor cancels the observer; it reaches the object only through a
    // work-queue block that checks the validity flag.
    auto valid = valid_;
    observer_ = TPNotifyObserver::create(serviceName_, kPrivilegedNotification, workQueue_,
                                         [this, valid](const std::string& name) {
                                             if (valid->load()) handleDaemonStart(name);
                                         });
    if (observer_ || observerFailureLogged_) return;
    observerFailureLogged_ = true;
    TP_LOG_ERROR(kTPLogCategoryGeneric,
                 "Cannot watch for the start of %s (%s); connection attempts will be retried instead\n",
                 serviceName_.c_str(), std::strerror(errno));
}

// Keeps one timer at a time. Delays double up to the limit: from a first delay d they run d, 2d,
// 4d and so on, until handleDaemonStart() resets them.
void TPConnectionClient::scheduleRetry_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    if (retryScheduled_) return;
    retryScheduled_ = true;
    const double delay = retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, kRetryMaxDelay);
    auto valid = valid_;
    workQueue_->after(delay, [this, valid] {
        if (!valid->load()) return;
        // Cleared before the attempt, because retry_onQueue() may schedule the next one and would
        // be turned away otherwise.
        retryScheduled_ = false;
        retry_onQueue();
    });
}

void TPConnectionClient::retry_onQueue() {
    TP_ASSERT_ON_QUEUE(workQueue_);
    if (connection_ && !connection_->isInvalidated()) return;
    observeDaemonStart_onQueue();
    // A connection is made only when the service's socket is there: a
    // daemon that stays away costs one stat per attempt, and no log line.
    struct stat st;
    const std::string path = TPIPCServicePath(serviceName_, kPrivilegedNotification);
    // An empty path, a missing file or one that is not a socket leads to another timed retry. Once
    // a connection exists, further retries come from its invalidation handler.
    if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        createConnection_onQueue();
    else
        scheduleRetry_onQueue();
}
