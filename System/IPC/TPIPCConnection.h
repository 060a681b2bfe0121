// A message-dictionary IPC connection: the client side of a named service
// (createClient) or one peer accepted by a TPIPCListener.
//
// Transport. A SOCK_STREAM Unix-domain socket carrying TPIPCFrame frames.
// A stream rather than SOCK_SEQPACKET because a frame may be larger than the
// socket buffers (up to 16 MiB): a stream lets a frame be written and read in
// pieces, and non-blocking partial writes resume where they stopped. The
// descriptors of a frame travel with its first written piece.
//
// Events. The event handler runs on the target queue, one event at a time:
//  - Message: a received dictionary and, when the peer waits for an answer,
//    a reply context;
//  - Interrupted (client only): the service went away. Later sends are held
//    in order (at most kTPIPCMaxHeldMessages / kTPIPCMaxHeldBytes, beyond
//    that they fail with kTPIPCErrorQueueFull); the connection reconnects
//    with a back-off (10 ms doubling to a 1 s cap) and at once when the
//    service's notification (TPNotify, the service's name) is posted, then
//    writes the held messages in order.
//  Holding after a reconnect (client only, setHoldAfterReconnect()): the
//    connection is back after an interruption, but writes nothing of what it
//    holds until the owner calls releaseHeld(), which puts the owner's replay
//    ahead of the held messages and drops the held ones it supersedes. So a
//    state the owner re-sends on reconnect reaches the service once, first,
//    and never behind a stale copy. The owner hears of the reconnect on a
//    queue of its choice, not through the event handler, so that an owner
//    whose target queue is busy (waiting for a callback) still replays.
//  - Invalidated: cancel(), a service that cannot be reached at all when the
//    client resumes (no socket, refused, untrusted), or a peer connection
//    whose client went away or broke the protocol. After the Invalidated
//    event no event and no reply handler runs. A peer connection whose
//    client stops taking writes (a send fails with EPIPE) ends only once
//    everything that client sent before it went has been read and handed
//    to the handler; meanwhile its sends fail (kTPIPCErrorInterrupted).
// A service that breaks the protocol is dropped like one that went away (an
// interruption); the back-off starts over only after a connection has stayed
// up for a second, so a service that drops every client causes no storm.
// On the service side, a client whose messages wait unhandled beyond
// kTPIPCMaxUnhandledMessages is not read until the handler catches up. The
// client side keeps reading (a handler blocked in sendWithReplySync must
// still see its reply behind whatever the service sent before it), and
// bounds what waits for its handler instead: messages that the latest-wins
// key (setLatestWinsKey) names wait up to kTPIPCLatestWinsRun per key (a
// handler that is only briefly busy loses none), and beyond that a newer one
// replaces the newest still waiting, in that one's place; other messages wait up to
// kTPIPCMaxUnhandledMessages, and beyond that new ones are dropped. Both are
// logged once per connection. A handler that falls behind thus sees the
// newest location and a bounded backlog, and the client's memory stays flat.
// On the client side, what one read of the socket yields (messages, replies,
// barriers and events, in order) goes to the target queue as one block, not
// one block each.
// Inline delivery (client only, setInlineDelivery()): when a read yields only
// latest-wins messages, the target queue is idle and the I/O thread has
// nothing else to do (TPIPCIOLoop::isQuiet), that thread claims the queue
// (TPDispatchQueue::tryClaimInline) and runs their handler itself: one thread
// hand-off less per message. The handler then runs on a borrowed
// thread (TPDispatchQueue::isRunningInline()) and must not wait.
//
// Peers are bounded (service side, see TPIPCLimits.h and TPIPCPeerPolicy):
// each accepted connection is admitted against its uid's and the process's
// connection limits; descriptors received and bytes of frames not yet
// complete are held against the same account; a peer that sends no whole
// message within the idle time-out, or leaves a frame unfinished past the
// frame time-out, is dropped; a peer over its message rate is not read until
// its rate falls.
//
// Replies. Each sendWithReply handler runs exactly once on the target queue:
// with the reply, or with an error (kTPIPCErrorInterrupted when the
// connection dropped after the request was written, kTPIPCErrorInvalidated,
// kTPIPCErrorQueueFull, kTPIPCErrorInvalidMessage). Requests still held when
// the connection drops stay held and are sent after the reconnect. Reply
// handlers of a connection that ends run before its Invalidated event.
//
// Coalescing. A message sent with a key replaces an earlier message of the
// same key that is not yet written (the new one goes at the end of the
// queue), so repeated state changes or keep-alives held while the service is
// away take one place in the bound, not one per send. Sent with a run of n,
// up to n unwritten messages of the key wait, and a newer one makes the
// oldest of them give way: a stream (locations) whose reader falls behind
// keeps its newest n, in order, while a burst of up to n held for one write
// loses none.
//
// Writing. A write carries up to kTPIPCFramesPerWrite whole frames (one
// sendmsg), so a burst costs the peer one wake-up per run, not per frame.
// While a TPIPCWriteBatch lives on the sending thread, plain messages sent
// on a connected connection are held back (corked) until the batch ends or
// the connection holds a write's worth; requests and replies, and anything
// behind them, are written at once. A frame that passes descriptors goes in a
// write of its own.
//
// Barriers. On a connected connection, sendBarrier's block runs on the
// target queue once every message sent before it has been written to the
// socket. On a connection that is not connected (not yet resumed,
// interrupted, holding after a reconnect, invalidated) there is no socket to wait for: the block runs at
// once (held messages stay held), so that a teardown through a barrier never
// waits for a service that may not come back.
//
// Peers are checked: a client trusts a service socket only after
// TPIPCCheckServiceSocket and an SO_PEERCRED uid accepted by
// TPIPCIsTrustedOwner; a peer connection exposes its client's credentials.
//
// Thread rule: every public method may be called from any thread, including
// from the event handler; sendWithReplySync blocks the caller (do not call it
// from the I/O thread, i.e. never from a notification or reply callback that
// is not on a queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"
#include "System/IPC/TPIPCFrame.h"
#include "System/IPC/TPIPCReadBuffer.h"
#include "System/Socket/TPUnixSocket.h"
#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

