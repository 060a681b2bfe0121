// Send rights to named services, and the client side of the port transport.
//
// The bootstrap namespace is the pair of service directories of TPIPCPaths.h:
// a service named N listens on the SOCK_SEQPACKET socket <dir>/N. Looking a
// name up checks the socket (no symlink, a socket, a trusted owner, a safe
// directory), connects and checks the server's credentials (SO_PEERCRED: a
// trusted uid) before anything is sent; the result is a send right.
//
// A request that wants an answer is numbered (TPPortMessage.h) and its reply
// comes back on the same connection, from the server whose credentials were
// checked at look-up. Concurrent callers on one right each wait for their
// own number: whichever of them is reading hands the others' replies over,
// and a reply nobody waits for any more (its caller timed out) is dropped.
// When the server drops the request unanswered, or dies, the caller receives
// the send-once notification (kTPPortNotifySendOnce) in place of a reply.
//
// The connection belongs to the process that looked it up: in a child made
// by fork() the right is a dead name, so that the two processes never read
// each other's replies (a cache looks the name up again).
//
// A right whose server has gone (the connection was reset or hung up) is a
// dead name: sends to it fail with kTPPortSendInvalidDest, and isDeadName()
// says so, so that a cache can release it and look the name up again.
//
// A send waits at most the port's send time-out (kTPPortSendTimeoutSeconds
// unless set) for room in the service's queue, then fails with
// kTPPortSendTimedOut, so that a service that stopped reading cannot hang
// its callers. The wait for a reply is bounded too (kTPPortReplyTimeoutSeconds
// unless set): a service that took the request answers, dies and the
// send-once notification comes, or the call fails with kTPPortRcvTimedOut.
//
// Thread rule: every function may be called from any thread; one TPPort may
// be used by many threads at once. Calls block the calling thread. No call
// raises SIGPIPE; EINTR is retried inside.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "System/Port/TPPortMessage.h"
#include "System/Socket/TPUnixSocket.h"

class TPPort;
inline constexpr double kTPPortSendTimeoutSeconds = 10.0;
inline constexpr double kTPPortReplyTimeoutSeconds = 30.0;
using TPPortRef = std::shared_ptr<TPPort>;

// Who is on the other end of a connection (SO_PEERCRED).
using TPPortPeer = TPUnixPeerCredentials;

class TPPort {
public:
    // Looks `name` up among the privileged or the per-user services. Null when
    // the name is invalid, nothing trusted listens there, or the server runs
    // as an untrusted user (each case logs one line to the system log).
    static TPPortRef lookUp(std::string_view name, bool privileged);

    ~TPPort();
    TPPort(const TPPort&) = delete;
    TPPort& operator=(const TPPort&) = delete;

    // The local name written into the headers of requests: never 0.
    uint32_t name() const { return static_cast<uint32_t>(fd_.get()) + 1; }
    // The credentials of the server, read when connecting.
    const TPPortPeer& server() const { return server_; }

    // True once the server is known to have gone: a send failed with a reset
    // or broken connection, or the socket reports a hang-up now; and in a
    // process other than the one that made the right.
    bool isDeadName();

    // How long a send may wait for room; negative waits for ever. Any thread.
    void setSendTimeout(double seconds) {
        sendTimeoutMs_.store(seconds < 0 ? -1 : static_cast<int>(std::min(seconds, 1e6) * 1000));
    }

    // How long sendReceive waits for the reply; negative waits for ever. Any thread.
    void setReplyTimeout(double seconds) {
        replyTimeoutMs_.store(seconds < 0 ? -1 : static_cast<int>(std::min(seconds, 1e6) * 1000));
    }

    // One-way: sends `message` (bytes and regions) and returns a transport
    // result. Fills in the header's ports.
    int send(TPPortMessage message);

    // Request and reply: numbers the request, sends it, and waits for its
    // one reply, which is stored in `reply` (at most `maxReplySize` bytes,
    // never more than kTPPortMaxMessageSize). When the server drops the
    // request unanswered, or dies, `reply`
    // holds a bare header with id kTPPortNotifySendOnce and the result is
    // success. Transport failures return a transport result and leave
    // `reply` empty; no reply within the reply time-out is kTPPortRcvTimedOut.
    int sendReceive(TPPortMessage request, TPPortMessage& reply, size_t maxReplySize);

    // For tests and the server side: wraps a connected socket.
    static TPPortRef adopt(TPPortFd fd, TPPortPeer server);

private:
    struct Token {};

public:
    TPPort(Token, TPPortFd fd, TPPortPeer server);

private:
    struct Waiter;
    int transmit(TPPortMessage& message, uint32_t replyNumber);
    // dead_, or used in a child of the process that made the right.
    bool isDeadNameQuick();
    // One receive on the connection by the caller whose turn it is to read,
    // handed to the waiter it is for. REQUIRES: mutex_ held (dropped while
    // waiting for the datagram).
    void readOne(std::unique_lock<std::mutex>& lock, int timeoutMs);
    // The connection failed or ended: every waiter gets `result`, or the
    // send-once notification when `result` is success. REQUIRES: mutex_ held
    void failWaitersLocked(int result);
    // The reader's turn is free: wakes one caller still waiting to take it.
    // REQUIRES: mutex_ held
    void handOverReadingLocked();

    // Constant after construction.
    const TPPortFd fd_;
    const TPPortPeer server_;
    const pid_t owner_;
    std::mutex mutex_;
    std::map<uint32_t, Waiter*> waiters_;   // guarded by mutex_: unanswered requests by number
    uint32_t lastNumber_ = 0;               // guarded by mutex_
    bool reading_ = false;                  // guarded by mutex_: a caller is receiving
    int socketTimeoutMs_ = -1;              // the receive time-out set on fd_; only the reader
    // Set once, by any thread that sees the connection fail.
    std::atomic<bool> dead_{false};
    std::atomic<int> sendTimeoutMs_{static_cast<int>(kTPPortSendTimeoutSeconds * 1000)};
    std::atomic<int> replyTimeoutMs_{static_cast<int>(kTPPortReplyTimeoutSeconds * 1000)};
};

// The low-level datagram I/O of the transport, shared by the client and the
// service side. Both retry EINTR and never raise SIGPIPE.
namespace TPPortSocket {
// Sends `bytes` with `fds` attached, waiting at most `timeoutMs` for room
// (negative: for ever). 0 or an errno value (ETIMEDOUT when no room came).
int sendDatagram(int socket, const uint8_t* bytes, size_t size, const int* fds, size_t fdCount, int timeoutMs = -1);

enum class Receive { Message, EndOfFile, Truncated, BadControl, Error };
// Receives one datagram of at most `maxSize` bytes and at most
// kTPPortMaxDescriptors descriptors (close-on-exec). Anything cut off, and
// any control data other than descriptors, drops the whole datagram and
// closes every descriptor that came with it; `bytes` then keeps what was read
// of it (at most `maxSize`), so that the receiver can tell whose it was.
// On Error errno is set.
Receive receiveDatagram(int socket, size_t maxSize, std::vector<uint8_t>& bytes, std::vector<TPPortFd>& fds);
}  // namespace TPPortSocket
