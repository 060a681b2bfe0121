/*
 * Turns one IPC connection into a message channel: outgoing messages are encoded into dictionaries
 * for the transport, and incoming events go to registered handlers. The lambda set in install()
 * receives the events and gives them to handleEvent(), which passes messages on to
 * handleMessage(). The connection, queue and handlers are shared state under mutex_; methods copy
 * what they need under the lock and call out after releasing it. Callbacks hold their own
 * reference to valid_, which teardown() clears before it takes anything apart.
 */
#include "Daemon/Core/TPConnection.h"

#include <utility>

#include "Daemon/Core/TPIPCReplyAdapter.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"

namespace {
constexpr bool kPrivilegedService = true;
}  // namespace

TPConnection::TPConnection(const std::string& serviceName, std::shared_ptr<TPDispatchQueue> queue, bool resumeNow)
    : valid_(std::make_shared<std::atomic<bool>>(true)) {
    TPIPCConnectionRef connection = TPIPCConnection::createClient(serviceName, kPrivilegedService, queue);
    // A client that falls behind needs only the newest location: older ones
    // still waiting for its queue are replaced, not piled up.
    if (connection)
        connection->setLatestWinsKey([](const TPDictionary& message) {
            auto name = message.getAs<TPString>(kTPConnectionMessageNameKey);
            return name && name->str() == kTPConnectionLatestWinsMessage ? name->str() : std::string();
        });
    {
        TPLockGuard lock(mutex_);
        connection_ = std::move(connection);
        queue_ = std::move(queue);
    }
    install(resumeNow);
}

TPConnection::TPConnection(TPIPCConnectionRef peer, std::shared_ptr<TPDispatchQueue> queue, bool resumeNow)
    : valid_(std::make_shared<std::atomic<bool>>(true)) {
    // Has to come before the moves below, which empty both arguments, and before install() can
    // resume the peer and let events flow.
    if (peer) peer->setTargetQueue(queue);
    {
        TPLockGuard lock(mutex_);
        connection_ = std::move(peer);
        queue_ = std::move(queue);
    }
    install(resumeNow);
}

TPConnection::~TPConnection() {
    TPLockGuard lock(mutex_);
    // Only teardown() may delete a connection: it has released both by now.
    TP_ASSERT(connection_ == nullptr && queue_ == nullptr);
}

// Connects the transport to this object. The event handler goes in before resume(), since an event
// delivered earlier would find no handler.
void TPConnection::install(bool resumeNow) {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    // An invalid service name gives no IPC connection: the object stays
    // usable, sends fail, and no event ever arrives.
    if (!connection) return;
    // The callback gets its own reference to the flag: reading it through `this` would touch a
    // deleted object if an event ran late.
    auto valid = valid_;
    connection->setEventHandler([this, valid](const TPIPCEvent& event) {
        // The flag is cleared before the object is deleted, and deletion runs
        // on this same queue, so `this` is alive whenever the flag is set.
        if (!valid->load()) return;
        handleEvent(event);
    });
    if (resumeNow) connection->resume();
}

void TPConnection::resume() {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    if (connection) connection->resume();
}

// Shuts down in two steps: the flag is cleared now, which silences the callbacks, and the rest
// waits in finish() until the transport's barrier lets it run. From release() on, finish() is
// responsible for deleting the object.
void TPConnection::teardown(std::unique_ptr<TPConnection> connection) {
    if (!connection) return;
    connection->valid_->store(false);
    TPIPCConnectionRef ipc;
    {
        TPLockGuard lock(connection->mutex_);
        ipc = connection->connection_;
    }
    TPConnection* raw = connection.release();
    auto finish = [raw] {
        TPIPCConnectionRef ipc;
        std::shared_ptr<TPDispatchQueue> queue;
        {
            TPLockGuard lock(raw->mutex_);
            // Both fields are emptied because the destructor asserts that they are null.
            ipc = std::move(raw->connection_);
            raw->connection_ = nullptr;
            queue = std::move(raw->queue_);
            raw->queue_ = nullptr;
        }
        if (ipc) {
            ipc->cancel();
            ipc->setEventHandler({});
        }
        // Deletion is queued behind blocks already waiting there, so those still find a live
        // object. The lock scope above is closed by now: the destructor locks mutex_ itself and
        // would block on a lock still held.
        if (queue)
            queue->async([raw] { delete raw; });
        else
            delete raw;
    };
    // Without a transport there is nothing to flush, so finish() runs at once on the calling
    // thread.
    if (ipc)
        ipc->sendBarrier(std::move(finish));
    else
        finish();
}