class TPDispatchQueue;
class TPIPCConnection;
class TPIPCListener;
class TPNotifyObserver;
using TPIPCConnectionRef = std::shared_ptr<TPIPCConnection>;

extern const char* const kTPIPCErrorDomain;  // "TPIPCErrorDomain"
enum TPIPCErrorCode : long {
    kTPIPCErrorInterrupted = 1,     // the connection dropped before the reply came
    kTPIPCErrorInvalidated = 2,     // the connection is cancelled or cannot be used
    kTPIPCErrorTimedOut = 3,        // sendWithReplySync's time-out elapsed
    kTPIPCErrorInvalidMessage = 4,  // the dictionary cannot be encoded (see TPIPCFrame.h)
    kTPIPCErrorQueueFull = 5,       // the held or unsent messages are at their bound
};

// Messages queued for writing (held or unsent); a reply may use up to twice
// this, so that a full queue never swallows the answer to a request.
inline constexpr size_t kTPIPCMaxHeldMessages = 1024;
inline constexpr size_t kTPIPCMaxHeldBytes = 8u * 1024 * 1024;
// Received messages waiting for the event handler of a peer (service-side)
// connection; beyond this it stops reading, so a flooding client fills its
// own socket buffer, not the service's memory.
inline constexpr size_t kTPIPCMaxUnhandledMessages = 1024;
// Messages of one latest-wins key waiting for a client's handler before a
// newer one replaces the newest of them.
inline constexpr size_t kTPIPCLatestWinsRun = 8;
// Frames written with one sendmsg: no more than a reader's latest-wins run,
// so that a reader handed one write's frames at once keeps every one.
inline constexpr size_t kTPIPCFramesPerWrite = kTPIPCLatestWinsRun;

// How a service treats each accepted peer (TPIPCListener::create).
struct TPIPCPeerPolicy {
    double idleTimeout = 0;         // seconds for a new peer's first whole message; 0: none
    double frameTimeout = 10.0;     // seconds for a frame to complete from its first byte; 0: none
    double messagesPerSecond = 0;   // sustained messages per peer; 0: unlimited
    double messageBurst = 0;        // messages a peer may send at once beyond the rate
    // Bytes the kernel holds for a peer that has not read them (SO_SNDBUF);
    // 0: the system's default. A service streaming latest-wins messages keeps
    // it small, so that a peer that falls behind reads few stale frames and
    // the newest wait (and give way) on this side instead.
    int sendBuffer = 0;
};

