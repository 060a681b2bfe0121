// The service side of a named service: a listening socket in the service
// directory (see TPIPCPaths.h) that yields one TPIPCConnection per client.
//
// Each accepted client becomes a peer connection, handed to `onConnection`
// on the listener's queue before it is resumed: the handler sets the event
// handler (and, if it wants, another target queue) and calls resume(). A
// peer that is not resumed reads nothing. The peer's credentials are read
// with SO_PEERCRED at accept time (TPIPCConnection::peerCredentials()).
//
// Each accepted client is admitted against the process-wide peer account
// (TPIPCLimits.h): past its uid's or the process's connection limit it is
// closed at once. The listener's TPIPCPeerPolicy (time-outs, message rate)
// applies to every peer it accepts.
//
// Socket file. The directory is created when missing (0755 for privileged
// services, 0700 per user). A stale socket left by a process that died is
// replaced; a live one, or a file that is not a socket, is an error. The
// socket is readable and writable by everyone for privileged services (the
// daemon checks its callers' credentials itself) and by the owner only per
// user. cancel() removes the file if it is still the one this listener made.
//
// Thread rule: any thread. After cancel() returns no further onConnection
// call starts (one may be under way on the queue).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "System/Base/TPThreadAnnotations.h"
#include "System/IPC/TPIPCConnection.h"

class TPIPCListener : public std::enable_shared_from_this<TPIPCListener> {
public:
    using ConnectionHandler = std::function<void(const TPIPCConnectionRef& peer)>;

    // Null with `error` (domain kTPIPCErrorDomain, code kTPIPCErrorInvalidated,
    // the reason in its user info) when the service cannot be offered.
    static std::shared_ptr<TPIPCListener> create(std::string name, bool privileged,
                                                 std::shared_ptr<TPDispatchQueue> queue,
                                                 ConnectionHandler onConnection, TPErrorRef* error = nullptr,
                                                 const TPIPCPeerPolicy& policy = {});
    ~TPIPCListener();
    TPIPCListener(const TPIPCListener&) = delete;
    TPIPCListener& operator=(const TPIPCListener&) = delete;

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    void cancel();

    struct Token {};
    TPIPCListener(Token, std::string name, std::string path, std::shared_ptr<TPDispatchQueue> queue,
                  ConnectionHandler onConnection, const TPIPCPeerPolicy& policy);

private:
    void onReadable();
    void resumeAccepting(uint64_t generation);

    // Constant after construction.
    const std::string name_;
    const std::string path_;
    const std::shared_ptr<TPDispatchQueue> queue_;
    const std::shared_ptr<std::atomic<bool>> cancelled_;
    const std::shared_ptr<ConnectionHandler> onConnection_;
    const TPIPCPeerPolicy policy_;

    TPStdMutex mutex_;
    int fd_ TP_GUARDED_BY(mutex_) = -1;
    uint64_t registration_ TP_GUARDED_BY(mutex_) = 0;
    dev_t dev_ TP_GUARDED_BY(mutex_) = 0;  // identity of the socket file we made
    ino_t ino_ TP_GUARDED_BY(mutex_) = 0;
    bool paused_ TP_GUARDED_BY(mutex_) = false;  // out of descriptors: accepting resumes later
    uint64_t pauseGeneration_ TP_GUARDED_BY(mutex_) = 0;
};