// Replaces an earlier handler for the same name. Null erases the entry, so later messages of this
// name fall through to the default handler in handleMessage().
void TPConnection::setHandlerForMessage(const std::string& name, TPConnectionMessageHandler handler) {
    TPLockGuard lock(mutex_);
    if (handler)
        handlers_[name] = std::move(handler);
    else
        handlers_.erase(name);
}

void TPConnection::setDefaultMessageHandler(TPConnectionMessageHandler handler) {
    TPLockGuard lock(mutex_);
    defaultHandler_ = std::move(handler);
}

void TPConnection::setInterruptionHandler(TPConnectionEventHandler handler) {
    TPLockGuard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void TPConnection::setInlineDelivery(bool enabled) {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    if (connection) connection->setInlineDelivery(enabled);
}

void TPConnection::setInvalidationHandler(TPConnectionEventHandler handler) {
    TPLockGuard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

// Without a transport the handler is discarded. The wrapper given to the transport captures the
// flag and not `this`, so it can outlive the object.
void TPConnection::setReconnectionHandler(std::shared_ptr<TPDispatchQueue> queue, TPConnectionEventHandler handler) {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    if (!connection) return;
    if (!handler) {
        connection->setHoldAfterReconnect(nullptr, nullptr);
        return;
    }
    // After teardown the hold ends with the connection (its barrier does not
    // wait for a holding connection).
    connection->setHoldAfterReconnect(std::move(queue), [valid = valid_, handler = std::move(handler)] {
        if (valid->load()) handler();
    });
}

// Encodes before taking the lock, then hands the batch over in one call. An entry that is null or
// cannot be encoded is logged and left out; the others keep their order.
bool TPConnection::releaseHeld(const std::vector<std::unique_ptr<TPConnectionMessage>>& first, const std::set<std::string>& superseded) {
    std::vector<TPDictionaryRef> dictionaries;
    dictionaries.reserve(first.size());
    for (const auto& message : first) {
        TPDictionaryRef dictionary = message ? message->createIPCDictionary() : nullptr;
        if (dictionary)
            dictionaries.push_back(std::move(dictionary));
        else
            TP_LOG_ERROR(kTPLogCategoryGeneric, "Couldn't create Wisp message\n");
    }
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    return connection && connection->releaseHeld(dictionaries, superseded);
}

bool TPConnection::sendMessage(const TPConnectionMessage& message) {
    return sendMessageInternal(message, nullptr);
}

// Encoding runs before the lock is taken, so a large message does not hold up event dispatch. When
// it fails, `connection` stays as the caller passed it.
TPDictionaryRef TPConnection::encodeForSending(const TPConnectionMessage& message, TPIPCConnectionRef& connection) {
    TPDictionaryRef dictionary = message.createIPCDictionary();
    if (!dictionary) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Couldn't create Wisp message\n");
        return nullptr;
    }
    TPLockGuard lock(mutex_);
    connection = connection_;
    return dictionary;
}

bool TPConnection::sendMessage(const TPConnectionMessage& message, const std::string& key) {
    if (key.empty()) return sendMessage(message);
    TPIPCConnectionRef connection;
    TPDictionaryRef dictionary = encodeForSending(message, connection);
    return dictionary && connection && connection->send(dictionary, key);
}

bool TPConnection::prepare(const TPConnectionMessage& message, TPIPCPreparedMessage& out) {
    TPDictionaryRef dictionary = message.createIPCDictionary();
    if (!dictionary || !TPIPCPreparedMessage::prepare(*dictionary, out)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Couldn't create Wisp message\n");
        return false;
    }
    return true;
}

bool TPConnection::sendPrepared(const TPIPCPreparedMessage& message, const std::string& key, size_t run) {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    return connection && connection->send(message, key, run);
}

bool TPConnection::sendMessageWithReply(const TPConnectionMessage& message, TPConnectionMessageHandler handler) {
    // A reply handler is always given, so that the IPC layer answers the
    // request even when the caller has nothing to do with the reply.
    if (!handler) handler = [](std::shared_ptr<TPConnectionMessage>) {};
    return sendMessageInternal(message, std::move(handler));
}

// Common path for both kinds of send; a null replyHandler selects the one-way form. Their results
// differ: one way, a missing transport returns false, while with a reply handler it returns true
// and the handler gets null.
bool TPConnection::sendMessageInternal(const TPConnectionMessage& message,
                                       TPConnectionMessageHandler replyHandler) {
    TPIPCConnectionRef connection;
    TPDictionaryRef dictionary = encodeForSending(message, connection);
    if (!dictionary) return false;
    if (!replyHandler) return connection && connection->send(dictionary);
    // A reply that arrives (or a pending call that fails) after teardown has
    // begun is dropped like every other event: the owner may be gone.
    auto onReply = [handler = std::move(replyHandler), valid = valid_](const TPDictionaryRef& reply,
                                                                        const TPErrorRef& error) {
        if (!valid->load()) return;
        if (error) {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "Error on message reply (%s)\n", error->description().c_str());
            handler(nullptr);
        } else if (reply) {
            TPLocalReceivedDictionary received(reply);
            handler(TPConnectionMessage::create(received));
        } else {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "Ignoring unexpected event\n");
        }
    };
    if (!connection) {
        // No transport at all (the service name was not valid): the request
        // fails the way a refused one does.
        onReply(nullptr, TPError::create(kTPIPCErrorDomain, kTPIPCErrorInvalidated));
        return true;
    }
    connection->sendWithReply(dictionary, std::move(onReply));
    return true;
}