using TPIPCPeerCredentials = TPUnixPeerCredentials;

// Answers one received message that expects a reply. The first sendReply
// sends; later ones fail.
class TPIPCReplyContext {
public:
    // A new, empty reply dictionary.
    TPDictionaryRef createReply() const { return TPDictionary::create(); }
    // Sends `reply` correlated with the request. False (with `errorOut`) when the
    // connection is gone, the reply was already sent, or it cannot be encoded.
    bool sendReply(const TPDictionaryRef& reply, TPErrorRef* error = nullptr);
    uint64_t requestId() const { return requestId_; }
    // Null once the connection is gone.
    TPIPCConnectionRef connection() const { return connection_.lock(); }

    struct Token {};
    TPIPCReplyContext(Token, std::weak_ptr<TPIPCConnection> connection, uint64_t requestId, uint64_t epoch)
        : connection_(std::move(connection)), requestId_(requestId), epoch_(epoch) {}

private:
    const std::weak_ptr<TPIPCConnection> connection_;
    const uint64_t requestId_;
    const uint64_t epoch_;  // the socket the request came on; a reply never goes to a successor
    std::atomic<bool> sent_{false};
};
using TPIPCReplyContextRef = std::shared_ptr<TPIPCReplyContext>;

// A message encoded once to be sent on many connections (a fan-out): each
// connection gives it its own id and shares the encoded bytes.
struct TPIPCPreparedMessage {
    std::shared_ptr<const std::vector<uint8_t>> frame;  // header (id to be set) and body
    std::vector<TPFileDescriptorRef> fds;
    // False (with `errorOut`) when `message` cannot be encoded.
    static bool prepare(const TPDictionary& message, TPIPCPreparedMessage& out, TPErrorRef* error = nullptr);
};

// While one lives on a thread, the plain messages that thread sends are
// corked (see "Writing" in the banner of TPIPCConnection) and written when
// the outermost batch ends. Not movable; batches nest.
class TPIPCWriteBatch {
public:
    TPIPCWriteBatch();
    ~TPIPCWriteBatch();
    TPIPCWriteBatch(const TPIPCWriteBatch&) = delete;
    TPIPCWriteBatch& operator=(const TPIPCWriteBatch&) = delete;
};

enum class TPIPCEventType { Message, Interrupted, Invalidated };

struct TPIPCEvent {
    TPIPCEventType type;
    TPDictionaryRef message;     // Message only
    TPIPCReplyContextRef reply;  // Message that expects a reply; else null
};

class TPIPCConnection : public std::enable_shared_from_this<TPIPCConnection> {
public:
    using EventHandler = std::function<void(const TPIPCEvent&)>;
    using ReplyHandler = std::function<void(const TPDictionaryRef& reply, const TPErrorRef& error)>;

    // A client of the named service; nothing happens until resume(). Null for
    // a name that is not valid (TPIPCIsValidName) or a null queue.
    static TPIPCConnectionRef createClient(std::string name, bool privileged,
                                           std::shared_ptr<TPDispatchQueue> targetQueue);
    ~TPIPCConnection();
    TPIPCConnection(const TPIPCConnection&) = delete;
    TPIPCConnection& operator=(const TPIPCConnection&) = delete;

    // Before resume() (later calls are ignored for the queue; the handler may
    // be replaced at any time).
    void setEventHandler(EventHandler handler);
    void setTargetQueue(std::shared_ptr<TPDispatchQueue> queue);
    // Client only, before resume(): after each reconnect, hold everything and
    // run `reconnected` on `queue`; it (or code it starts) must end the hold
    // with releaseHeld() (see banner). A null block turns the hold off.
    void setHoldAfterReconnect(std::shared_ptr<TPDispatchQueue> queue, std::function<void()> reconnected);
    // Connects (client) or starts reading (peer). Once only.
    void resume();
    // Ends the connection: pending replies fail, the Invalidated event is
    // delivered, nothing after it.
    void cancel();

