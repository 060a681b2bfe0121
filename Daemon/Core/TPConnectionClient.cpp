#include "Daemon/Core/TPConnectionClient.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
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

    // The callback may still be under way on another thread while the
    // destructor cancels the observer; it reaches the object only through a
    // work-queue block that checks the validity flag.
    auto valid = valid_;
    auto work = workQueue_;
    observer_ = TPNotifyObserver::create(
        serviceName_, kPrivilegedNotification, workQueue_, [this, valid, work](const std::string& name) {
            if (!valid->load()) return;
            TP_LOG_DEBUG(kTPLogCategoryGeneric, "received daemon start notification for service %s\n",
                         name.c_str());
            work->async([this, valid] {
                if (valid->load()) createConnection_onQueue();
            });
        });

    workQueue_->sync([this] { interruptionHandler_ = wrapInterruptionHandler(nullptr); });
    workQueue_->sync([this] { createConnection_onQueue(); });
}

TPConnectionClient::~TPConnectionClient() {
    if (observer_) observer_->cancel();
    observer_.reset();
    workQueue_->sync([this] {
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
            if (!valid->load()) return;
            lastReceivedMessages_.set(message->getName().c_str(), payloadOf(*message));
            pass = passKeyedReply_onQueue(*message);
        });
        if (pass && valid->load() && handler) handler(message);
    };
}

TPConnectionEventHandler TPConnectionClient::wrapInterruptionHandler(TPConnectionEventHandler handler) {
    auto valid = valid_;
    auto work = workQueue_;
    return [this, valid, work, handler = std::move(handler)] {
        if (valid->load() && handler) handler();
        if (!valid->load()) return;
        work->sync([this, &valid] {
            if (valid->load() && replayOnInterruption_) sendCachedMessages_onQueue();
        });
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

bool TPConnectionClient::passKeyedReply_onQueue(const TPConnectionMessage& message) {
    const std::string& name = message.getName();
    if (keyedReplies_.request.empty() || (name != keyedReplies_.confirmation && name != keyedReplies_.failure))
        return true;
    std::string key;
    if (!payloadOf(message).get(keyedReplies_.keyField.c_str(), key)) return true;
    const auto slot = std::make_pair(keyedReplies_.request, key);
    if (name == keyedReplies_.failure) {
        keyedMessages_.erase(slot);
        replayedKeys_.erase(slot);
        confirmedKeys_.erase(slot);
        return true;
    }
    if (auto replayed = replayedKeys_.find(slot); replayed != replayedKeys_.end()) {
        if (--replayed->second == 0) replayedKeys_.erase(replayed);
        return false;
    }
    if (keyedMessages_.count(slot)) confirmedKeys_.insert(slot);
    return true;
}

bool TPConnectionClient::sendKeyedMessage(const TPConnectionMessage& message, const std::string& key, bool keep) {
    bool sent = false;
    workQueue_->sync([&] {
        const auto slot = std::make_pair(message.getName(), key);
        // A request of its own wants its own answer.
        replayedKeys_.erase(slot);
        confirmedKeys_.erase(slot);
        if (keep)
            keyedMessages_[slot] = payloadOf(message);
        else
            keyedMessages_.erase(slot);
        sent = sendMessage_onQueue(message, false);
    });
    return sent;
}

bool TPConnectionClient::sendMessage(const TPConnectionMessage& message, bool cache) {
    bool sent = false;
    workQueue_->sync([&] { sent = sendMessage_onQueue(message, cache); });
    return sent;
}

bool TPConnectionClient::sendMessageWithReply(const TPConnectionMessage& message,
                                              TPConnectionMessageHandler handler) {
    bool sent = false;
    workQueue_->sync([&] {
        if (connection_) sent = connection_->sendMessageWithReply(message, handler);
    });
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
    workQueue_->sync([&] { replayOnInterruption_ = !suppress; });
}

void TPConnectionClient::handleDaemonStart(const std::string& notificationName) {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "received daemon start notification for service %s\n",
                 notificationName.c_str());
    auto valid = valid_;
    workQueue_->async([this, valid] {
        if (valid->load()) createConnection_onQueue();
    });
}

// ---- Work queue ----

bool TPConnectionClient::sendMessage_onQueue(const TPConnectionMessage& message, bool cache) {
    const std::string& name = message.getName();
    if (cache) {
        cachedMessages_.set(name.c_str(), payloadOf(message));
    } else if (cachedMessages_.contains(name.c_str())) {
        cachedMessages_.clear(name.c_str(), -1);
        TP_LOG_ERROR(kTPLogCategoryGeneric,
                     "Sending an un-cached message without first clearing the previously cached value\n");
    }
    if (!connection_) return false;
    connection_->sendMessage(message);
    return true;
}

void TPConnectionClient::sendCachedMessages_onQueue() {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Sending cached messages to daemon\n");
    if (!connection_) return;
    if (!registrationName_.empty()) {
        TPNameValuePair payload;
        if (cachedMessages_.get(registrationName_.c_str(), payload))
            connection_->sendMessage(TPConnectionMessage(registrationName_, payload));
        else
            TP_LOG_WARNING(kTPLogCategoryGeneric, "No cached registration message\n");
    }
    std::vector<std::string> names;
    cachedMessages_.getKeys(names);
    for (const std::string& name : names) {
        if (name == registrationName_) continue;
        TPNameValuePair payload;
        if (!cachedMessages_.get(name.c_str(), payload)) continue;
        connection_->sendMessage(TPConnectionMessage(name, payload));
    }
    for (const auto& [slot, payload] : keyedMessages_) {
        // Only an item the caller already saw confirmed is confirmed quietly.
        if (confirmedKeys_.count(slot)) ++replayedKeys_[slot];
        connection_->sendMessage(TPConnectionMessage(slot.first, payload));
    }
}

void TPConnectionClient::createConnection_onQueue() {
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
    auto valid = valid_;
    auto work = workQueue_;
    // A late invalidation of a replaced connection leaves its successor alone.
    uint64_t generation = ++connectionGeneration_;
    connection->setInvalidationHandler([this, valid, work, generation] {
        if (!valid->load()) return;
        work->sync([this, &valid, generation] {
            if (valid->load() && generation == connectionGeneration_) destroyConnection_onQueue();
        });
    });
    connection_ = std::move(connection);
    connection_->resume();
    sendCachedMessages_onQueue();
}

void TPConnectionClient::destroyConnection_onQueue() {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Destroying connection\n");
    if (connection_) TPConnection::teardown(std::move(connection_));
    connection_ = nullptr;
}
