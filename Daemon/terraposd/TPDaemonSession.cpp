/*
 * Takes one client's messages from its connection to the registry, the observer and the answer.
 * Messages arrive in handleMessage(), which passes them to act() directly or through the intake;
 * act() refuses what comes before registration, what is unknown and what is malformed, and files
 * the other payloads in subscriptions_. State messages gather in changed_ until applyChanges()
 * passes them on, and requests that each count flush those first. Tasks queued for later hold
 * alive_ and must test it before they touch the session.
 */
#include "Daemon/terraposd/TPDaemonSession.h"

#include <algorithm>
#include <utility>

#include "Daemon/terraposd/TPDaemonIntake.h"
#include "Daemon/terraposd/TPDaemonMessages.h"
#include "Daemon/terraposd/TPDaemonSessionRegistry.h"
#include "Protocol/TPClientTypes.h"
#include "Protocol/TPProtocolNames.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"

namespace {
// Without a peer the credentials are default ones, so the constructor's initializers can run on a
// null connection.
TPIPCPeerCredentials credentialsOf(const TPIPCConnectionRef& peer) {
    return peer ? peer->peerCredentials() : TPIPCPeerCredentials{};
}

// A name without a handler is not allowed either, so before registration act() drops it at the
// registration check and never reaches the unknown-message one.
bool allowedBeforeRegistration(const TPDaemonHandler* handler) {
    return handler && (handler->handling == TPDaemonHandling::Identify ||
                       handler->handling == TPDaemonHandling::Register ||
                       handler->handling == TPDaemonHandling::KeepAlive);
}
}  // namespace

// The credentials are read here, before the body moves `peer` into the connection. process_ is
// built from credentials_.pid, so credentials_ has to stay declared ahead of it.
TPDaemonSession::TPDaemonSession(uint64_t id, TPIPCConnectionRef peer, std::shared_ptr<TPDispatchQueue> queue,
                                 std::function<void(uint64_t id)> onInvalid)
    : id_(id), credentials_(credentialsOf(peer)), process_(TPDaemonSnapshotPeer(credentials_.pid)), queue_(queue) {
    identity_.uid = credentials_.uid;
    connection_ = std::make_unique<TPConnection>(std::move(peer), std::move(queue), false);
    // The connection and its handlers never outlive the session: the
    // destructor tears the connection down, and teardown stops every handler.
    connection_->setDefaultMessageHandler(
        [this](std::shared_ptr<TPConnectionMessage> message) { handleMessage(message); });
    connection_->setInvalidationHandler([this, id, onInvalid = std::move(onInvalid)] {
        if (!onInvalid) return;
        // After the messages still waiting in the intake: the client sent them
        // before it went.
        if (paced_ > 0 && intake_) {
            // Going through the same intake puts the invalidation behind the messages already
            // queued there. The session may be destroyed before that slice runs, hence the
            // captured alive_ and the copies of id and onInvalid.
            intake_->add([alive = alive_, id, onInvalid] {
                if (*alive) onInvalid(id);
            });
            return;
        }
        // The owner removes the session in this call, so nothing after it may use a member.
        onInvalid(id);
    });
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Session %llu: client pid %d uid %u connected\n",
                  static_cast<unsigned long long>(id_), static_cast<int>(credentials_.pid),
                  static_cast<unsigned>(credentials_.uid));
    // Comes last, once both handlers are set, so that no message finds the session half prepared.
    connection_->resume();
}

// alive_ turns false first: tasks still in the queue or the intake share the flag and return
// without touching the freed session. The registry then stops the services this session ran, and
// the connection goes last.
TPDaemonSession::~TPDaemonSession() {
    *alive_ = false;
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Session %llu: closed\n", static_cast<unsigned long long>(id_));
    if (auto* registry = TPDaemonSessionRegistry::installed()) registry->noteSessionClosed(id_);
    TPConnection::teardown(std::move(connection_));
}

bool TPDaemonSession::send(const std::string& name, const TPNameValuePair& payload) {
    return send(TPConnectionMessage(name, payload), payload);
}

bool TPDaemonSession::send(const TPConnectionMessage& message, const TPNameValuePair& payload) {
    if (auto* registry = TPDaemonSessionRegistry::installed()) registry->noteMessageSent(message.getName(), payload);
    if (!connection_) return false;
    // The latest-wins message takes the prepared path, so one sent to a single session is bounded
    // just like one shared by many. A message that cannot be prepared gives false.
    if (message.getName() == kTPConnectionLatestWinsMessage) {
        TPIPCPreparedMessage prepared;
        return TPConnection::prepare(message, prepared) && sendLocation(prepared);
    }
    return connection_->sendMessage(message);
}

