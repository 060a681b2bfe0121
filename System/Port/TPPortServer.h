// The service side of the port transport: a named service that receives
// requests, reads the reply right that came with each and lets a handler
// answer on it.
//
// Ordering: one reader thread per server accepts connections and receives
// datagrams; each well-formed message becomes a TPPortReceived handed to the
// handler, in arrival order per connection. With a queue the handler runs
// there (serially, in the order the reader received the messages); without
// one it runs on the reader thread. A server with a queue may name requests
// quick and safe to answer on any thread (`runsInline`): those run on the
// reader thread when nothing of their connection is still queued, so a
// caller's requests keep their order and a simple query skips the hop. At most kMaxInFlight requests wait for
// the handler at once, and kMaxInFlightPerUid of one uid; beyond that the
// reader stops reading (that uid's connections), so a flooding client is
// slowed rather than buffered without bound. Connections are admitted per
// uid by the process-wide peer account (TPIPCLimits.h).
//
// Replies go back on the request's connection and never block the handler:
// one that finds no room at its caller is handed to a writer thread that
// delivers it when room comes or drops it after five seconds (bounded per
// uid), so a caller that does not read its replies costs only itself.
//
// A request that asked for a reply and is finished unanswered (the handler
// returned without answering and kept no move of it, or the server stopped)
// sends its caller the send-once notification.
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

// One received request. Only the handler touches it; a handler that answers
// later moves it away and keeps it.
class TPPortReceived {
public:
    TPPortMessage message;  // bytes and regions
    TPPortPeer peer;        // the sender's credentials (SO_PEERCRED of its connection)

    TPPortReceived() = default;
    TPPortReceived(TPPortReceived&&) noexcept = default;
    TPPortReceived& operator=(TPPortReceived&& other) noexcept;
    ~TPPortReceived() { finish(); }

    // True while an answer is owed: the request asked for one and none was sent.
    bool expectsReply() const { return replyTo_ != nullptr; }
    // Sends `reply` (bytes and regions) to the caller, once. Returns a
    // transport result; kTPPortSendInvalidDest when no answer is owed
    // (one-way, or already answered) or the caller has gone.
    int reply(TPPortMessage reply);

private:
    friend class TPPortServer;
    // Sends the send-once notification when an answer is still owed.
    void finish() noexcept;

    std::shared_ptr<const TPPortFd> replyTo_;  // the request's connection, while an answer is owed
    uint32_t replyNumber_ = 0;                 // the caller's number of the request
};

class TPPortServer {
public:
    using Handler = std::function<void(TPPortReceived& request)>;
    // Says whether a request may run on the reader thread (see above).
    using InlineFilter = std::function<bool(const TPPortMessage& request)>;
    static constexpr size_t kMaxInFlight = 256;
    // Requests of one uid waiting for the handler; its connections are not
    // read beyond this, so one busy caller cannot fill the whole queue.
    static constexpr size_t kMaxInFlightPerUid = 32;

    // Listens as the service `name` among the privileged or per-user
    // services (creating the directory when missing, replacing a stale
    // socket, refusing when a live server holds the name). Null with errno
    // set on failure.
    static std::unique_ptr<TPPortServer> create(std::string_view name, bool privileged,
                                                std::shared_ptr<TPDispatchQueue> queue, Handler handler,
                                                InlineFilter runsInline = {});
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
