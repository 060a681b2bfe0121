// TPConnection: one message-dictionary IPC connection seen as connection
// messages. It routes each received message to the handler registered for its
// name (else the default handler), reports interruption and invalidation, and
// sends messages, with or without a reply.
//
// Two forms: the client of a named privileged service (the library's side),
// and the daemon's side, which adopts a peer connection from a TPIPCListener.
//
// Ordering rules:
//  - Every event (message, interruption, invalidation) and every reply
//    handler runs on the queue given at construction, one at a time.
//  - Handlers may be replaced from any thread; an event uses the handler that
//    is registered when the event runs.
//  - After teardown() starts, no handler of this object runs: the validity
//    flag is cleared first, then the IPC connection is cancelled once every
//    message sent before has been written (a barrier), and the object is
//    deleted on its queue.
//
// Thread rule: every public method may be called from any thread. The object
// is never deleted directly: teardown() deletes it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <string>

#include "Daemon/Core/TPConnectionMessage.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/IPC/TPIPCConnection.h"

class TPDispatchQueue;

using TPConnectionMessageHandler = std::function<void(std::shared_ptr<TPConnectionMessage>)>;
using TPConnectionEventHandler = std::function<void()>;

class TPConnection {
public:
    // A client of the privileged service `serviceName`; events on `queue`.
    // The connection is resumed at once unless `resumeNow` is false: then
    // resume() starts it, so that an owner can install its handlers before
    // the first event (an unreachable service is reported at once).
    TPConnection(const std::string& serviceName, std::shared_ptr<TPDispatchQueue> queue, bool resumeNow = true);
    // The daemon's side: adopts `peer` (accepted, not yet resumed), directs
    // its events to `queue` and resumes it (unless `resumeNow` is false).
    TPConnection(TPIPCConnectionRef peer, std::shared_ptr<TPDispatchQueue> queue, bool resumeNow = true);

    // Starts a connection made with `resumeNow` false. Once only; any thread.
    void resume();

    TPConnection(const TPConnection&) = delete;
    TPConnection& operator=(const TPConnection&) = delete;

    // Deletes `connection` through the barrier described in the banner. Null
    // does nothing. Any thread.
    static void teardown(std::unique_ptr<TPConnection> connection);

    // ---- Handlers (any thread; a null handler removes) ----
    void setHandlerForMessage(const std::string& name, TPConnectionMessageHandler handler);
    void setDefaultMessageHandler(TPConnectionMessageHandler handler);
    void setInterruptionHandler(TPConnectionEventHandler handler);
    void setInvalidationHandler(TPConnectionEventHandler handler);
    // Client form, before resume(): with a handler, a connection that comes
    // back after an interruption holds what it has queued and calls the
    // handler on `queue` (not the connection's queue, which may be busy); the
    // handler must end the hold with releaseHeld(). It does not run after
    // teardown. A null handler turns the hold off.
    void setReconnectionHandler(std::shared_ptr<TPDispatchQueue> queue, TPConnectionEventHandler handler);
    // Client form: location messages may be handled on the I/O thread when
    // the queue is idle (TPIPCConnection::setInlineDelivery); their handler
    // must then not wait (TPDispatchQueue::isRunningInline()).
    void setInlineDelivery(bool enabled);
    // Ends that hold: `first` goes out ahead of what was held, and held
    // messages sent with a key in `superseded` are dropped. False when the
    // connection is not holding.
    bool releaseHeld(const std::vector<std::unique_ptr<TPConnectionMessage>>& first, const std::set<std::string>& superseded);

    // ---- Sending (any thread) ----
    // True when the message went to the transport (not: was delivered);
    // false when it cannot be made into a dictionary or the transport
    // refuses it (bound reached, connection invalidated).
    bool sendMessage(const TPConnectionMessage& message);
    // As sendMessage(); an unwritten earlier message sent with the same
    // non-empty `key` is replaced (it never reaches the peer).
    bool sendMessage(const TPConnectionMessage& message, const std::string& key);
    // `message` encoded once for sending on many connections (sendPrepared);
    // false, logged, when it cannot be encoded.
    static bool prepare(const TPConnectionMessage& message, TPIPCPreparedMessage& out);
    // As sendMessage(message, key) for a prepared message, with up to `run`
    // unwritten messages of a non-empty `key` kept (TPIPCConnection::send).
    bool sendPrepared(const TPIPCPreparedMessage& message, const std::string& key, size_t run);
    // `handler` runs once on the queue with the reply, or with null when the
    // request fails. False (and the handler never runs) only when the message
    // cannot be made into a dictionary.
    bool sendMessageWithReply(const TPConnectionMessage& message, TPConnectionMessageHandler handler);
    bool sendMessageInternal(const TPConnectionMessage& message, TPConnectionMessageHandler replyHandler);
    // The message as the transport carries it (null, logged, when it cannot
    // be encoded) and the connection to send it on (null when none).
    TPDictionaryRef encodeForSending(const TPConnectionMessage& message, TPIPCConnectionRef& connection);

    // Routes `message` to its handler (see the banner); unhandled messages are
    // logged and dropped. On the queue.
    void handleMessage(const std::shared_ptr<TPConnectionMessage>& message);

    // The peer's credentials (the daemon checks its callers with them).
    TPIPCPeerCredentials peerCredentials() const;

    // True once the transport has given up for good (or there is none); the
    // invalidation event may still be on its way. Any thread.
    bool isInvalidated() const;
    // Messages of the peer waiting for their handler (TPIPCConnection::waitingMessages).
    size_t waitingMessages() const;

private:
    friend struct std::default_delete<TPConnection>;
    ~TPConnection();

    void install(bool resumeNow);
    void handleEvent(const TPIPCEvent& event);

    // Shared with the event handler: true from construction until teardown.
    const std::shared_ptr<std::atomic<bool>> valid_;

    mutable TPStdMutex mutex_;
    TPIPCConnectionRef connection_ TP_GUARDED_BY(mutex_);
    std::shared_ptr<TPDispatchQueue> queue_ TP_GUARDED_BY(mutex_);
    std::map<std::string, TPConnectionMessageHandler> handlers_ TP_GUARDED_BY(mutex_);
    TPConnectionMessageHandler defaultHandler_ TP_GUARDED_BY(mutex_);
    TPConnectionEventHandler interruptionHandler_ TP_GUARDED_BY(mutex_);
    TPConnectionEventHandler invalidationHandler_ TP_GUARDED_BY(mutex_);
};