bool TPDaemonSession::sendLocation(const TPIPCPreparedMessage& message) {
    // A client that does not keep up needs only the newest locations: a
    // stalled client holds a short run here, not a full send queue of stale
    // ones (while the newest were refused). The run spares a burst that is
    // written at once (TPIPCWriteBatch).
    return connection_ && connection_->sendPrepared(message, kTPConnectionLatestWinsMessage, kTPIPCLatestWinsRun);
}

// False when no such message was kept, when it carries no flag, or when the flag is off. act()
// stores the payload before it coalesces, so this already reflects a change that still waits in
// changed_.
bool TPDaemonSession::wantsLocations() const {
    TPNameValuePair location;
    bool subscribe = false;
    return subscriptions_.get(kTPConnectionMessageLocation, location) &&
           location.get(kTPConnectionMessageSubscribeKey, subscribe) && subscribe;
}

// A request is answered on its own reply path; a client that did not ask for a reply gets the
// answer as an ordinary message through send().
void TPDaemonSession::answer(const std::shared_ptr<TPConnectionMessage>& message, const std::string& name,
                             const TPNameValuePair& payload) {
    if (message->expectsReply())
        message->sendReply(name, payload);
    else
        send(name, payload);
}

void TPDaemonSession::handleMessage(const std::shared_ptr<TPConnectionMessage>& message) {
    if (intake_) {
        const TPDaemonHandler* handler = TPDaemonFindHandler(message->getName());
        // Once one message waits, the later ones must wait too, paced or not. For example, a paced
        // A followed by an unpaced B raises paced_ to 2, and B runs after A; when both have run,
        // paced_ is 0 and messages are acted on directly again.
        if (paced_ > 0 || (handler && handler->paced)) {
            ++paced_;
            intake_->add([this, alive = alive_, message] {
                // Tested before paced_ is touched, since the counter belongs to the session.
                if (!*alive) return;
                --paced_;
                act(message);
            });
            return;
        }
    }
    act(message);
}

