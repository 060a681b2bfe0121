// The service side of the port transport: a named service that receives
// requests, reads the reply right that came with each and lets a handler
// answer on it.
//
// Ordering: one reader thread per server accepts connections and receives
// datagrams; each well-formed message becomes a TPPortReceived handed to the
// handler, in arrival order per connection. With a queue the handler runs
// there (serially, in the order the reader received the messages); without
// one it runs on the reader thread. At most kMaxInFlight requests wait for
// the handler at once, and kMaxInFlightPerUid of one uid; beyond that the
// reader stops reading (that uid's connections), so a flooding client is
// slowed rather than buffered without bound. Connections are admitted per
// uid by the process-wide peer account (TPIPCLimits.h).
//
// Replies never block the handler: one that finds no room at its caller is
// handed to a writer thread that delivers it when room comes or drops it
// after five seconds (bounded per uid), so a caller that does not read its
// reply costs only itself.
//
// A request that asked for a reply and is destroyed unanswered closes its
// reply right, and its caller receives the send-once notification.
//
// Thread rule: create and stop from any thread except the handler's own
// (stop() waits for the reader thread). After stop() returns no handler
// starts; requests still queued are dropped unanswered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "System/Port/TPPort.h"

class TPDispatchQueue;

// One received request. Only the handler touches it.
class TPPortReceived {
public:
    TPPortMessage message;  // bytes and regions; message.replyRight is the reply right, when one came
    TPPortPeer peer;        // the sender's credentials (SO_PEERCRED of its connection)

    bool expectsReply() const { return message.replyRight.valid(); }
    // Sends `reply` (bytes and regions) on the reply right and closes it.
    // Returns a transport result; kTPPortSendInvalidDest when there is no
    // reply right (one-way, or already answered) or the caller has gone.
    int reply(TPPortMessage reply);
};

class TPPortServer {
public:
    using Handler = std::function<void(TPPortReceived& request)>;
    static constexpr size_t kMaxInFlight = 256;
    // Requests of one uid waiting for the handler; its connections are not
    // read beyond this, so one busy caller cannot fill the whole queue.
    static constexpr size_t kMaxInFlightPerUid = 32;

    // Listens as the service `name` among the privileged or per-user
    // services (creating the directory when missing, replacing a stale
    // socket, refusing when a live server holds the name). Null with errno
    // set on failure.
    static std::unique_ptr<TPPortServer> create(std::string_view name, bool privileged,
                                                std::shared_ptr<TPDispatchQueue> queue, Handler handler);
    ~TPPortServer();
    TPPortServer(const TPPortServer&) = delete;
    TPPortServer& operator=(const TPPortServer&) = delete;

    // Stops receiving, closes every connection and removes the socket.
    // Idempotent.
    void stop();
    const std::string& path() const { return path_; }

    struct Shared;

private:
    TPPortServer() = default;
    void run();

    // Constant after create().
    std::string path_;
    ino_t inode_ = 0;
    TPPortFd listener_;
    TPPortFd wake_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    // Only in stop().
    bool stopped_ = false;
};
