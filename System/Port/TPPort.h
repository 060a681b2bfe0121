// Send rights to named services, and the client side of the port transport.
//
// The bootstrap namespace is the pair of service directories of TPIPCPaths.h:
// a service named N listens on the SOCK_SEQPACKET socket <dir>/N. Looking a
// name up checks the socket (no symlink, a socket, a trusted owner, a safe
// directory), connects and checks the server's credentials (SO_PEERCRED: a
// trusted uid) before anything is sent; the result is a send right.
//
// A request that wants an answer carries a reply right: one end of a fresh
// socket pair made for this call, passed with the request. The server answers
// on it, so concurrent callers on one right never see each other's replies.
// When the server destroys the reply right without answering (it dropped the
// request, or died), the caller receives the send-once notification
// (kTPPortNotifySendOnce) in place of a reply.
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
#include <memory>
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
    // or broken connection, or the socket reports a hang-up now.
    bool isDeadName();

    // How long a send may wait for room; negative waits for ever. Any thread.
    void setSendTimeout(double seconds) {
        sendTimeoutMs_.store(seconds < 0 ? -1 : static_cast<int>(std::min(seconds, 1e6) * 1000));
    }

    // How long sendReceive waits for the reply; negative waits for ever. Any thread.
    void setReplyTimeout(double seconds) {
        replyTimeoutMs_.store(seconds < 0 ? -1 : static_cast<int>(std::min(seconds, 1e6) * 1000));
    }

    // One-way: sends `message` (bytes and regions; it must carry no reply
    // right) and returns a transport result. Fills in the header's ports.
    int send(TPPortMessage message);

    // Request and reply: attaches a fresh reply right, sends, and waits for
    // the one reply, which is stored in `reply` (at most `maxReplySize`
    // bytes). When the server destroys the reply right unanswered, `reply`
    // holds a bare header with id kTPPortNotifySendOnce and the result is
    // success. Transport failures return a transport result and leave
    // `reply` empty; no reply within the reply time-out is kTPPortRcvTimedOut.
    int sendReceive(TPPortMessage request, TPPortMessage& reply, size_t maxReplySize);

    // For tests and the server side: wraps a connected socket.
    static TPPortRef adopt(TPPortFd fd, TPPortPeer server);

private:
    struct Token {};

public:
    TPPort(Token, TPPortFd fd, TPPortPeer server) : fd_(std::move(fd)), server_(server) {}

private:
    int transmit(TPPortMessage& message, int replyFd);

    // Constant after construction.
    const TPPortFd fd_;
    const TPPortPeer server_;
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
// closes every descriptor that came with it. On Error errno is set.
Receive receiveDatagram(int socket, size_t maxSize, std::vector<uint8_t>& bytes, std::vector<TPPortFd>& fds);

// Splits received descriptors by the header: the reply right first when the
// local disposition asks for one, then the regions. False (and everything
// closed) when the header says a reply right comes but none did.
bool assignDescriptors(TPPortMessage& message, std::vector<TPPortFd> fds);
}  // namespace TPPortSocket