    // Queues `message`; false (with `errorOut`) when it cannot be encoded, the
    // bound is reached or the connection is invalidated.
    bool send(const TPDictionaryRef& message, TPErrorRef* error = nullptr);
    // As send(); a non-empty `key` coalesces (see banner).
    bool send(const TPDictionaryRef& message, const std::string& key, TPErrorRef* error = nullptr);
    // As send() for a prepared message; with a non-empty `key`, up to `run`
    // (at least 1) unwritten messages of the key wait (see banner).
    bool send(const TPIPCPreparedMessage& message, const std::string& key, size_t run, TPErrorRef* error = nullptr);
    // Ends the hold after a reconnect: drops the unwritten messages whose key
    // is in `superseded`, queues `first` ahead of what remains (beyond the
    // bound: the owner bounds its replay), and starts writing. False when the
    // connection is not holding (for example lost again meanwhile: the next
    // reconnect runs the block again).
    bool releaseHeld(const std::vector<TPDictionaryRef>& first, const std::set<std::string>& superseded);
    // As send(); `handler` runs exactly once on the target queue (see banner),
    // also when this returns false.
    bool sendWithReply(const TPDictionaryRef& message, ReplyHandler handler);
    // Blocks until the reply, an error, or `timeoutSeconds`. Null with `errorOut`
    // on failure.
    TPDictionaryRef sendWithReplySync(const TPDictionaryRef& message, double timeoutSeconds,
                                      TPErrorRef* error = nullptr);
    void sendBarrier(std::function<void()> block);

    // Client side, before resume(): names the messages that are latest-wins
    // (an empty string for the others). Called on the I/O thread.
    using LatestWinsKey = std::function<std::string(const TPDictionary& message)>;
    void setLatestWinsKey(LatestWinsKey key);
    // Client side: lets latest-wins messages be handled on the I/O thread
    // (see banner). Any time.
    void setInlineDelivery(bool enabled);
    // Messages replaced while waiting, and dropped past the backlog bound.
    uint64_t coalescedMessages() const;
    uint64_t droppedMessages() const;

    // Constant after construction.
    bool isClient() const { return isClient_; }
    bool isPrivileged() const { return privileged_; }
    const std::string& serviceName() const { return name_; }

    // The other side's credentials: the service process of the current
    // connection (client), or the accepted client (peer).
    TPIPCPeerCredentials peerCredentials() const;
    bool isInvalidated() const;
    // Received messages handed to the event handler and not yet handled, the
    // one being handled included (on the client side, those not latest-wins).
    size_t waitingMessages() const;

    struct Token {};
    TPIPCConnection(Token, bool isClient, std::string name, bool privileged, std::shared_ptr<TPDispatchQueue> queue);

private:
    friend class TPIPCListener;
    friend class TPIPCReplyContext;
    friend class TPIPCWriteBatch;
    // The service side of an accepted socket (adopted); not yet resumed.
    // `accounted`: the connection was admitted in TPPeerAccount and releases
    // its place when the socket closes.
    static TPIPCConnectionRef createPeer(int fd, const TPIPCPeerCredentials& credentials, std::string name,
                                         std::shared_ptr<TPDispatchQueue> queue, const TPIPCPeerPolicy& policy,
                                         bool accounted);

    enum class State { Idle, Connected, Interrupted, Invalidated };

    struct Delivery {
        TPStdMutex mutex;
        // Shared, so that each event takes a reference rather than a copy.
        std::shared_ptr<const EventHandler> handler TP_GUARDED_BY(mutex);
        std::atomic<bool> finished{false};  // the Invalidated event has run
    };
    struct SyncWait;
    struct Pending {
        ReplyHandler handler;
        std::shared_ptr<SyncWait> sync;
        bool written = false;  // the request is on the socket
    };
    struct OutItem {
        // The encoded frame (shared by the connections of a fan-out) and this
        // connection's header for it, which is what goes out in its place.
        std::shared_ptr<const std::vector<uint8_t>> frame;
        TPIPCFrameHeader header{};
        std::vector<TPFileDescriptorRef> fds;
        size_t written = 0;
        uint64_t replyId = 0;  // id of a request awaiting its reply
        std::shared_ptr<const std::string> key;  // coalescing key; null for none
        std::function<void()> barrier;
        size_t size() const { return frame ? frame->size() : 0; }
    };
    // The blocks one read hands to the target queue, in order; `inlineOk`
    // while each is a latest-wins message (nothing that may not run inline).
    struct Batch {
        std::vector<std::function<void()>> blocks;
        bool inlineOk = true;
    };
    struct InFds {
        uint64_t lastByte;  // stream offset of the last byte read with them
        TPFileDescriptorRef fd;
    };