void TPDaemonSession::act(const std::shared_ptr<TPConnectionMessage>& message) {
    const std::string& name = message->getName();
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Session %llu: received %s", static_cast<unsigned long long>(id_),
                 name.c_str());
    // Counted before any check, so receivedCounts() includes the messages that ignoredCounts()
    // lists as well.
    ++received_[name];
    recent_.push_back(name);
    if (recent_.size() > kMaxRecentNames) recent_.pop_front();

    // A request always gets an answer, so that no client waits for ever.
    TPNameValuePair empty;
    auto answerRequest = [&] {
        if (message->expectsReply()) message->sendReply(name, empty);
    };

    const TPDaemonHandler* handler = TPDaemonFindHandler(name);
    // Tried only for a message that would otherwise be refused. The client must have sent its UUID
    // by then, because the registry adopts nothing for an empty one. After an adoption the same
    // message carries on below as if the client had registered itself.
    if (!registered_ && !allowedBeforeRegistration(handler) && TPDaemonSessionRegistry::installed()) {
        if (auto adopted =
                TPDaemonSessionRegistry::installed()->adoptAgentRegistration(id_, uuid_, process_, credentials_.uid)) {
            registered_ = true;
            identity_ = *adopted;
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Session %llu: registered by the agent as %s (uid %u)\n",
                          static_cast<unsigned long long>(id_), identity_.path.c_str(),
                          static_cast<unsigned>(identity_.uid));
            // The engines learn of the identity before the message that
            // brought it is acted on.
            if (messageObserver_) messageObserver_(*this, kTPConnectionMessageRegistration);
        }
    }
    if (!registered_ && !allowedBeforeRegistration(handler)) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Session %llu: ignoring %s before registration\n",
                       static_cast<unsigned long long>(id_), name.c_str());
        ++ignored_[name];
        answerRequest();
        return;
    }
    // Both tables must know the name: the protocol entry describes the payload to check, the
    // handler says how to act on it.
    const TPProtocolMessage* entry = TPProtocolFindMessage(name, kTPProtocolToDaemon);
    if (!entry || !handler) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Session %llu: ignoring unknown message %s\n",
                       static_cast<unsigned long long>(id_), name.c_str());
        ++ignored_[name];
        answerRequest();
        return;
    }
    TPNameValuePair payload;
    // An unreadable payload is treated as an empty one, and the validation below decides whether
    // this message may be empty.
    if (!message->getPayload(payload)) payload = TPNameValuePair();
    std::string why;
    if (!TPDaemonValidatePayload(*entry, payload, &why)) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Session %llu: ignoring malformed %s (%s)\n",
                       static_cast<unsigned long long>(id_), name.c_str(), why.c_str());
        ++ignored_[name];
        answerRequest();
        return;
    }

    if (handler->handling == TPDaemonHandling::Identify) {
        // The UUID is kept only in uuid_, for a later adoption; it does not enter subscriptions_
        // and the observer is not told.
        payload.get(kTPConnectionMessageUUIDKey, uuid_);
        answerRequest();
        return;
    }
    if (handler->handling == TPDaemonHandling::KeepAlive) {
        answerRequest();
        return;
    }
    // Stored before the choice between applying now and later, because applyChanges() reads the
    // payload from here and not from the message.
    subscriptions_.set(name.c_str(), payload);
    if (handler->handling == TPDaemonHandling::State) {
        // A subscription state: only the latest of a burst matters.
        answerRequest();
        // Each name is listed once, at the place of its first change. A burst A, B, A leaves A, B
        // in changed_, and A is then applied with its second payload.
        if (std::find(changed_.begin(), changed_.end(), name) == changed_.end()) changed_.push_back(name);
        // Deferred only while more of this client's messages wait: the last
        // of a burst applies them all.
        if (!connection_ || connection_->waitingMessages() <= 1) {
            applyChanges();
        } else if (!applyScheduled_ && queue_) {
            // One queued task serves the whole burst; further changes find the flag set and only
            // add to changed_. applyChanges() clears it.
            applyScheduled_ = true;
            queue_->async([this, alive = alive_] {
                if (*alive) applyChanges();
            });
        } else if (!queue_) {
            applyChanges();
        }
        return;
    }
    // Requests that each count (and a registration) are applied in order,
    // after the coalesced changes that came before them.
    applyChanges();
    if (handler->handling == TPDaemonHandling::Register) {
        identity_ = identityOf(payload);
        // The registry learns the entry before the observer runs, so services started from there
        // on are counted under the new identity.
        if (auto* registry = TPDaemonSessionRegistry::installed()) registry->noteClientRegistered(id_, identity_);
        registered_ = true;
        TPNameValuePair result;
        result.set(kTPConnectionMessageResultKey, static_cast<int>(kTPClientRegistrationResultAllowedAlways));
        answer(message, kTPConnectionMessageRegistration, result);
        if (messageObserver_) messageObserver_(*this, name);
        return;
    }
    if (auto* registry = TPDaemonSessionRegistry::installed()) registry->noteSessionMessage(id_, name, payload);
    answerRequest();
    if (messageObserver_) messageObserver_(*this, name);
}

// The uid comes from the connection's credentials and not from the payload. The executable is
// looked up only when the payload gives neither identifier nor path.
TPDaemonIdentity TPDaemonSession::identityOf(const TPNameValuePair& registration) const {
    TPDaemonIdentity identity;
    identity.uid = credentials_.uid;
    if (!registration.get(kTPConnectionMessageBundleIdentifierKey, identity.identifier)) identity.identifier.clear();
    if (!registration.get(kTPConnectionMessageBundlePathKey, identity.path)) identity.path.clear();
    if (identity.named()) return identity;
    // Named neither: the client is the program it runs, as the kernel tells.
    std::string why;
    // Uses the process as noted when the connection was accepted. An empty result leaves the
    // identity unnamed, and `why` then holds the reason for the log.
    identity.path = TPDaemonPeerExecutable(process_, &why);
    if (identity.path.empty())
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Session %llu: pid %d registered without a name and has no "
                                              "executable the daemon can vouch for (%s); it stays unnamed\n",
                       static_cast<unsigned long long>(id_), static_cast<int>(credentials_.pid), why.c_str());
    else
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Session %llu: registered as its executable %s (uid %u)\n",
                      static_cast<unsigned long long>(id_), identity.path.c_str(), static_cast<unsigned>(identity.uid));
    return identity;
}

void TPDaemonSession::applyChanges() {
    applyScheduled_ = false;
    std::vector<std::string> names;
    // The list is emptied before the loop, so a change recorded while an observer runs goes into a
    // fresh list and cannot disturb this one. A queued task whose changes were already flushed by
    // a request finds nothing to do.
    names.swap(changed_);
    for (const auto& name : names) {
        TPNameValuePair latest;
        if (!subscriptions_.get(name.c_str(), latest)) continue;
        if (auto* registry = TPDaemonSessionRegistry::installed()) registry->noteSessionMessage(id_, name, latest);
        if (messageObserver_) messageObserver_(*this, name);
    }
}
