// The daemon's registration service "com.orvane.terraposd.desktop.registration":
// accepts clients, keeps one session per connection, and sends messages to
// chosen sessions. Starting it posts the notification named after the
// service, which tells clients to reconnect and replay their subscriptions.
//
// Thread rule: start() and stop() from any thread other than the queue; every
// other method on the daemon's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Daemon/terraposd/TPDaemonSession.h"
#include "System/IPC/TPIPCListener.h"

class TPDaemonIntake;

class TPRegistrationService {
public:
    TPRegistrationService(std::string serviceName, std::shared_ptr<TPDispatchQueue> queue);
    ~TPRegistrationService();
    TPRegistrationService(const TPRegistrationService&) = delete;
    TPRegistrationService& operator=(const TPRegistrationService&) = delete;

    // Listens and posts the start notification. False (with `errorOut`) when the
    // service cannot be offered.
    bool start(std::string* errorOut);
    // Stops listening and closes every session; blocks until done.
    void stop();

    // ---- On the queue ----
    const std::map<uint64_t, std::unique_ptr<TPDaemonSession>>& sessions() const { return sessions_; }
    TPDaemonSession* session(uint64_t id);
    // Sends to one session (`id` nonzero) or to every registered session
    // that `filter` accepts (null: all). The number of sessions sent to.
    size_t send(uint64_t id, const std::string& name, const TPNameValuePair& payload,
                const std::function<bool(const TPDaemonSession&)>& filter = nullptr);

    const std::string& serviceName() const { return serviceName_; }
    // The daemon's queue (any thread).
    const std::shared_ptr<TPDispatchQueue>& queue() const { return queue_; }

    // Told about every message a session acted on and every session that
    // closed, on the queue. Set before start().
    struct SessionObserver {
        std::function<void(TPDaemonSession&, const std::string& name)> onMessage;
        std::function<void(uint64_t id)> onClosed;
    };
    void setSessionObserver(SessionObserver observer) { observer_ = std::move(observer); }
    const SessionObserver& sessionObserver() const { return observer_; }

private:
    void accept(const TPIPCConnectionRef& peer);

    // Constant after construction.
    const std::string serviceName_;
    const std::shared_ptr<TPDispatchQueue> queue_;
    // Cleared by stop(): late invalidations then find nothing to remove.
    const std::shared_ptr<bool> alive_;
    // Paces the sessions' bulk requests (TPDaemonIntake.h).
    const std::shared_ptr<TPDaemonIntake> intake_;

    std::shared_ptr<TPIPCListener> listener_;  // set by start(), cleared by stop()
    // On the queue.
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::unique_ptr<TPDaemonSession>> sessions_;
    SessionObserver observer_;
};
