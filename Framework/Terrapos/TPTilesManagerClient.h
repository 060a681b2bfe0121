// TPTilesManagerClient: the library's client of the daemon's tiles manager
// ("com.orvane.terraposd.desktop.TPTilesManagerClient"). One process-wide
// client keeps one IPC connection to the service and sends queries, pre-cache
// hints and notification registrations as IPC dictionaries; every answer is
// handed to the caller's block on the caller's queue.
//
// Queues and order:
//  - fQueue (serial, labelled like the service) is the connection's target
//    queue: replies, service notifications and reconnects run there, one at
//    a time. Callers' blocks never run on it; each is posted to the queue the
//    caller named.
//  - The service's start notification ("...TPTilesManagerClient.reconnect")
//    is observed on a queue of its own, whose callback runs reconnect(); it
//    enters fQueue synchronously, so reconnect() must not be called from a
//    task on fQueue.
//  - The registrations are guarded by their own mutex; notification handlers
//    run under it and only post to their caller's queue.
//
// Thread rule: the public calls may be made from any thread except fQueue.
#pragma once

#include "System/Base/TPExport.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Framework/Terrapos/TPTilesManagerKeys.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Value/TPValue.h"

class TPDispatchQueue;
class TPIPCConnection;
class TPNotifyObserver;

// (request, response, success): every response and notification block.
using TPTilesManagerBlock =
    std::function<void(const TPDictionaryRef& request, const TPDictionaryRef& response, bool success)>;

// The private companion: the client's whole state.
class TPTilesManagerClientInternal {
public:
    using Handler = std::function<void(const std::string& name)>;

    // Changed only on fQueue (reconnect); read by senders under connectionMutex.
    std::shared_ptr<TPIPCConnection> fIpcConnection TP_GUARDED_BY(connectionMutex);
    // Constant after init.
    std::shared_ptr<TPDispatchQueue> fQueue;
    // One handler per registered notification name.
    std::map<std::string, Handler> fNotificationHandlers TP_GUARDED_BY(handlersMutex);

    TPStdMutex connectionMutex;
    TPStdMutex handlersMutex;
    // Observes the service's start notification (constant after init).
    std::shared_ptr<TPNotifyObserver> observer;
    std::shared_ptr<TPDispatchQueue> observerQueue;
};

class TPTilesManagerClient;
using TPTilesManagerClientRef = std::shared_ptr<TPTilesManagerClient>;

class TP_EXPORT TPTilesManagerClient final : public TPObject {
public:
    // The one client of the process, made with init() on first use.
    static const TPTilesManagerClientRef& sharedClient();
    // A new client connected to the service; the library itself makes only
    // the shared one (tests make their own). Null when it cannot be set up.
    static TPTilesManagerClientRef init();
    ~TPTilesManagerClient() override;

    // Each returns false (logged) when refused, true once sent; the block
    // then runs once on `queue` with (copy of the request, response, success).
    bool executeAsynchronousQuery(const TPDictionaryRef& query, const std::shared_ptr<TPDispatchQueue>& queue,
                                  TPTilesManagerBlock responseBlock);
    bool precacheHint(const TPDictionaryRef& hint, const std::shared_ptr<TPDispatchQueue>& queue,
                      TPTilesManagerBlock responseBlock);
    // The block runs on `queue` each time the service sends the notification
    // named by the info's "notificationType", with (copy of the info,
    // {"notificationType": name}, true). Registrations survive reconnects.
    bool registerTo(const TPDictionaryRef& info, const std::shared_ptr<TPDispatchQueue>& queue,
                    TPTilesManagerBlock block);
    bool unregisterFrom(const TPDictionaryRef& info);

    // ---- Internal steps ----
    // Replaces the connection and registers every name again. Not on fQueue.
    void reconnect();
    void onNotificationReceived(const TPDictionaryRef& event);
    void sendNotificationRegistrationMessage(const std::string& name, bool isRegister);
    // The observer's callback; logs "bad client" without one.
    static void _onServerIsUp(const TPTilesManagerClientRef& client);

    // Number of registered names (tests and diagnostics). Any thread.
    size_t registrationCount() const;
    const std::shared_ptr<TPDispatchQueue>& queue() const { return internal_->fQueue; }

    std::string className() const override { return "TPTilesManagerClient"; }

    struct Token {};
    explicit TPTilesManagerClient(Token);

private:
    std::shared_ptr<TPIPCConnection> connection();
    void sendRegistrationLocked(const std::shared_ptr<TPIPCConnection>& connection, const std::string& name,
                                bool isRegister);

    const std::unique_ptr<TPTilesManagerClientInternal> internal_;
};