// Looks the handler up by name, then falls back to the default. It is called on a copy after the
// lock is released, so it may replace or remove handlers, itself included, without blocking on
// mutex_ or destroying the function being run.
void TPConnection::handleMessage(const std::shared_ptr<TPConnectionMessage>& message) {
    if (!message) return;
    TPConnectionMessageHandler handler;
    {
        TPLockGuard lock(mutex_);
        auto it = handlers_.find(message->getName());
        if (it != handlers_.end())
            handler = it->second;
        else
            handler = defaultHandler_;
    }
    if (!handler) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Unhandled message %s\n", message->getName().c_str());
        return;
    }
    handler(message);
}

// Reached through the install() lambda, after its flag check. Interruption and invalidation just
// notify the owner: connection_ stays in place, and the owner decides whether to call teardown().
void TPConnection::handleEvent(const TPIPCEvent& event) {
    switch (event.type) {
        case TPIPCEventType::Interrupted: {
            TP_LOG_WARNING(kTPLogCategoryGeneric, "Connection interrupted!\n");
            TPConnectionEventHandler handler;
            {
                TPLockGuard lock(mutex_);
                handler = interruptionHandler_;
            }
            if (handler) handler();
            return;
        }
        case TPIPCEventType::Invalidated: {
            TP_LOG_WARNING(kTPLogCategoryGeneric, "Location connection invalid!\n");
            TPConnectionEventHandler handler;
            {
                TPLockGuard lock(mutex_);
                handler = invalidationHandler_;
            }
            if (handler) handler();
            return;
        }
        case TPIPCEventType::Message:
            // A message event without a dictionary breaks out of the switch to the error log at
            // the end.
            if (event.message) {
                TPIPCReceivedDictionary received(event);
                handleMessage(TPConnectionMessage::create(received));
                return;
            }
            break;
    }
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Got unexpected location event\n");
}

TPIPCPeerCredentials TPConnection::peerCredentials() const {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    return connection ? connection->peerCredentials() : TPIPCPeerCredentials{};
}

size_t TPConnection::waitingMessages() const {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    return connection ? connection->waitingMessages() : 0;
}

// A missing transport counts as invalidated, whether it could not be created or finish() has
// already taken it. TPConnectionClient uses this answer to decide whether a connection must be
// replaced.
bool TPConnection::isInvalidated() const {
    TPIPCConnectionRef connection;
    {
        TPLockGuard lock(mutex_);
        connection = connection_;
    }
    return !connection || connection->isInvalidated();
}
