// The daemon's control interface for tests and the tool: a per-user IPC
// service ("com.orvane.terraposd.control") that only the daemon's own user
// may use (checked with the peer's SO_PEERCRED uid). Each request is a
// dictionary with "Command" and gets a reply dictionary; a failed command
// answers {"Error": text}.
//
//   "ListSessions"  → {"Sessions": [{"Id" uint64, "Pid", "Uid" int64,
//                      "Registered" bool, "UUID" string, "Received" and
//                      "Ignored" {name: count}, "Recent" [names, oldest
//                      first], "Subscriptions" {name: binary property list
//                      of the last payload}}]}
//   "SendMessage"   {"Name", "Payload" (dictionary, or property-list data),
//                    "Session" (optional; default every registered session)}
//                   → {"Sent": count}; only names the daemon may send.
//   "PushLocation"  {"Record" (a 140-byte TPClientLocation), "Session"
//                    (optional; default every session subscribed to
//                    locations)} → {"Sent": count}
//   "Shutdown"      → {} and the daemon stops.
//
// Thread rule: start() and stop() from any thread other than the queue;
// commands run on the daemon's queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "System/IPC/TPIPCListener.h"
#include "System/Value/TPValue.h"

class TPRegistrationService;

#define kTPDaemonControlServiceName "com.orvane.terraposd.control"

class TPControlService {
public:
    TPControlService(std::string serviceName, std::shared_ptr<TPDispatchQueue> queue,
                     TPRegistrationService& registration, std::function<void()> onShutdown);
    ~TPControlService();
    TPControlService(const TPControlService&) = delete;
    TPControlService& operator=(const TPControlService&) = delete;

    bool start(std::string* errorOut);
    void stop();

    // One command; on the queue. Public for the daemon's own tests.
    TPDictionaryRef handleCommand(const TPDictionaryRef& request);

    // Commands of the daemon's other parts, tried before the built-in ones
    // (so a part may take over one): the reply, or null when not handled.
    // On the queue; set before start().
    using Extension = std::function<TPDictionaryRef(const std::string& command, const TPDictionaryRef& request)>;
    void setExtension(Extension extension) { extension_ = std::move(extension); }

private:
    void accept(const TPIPCConnectionRef& peer);
    TPDictionaryRef listSessions();
    TPDictionaryRef sendMessage(const TPDictionaryRef& request);
    TPDictionaryRef pushLocation(const TPDictionaryRef& request);

    // Constant after construction.
    const std::string serviceName_;
    const std::shared_ptr<TPDispatchQueue> queue_;
    TPRegistrationService& registration_;
    const std::function<void()> onShutdown_;
    const std::shared_ptr<bool> alive_;

    std::shared_ptr<TPIPCListener> listener_;
    std::vector<TPIPCConnectionRef> peers_;  // on the queue
    Extension extension_;
};