    // `epoch` (replies only) must match the current socket.
    bool enqueueFrame(const TPDictionaryRef& message, uint16_t flags, uint64_t replyTo, Pending* pending,
                      uint64_t* idOut, TPErrorRef* error, uint64_t epoch = 0, const std::string& key = {})
        TP_EXCLUDES(mutex_);
    // Queues an encoded frame (`flags` as encoded in it); `run` as for send().
    bool enqueueEncoded(std::shared_ptr<const std::vector<uint8_t>> frame, std::vector<TPFileDescriptorRef> fds,
                        uint16_t flags, Pending* pending, uint64_t* idOut, TPErrorRef* error, uint64_t epoch,
                        const std::string& key, size_t run) TP_EXCLUDES(mutex_);
    // The end of the write batch that corked this connection.
    void uncork() TP_EXCLUDES(mutex_);
    // Drops unwritten messages that `match` (not requests, barriers or a
    // frame begun), the oldest first, until at most `keep` of them are left.
    template <class Match>
    void eraseUnwrittenLocked(const Match& match, size_t keep = 0) TP_REQUIRES(mutex_);
    // `key` as queue entries hold it; the same object for repeated sends
    // with one key, so that a stream of them allocates no copies.
    std::shared_ptr<const std::string> keyLocked(const std::string& key) TP_REQUIRES(mutex_);
    // A queue entry for `frame` with the next id, counted in the bound.
    OutItem newItemLocked(std::shared_ptr<const std::vector<uint8_t>> frame, std::vector<TPFileDescriptorRef> fds)
        TP_REQUIRES(mutex_);
    // In a write batch of this thread and short of a write's worth: holds
    // the connection's writes until the batch ends (true).
    bool corkLocked() TP_REQUIRES(mutex_);
    bool sendReply(uint64_t requestId, uint64_t epoch, const TPDictionaryRef& reply, TPErrorRef* error)
        TP_EXCLUDES(mutex_);

    // Client connection set-up; false with `errorOut`. `fatal` tells whether the
    // failure means the service is not there at all.
    bool connectLocked(std::string* errorOut, bool& fatal) TP_REQUIRES(mutex_);
    bool registerLocked() TP_REQUIRES(mutex_);
    void closeSocketLocked() TP_REQUIRES(mutex_);
    void scheduleReconnectLocked(double delay) TP_REQUIRES(mutex_);
    void attemptReconnect(uint64_t generation) TP_EXCLUDES(mutex_);
    void onServiceNotification() TP_EXCLUDES(mutex_);
    void observeServiceLocked() TP_REQUIRES(mutex_);

    void onIOEvents(uint32_t events) TP_EXCLUDES(mutex_);
    // A delivered message has been handled: reading resumes below the bound.
    void messageHandled() TP_EXCLUDES(mutex_);
    void pauseReadingLocked() TP_REQUIRES(mutex_);
    void resumeReadingLocked() TP_REQUIRES(mutex_);
    // Service side: takes one message from the peer's rate; false (and
    // reading paused until the rate allows one more) when none is left.
    bool takeMessageTokenLocked() TP_REQUIRES(mutex_);
    // Service side: time-outs of a peer that says nothing or stalls a frame.
    void scheduleCheckLocked(double delay) TP_REQUIRES(mutex_);
    void checkTimeouts() TP_EXCLUDES(mutex_);
    void releaseHeldLocked() TP_REQUIRES(mutex_);
    // Service side: an unfinished frame is buffered; its time-out starts.
    void notePartialFrameLocked() TP_REQUIRES(mutex_);
    void flushLocked() TP_REQUIRES(mutex_);
    void updateInterestLocked() TP_REQUIRES(mutex_);
    void readLocked() TP_REQUIRES(mutex_);
    // Client side: the caller of sendWithReplySync reads the socket itself
    // until `wait` is done (true), rather than sleeping until the I/O thread
    // has read the reply: one thread hop less per round trip. The I/O thread
    // leaves reading to it meanwhile (begin/end). False, for the usual wait,
    // when reading is paused or the socket changed, or at `deadline`
    // (monotonic).
    bool readWhileWaiting(SyncWait& wait, double deadline) TP_EXCLUDES(mutex_);
    // False when another caller reads already, or reading is not possible now.
    bool beginCallerReadLocked() TP_REQUIRES(mutex_);
    void endCallerReadLocked() TP_REQUIRES(mutex_);
    // The events the I/O thread watches now.
    uint32_t interestLocked() const TP_REQUIRES(mutex_);
    bool processFramesLocked() TP_REQUIRES(mutex_);
    void dispatchFrameLocked(const TPIPCFrameHeader& header, TPDictionaryRef body) TP_REQUIRES(mutex_);
    void lostLocked(const char* reason) TP_REQUIRES(mutex_);
    // Service side: the client no longer takes writes; drops what waits to
    // go out and leaves the socket to be read to its end.
    void peerStoppedReadingLocked(const char* reason) TP_REQUIRES(mutex_);
    void protocolErrorLocked(const char* reason) TP_REQUIRES(mutex_);
    // Drops what waits to go out; its barriers run.
    void dropUnwrittenLocked() TP_REQUIRES(mutex_);
    void invalidateLocked(const char* reason) TP_REQUIRES(mutex_);

