// One client of the registration service: its connection, what it has said
// and what it is subscribed to.
//
// Identity. A session is filed under one identity (TPDaemonIdentity.h) however
// it registered: the bundle identifier and/or path of its registration, else
// (an empty registration, or none because the agent registered the client)
// the peer's checked executable path; always with the uid of the peer's
// credentials. Observers are told "kTPConnectionMessageRegistration" when the
// identity is set, also for an agent registration taken up by a session.
//
// Until the client has sent "kTPConnectionMessageRegistration" the session
// acts only on the UUID, registration and watchdog messages; anything else is
// logged, counted as ignored and dropped. Every received message is logged
// (debug) and counted by name; the last payload of each message acted on is
// kept as the session's subscription state. How each message is acted on is
// its entry in the daemon's handler table (TPDaemonMessages.h); a name with
// no entry, or a payload that does not match the protocol table, is ignored.
//
// Subscription changes are coalesced: each one is kept and answered at once,
// but while more of the client's messages wait for the queue, the state
// book-keeping and the message observer wait too, and then run once per name
// with the latest payload (latest wins). A client toggling a subscription in
// a loop thus costs one application per burst, not one per message; a lone
// change is applied at once.
//
// Pacing. With an intake (setIntake()), a message the handler table marks
// paced is acted on in the intake's next slice, and so is every later message
// of the session (and its invalidation) while any waits there: the session's
// messages keep their order.
//
// Thread rule: a session lives on the daemon's queue; every method runs there.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Daemon/Core/TPConnection.h"
#include "Daemon/terraposd/TPDaemonIdentity.h"
#include "Shared/Foundation/TPNameValuePair.h"

class TPDaemonIntake;

class TPDaemonSession {
public:
    // Recent message names kept per session (oldest dropped first).
    static constexpr size_t kMaxRecentNames = 4096;

    // Adopts `peer` on `queue`; `onInvalid` runs on the queue when the client
    // has gone (the owner then removes the session).
    TPDaemonSession(uint64_t id, TPIPCConnectionRef peer, std::shared_ptr<TPDispatchQueue> queue,
                    std::function<void(uint64_t id)> onInvalid);
    ~TPDaemonSession();
    TPDaemonSession(const TPDaemonSession&) = delete;
    TPDaemonSession& operator=(const TPDaemonSession&) = delete;

    // Sends a message to the client; false when it cannot be sent.
    bool send(const std::string& name, const TPNameValuePair& payload);
    // The same with the message already built from `payload` (one message
    // sent to many sessions is encoded once).
    bool send(const TPConnectionMessage& message, const TPNameValuePair& payload);
    // A location message prepared once for every session it goes to
    // (TPConnection::prepare); the caller notes it in the session registry
    // (noteMessageSent) once, not per session. A client that does not keep
    // up is left the newest kTPIPCLatestWinsRun of the locations not yet
    // written, not a backlog of stale ones.
    bool sendLocation(const TPIPCPreparedMessage& message);

    uint64_t id() const { return id_; }
    const TPIPCPeerCredentials& credentials() const { return credentials_; }
    // Set by the registration; unnamed (uid only) before.
    const TPDaemonIdentity& identity() const { return identity_; }
    bool isRegistered() const { return registered_; }
    const std::string& clientUUID() const { return uuid_; }
    const std::map<std::string, uint64_t>& receivedCounts() const { return received_; }
    const std::map<std::string, uint64_t>& ignoredCounts() const { return ignored_; }
    const std::deque<std::string>& recentNames() const { return recent_; }
    // Message name → last payload, in first-received order.
    const TPNameValuePair& subscriptions() const { return subscriptions_; }
    // Whether the last "kTPConnectionMessageLocation" subscribed.
    bool wantsLocations() const;
    // Called after the messages the session acted on and kept (their latest
    // payload is then in subscriptions()), after the session's own answer;
    // once per name for a burst of subscription changes.
    void setMessageObserver(std::function<void(TPDaemonSession&, const std::string& name)> observer) {
        messageObserver_ = std::move(observer);
    }
    void setIntake(std::shared_ptr<TPDaemonIntake> intake) { intake_ = std::move(intake); }

private:
    void handleMessage(const std::shared_ptr<TPConnectionMessage>& message);
    void act(const std::shared_ptr<TPConnectionMessage>& message);
    // The identity of a registration payload (see the banner).
    TPDaemonIdentity identityOf(const TPNameValuePair& registration) const;
    void answer(const std::shared_ptr<TPConnectionMessage>& message, const std::string& name,
                const TPNameValuePair& payload);
    // Applies the coalesced subscription changes, oldest name first.
    void applyChanges();

    // Constant after construction.
    const uint64_t id_;
    const TPIPCPeerCredentials credentials_;
    const TPDaemonPeerProcess process_;  // noted when the connection was accepted

    // On the daemon's queue.
    std::unique_ptr<TPConnection> connection_;
    bool registered_ = false;
    TPDaemonIdentity identity_;
    std::string uuid_;
    std::map<std::string, uint64_t> received_;
    std::map<std::string, uint64_t> ignored_;
    std::deque<std::string> recent_;
    TPNameValuePair subscriptions_;
    std::function<void(TPDaemonSession&, const std::string& name)> messageObserver_;
    std::shared_ptr<TPDispatchQueue> queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed
    std::vector<std::string> changed_;  // subscription names changed since the last apply
    bool applyScheduled_ = false;
    std::shared_ptr<TPDaemonIntake> intake_;
    size_t paced_ = 0;  // messages of this session waiting in the intake
};