    void completeLocked(Pending& pending, TPDictionaryRef reply, TPErrorRef error) TP_REQUIRES(mutex_);
    void failPendingLocked(long code, bool onlyWritten) TP_REQUIRES(mutex_);
    void deliverEventLocked(TPIPCEvent event) TP_REQUIRES(mutex_);
    // Client: posts the delivery of the newest message under `key`.
    void deliverLatestLocked(const std::string& key) TP_REQUIRES(mutex_);
    // Posts `block` to the target queue, or adds it to the read's batch.
    // `mayRunInline`: a latest-wins message delivery.
    void runOnQueueLocked(std::function<void()> block, bool mayRunInline = false) TP_REQUIRES(mutex_);
    // Batching of what reads yield: begin (false when a batch is already
    // open, which then takes it), post what has collected (the batch stays
    // open), and end (posts the rest).
    bool beginBatchLocked(Batch& batch) TP_REQUIRES(mutex_);
    void postBatchLocked() TP_REQUIRES(mutex_);
    void endBatchLocked(bool began) TP_REQUIRES(mutex_);
    static std::function<void()> runBatch(std::vector<std::function<void()>> blocks);
    TPErrorRef makeError(long code, const std::string& text) const;

    // Constant after construction.
    const bool isClient_;
    const std::string name_;
    const bool privileged_;
    const std::shared_ptr<Delivery> delivery_;

    mutable TPStdMutex mutex_;
    std::shared_ptr<TPDispatchQueue> queue_ TP_GUARDED_BY(mutex_);
    State state_ TP_GUARDED_BY(mutex_) = State::Idle;
    bool resumed_ TP_GUARDED_BY(mutex_) = false;
    std::shared_ptr<TPDispatchQueue> reconnectedQueue_ TP_GUARDED_BY(mutex_);
    std::function<void()> reconnected_ TP_GUARDED_BY(mutex_);
    bool holding_ TP_GUARDED_BY(mutex_) = false;  // reconnected, waiting for releaseHeld()
    bool peerStoppedReading_ TP_GUARDED_BY(mutex_) = false;  // service side: a write found the client gone
    int fd_ TP_GUARDED_BY(mutex_) = -1;
    uint64_t registration_ TP_GUARDED_BY(mutex_) = 0;
    bool watchingWritable_ TP_GUARDED_BY(mutex_) = false;
    bool corked_ TP_GUARDED_BY(mutex_) = false;  // in a write batch of the sending thread
    std::shared_ptr<const std::string> lastKey_ TP_GUARDED_BY(mutex_);  // of the last keyed send
    TPIPCPeerCredentials peer_ TP_GUARDED_BY(mutex_);

    // Sending.
    uint64_t nextMessageId_ TP_GUARDED_BY(mutex_) = 1;
    std::deque<OutItem> out_ TP_GUARDED_BY(mutex_);
    size_t outMessages_ TP_GUARDED_BY(mutex_) = 0;
    size_t outBytes_ TP_GUARDED_BY(mutex_) = 0;
    std::map<uint64_t, Pending> pending_ TP_GUARDED_BY(mutex_);
    std::set<uint64_t> abandoned_ TP_GUARDED_BY(mutex_);  // timed-out requests whose late replies are dropped
    // Vectors, not deques: an empty deque still holds a block, and these are
    // short (at most kTPIPCMaxFileDescriptors and 1024) and mostly empty.
    std::vector<uint64_t> abandonedOrder_ TP_GUARDED_BY(mutex_);

    // Receiving (the I/O thread, under mutex_).
    TPIPCReadBuffer in_ TP_GUARDED_BY(mutex_);
    size_t inStart_ TP_GUARDED_BY(mutex_) = 0;
    uint64_t inBase_ TP_GUARDED_BY(mutex_) = 0;  // stream offset of in_[0]
    std::vector<InFds> inFds_ TP_GUARDED_BY(mutex_);
    uint64_t epoch_ TP_GUARDED_BY(mutex_) = 1;          // changes with every new socket
    size_t unhandled_ TP_GUARDED_BY(mutex_) = 0;        // messages queued for the handler, not yet run
    bool readingPaused_ TP_GUARDED_BY(mutex_) = false;  // unhandled_ reached its bound, or the rate did
    bool callerReading_ TP_GUARDED_BY(mutex_) = false;  // a sendWithReplySync caller reads (readWhileWaiting)
    Batch* batch_ TP_GUARDED_BY(mutex_) = nullptr;      // open while a read delivers
    bool inlineDelivery_ TP_GUARDED_BY(mutex_) = false;
    // Client: messages queued for the handler and not yet run (taken by the
    // handler without the connection's lock).
    std::atomic<size_t> clientUnhandled_{0};

    // Peer limits (service side).
    TPIPCPeerPolicy policy_ TP_GUARDED_BY(mutex_);
    bool accounted_ TP_GUARDED_BY(mutex_) = false;     // holds a place in TPPeerAccount
    size_t heldFds_ TP_GUARDED_BY(mutex_) = 0;         // of inFds_, held in TPPeerAccount
    size_t heldBytes_ TP_GUARDED_BY(mutex_) = 0;       // of the unfinished frame, held in TPPeerAccount
    bool sawMessage_ TP_GUARDED_BY(mutex_) = false;    // a whole frame has arrived
    double openedAt_ TP_GUARDED_BY(mutex_) = 0;        // monotonic
    double partialSince_ TP_GUARDED_BY(mutex_) = 0;    // monotonic start of the unfinished frame; 0: none
    bool checkPending_ TP_GUARDED_BY(mutex_) = false;  // a time-out check is scheduled
    double checkDue_ TP_GUARDED_BY(mutex_) = 0;        // monotonic time of the earliest one
    double tokens_ TP_GUARDED_BY(mutex_) = 0;          // messages the rate still allows now
    double tokensAt_ TP_GUARDED_BY(mutex_) = 0;        // monotonic time of the last refill
    bool ratePaused_ TP_GUARDED_BY(mutex_) = false;    // reading waits for the rate

    // Waiting for the handler (client).
    struct LatestSlot {
        // Waiting messages with this key, oldest first; a delivery block is
        // on the queue for each.
        std::deque<TPDictionaryRef> waiting;
    };
    LatestWinsKey latestWinsKey_ TP_GUARDED_BY(mutex_);
    // Its own lock: the delivery block takes its message without waiting for
    // a read in progress (which holds mutex_). Taken after mutex_.
    mutable TPStdMutex latestMutex_;
    std::map<std::string, LatestSlot> latest_ TP_GUARDED_BY(latestMutex_);
    uint64_t coalesced_ TP_GUARDED_BY(latestMutex_) = 0;
    uint64_t dropped_ TP_GUARDED_BY(mutex_) = 0;

    // Reconnecting (client).
    std::shared_ptr<TPNotifyObserver> observer_ TP_GUARDED_BY(mutex_);
    uint64_t reconnectGeneration_ TP_GUARDED_BY(mutex_) = 0;
    double reconnectDelay_ TP_GUARDED_BY(mutex_) = 0.010;
    double connectedAt_ TP_GUARDED_BY(mutex_) = -1e9;  // monotonic time of the last connect
    std::string lastReconnectFailure_ TP_GUARDED_BY(mutex_);  // logged once per distinct reason
};
