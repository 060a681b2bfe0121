/*
 * Carries framed messages over a Unix stream socket, for a client end, which reconnects, and for a
 * service's end of one accepted client, which does not. Outgoing dictionaries are encoded, queued
 * in out_ and written by flushLocked. Incoming bytes gather in in_, are cut into frames by
 * processFramesLocked and go to the event handler or to the request they answer. Methods ending in
 * Locked expect mutex_ to be held; it guards the state, the socket and the output queue. Nothing
 * is read or written before resume, and an invalidated connection stays invalidated.
 */
#include "System/IPC/TPIPCConnection.h"

#include <cerrno>
#include <cmath>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCLimits.h"
#include "System/IPC/TPIPCLog.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/IPC/TPIPCSocket.h"
#include "System/Notify/TPNotify.h"
#include "System/Time/TPClock.h"

const char* const kTPIPCErrorDomain = "TPIPCErrorDomain";

namespace {

// Failed attempts double the delay up to the maximum: from 0.010 it goes 0.020, 0.040 and so on to
// 0.640, and then stays at 1.0 seconds.
constexpr double kReconnectFirstDelay = 0.010;
constexpr double kReconnectMaxDelay = 1.0;
constexpr double kHealthySeconds = 1.0;
constexpr size_t kMaxAbandoned = 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Sixteen reads of 64 KiB make at most 1 MiB per call of readLocked, after which the thread is
// free for other connections. What is left in the socket is announced again.
constexpr int kReadsPerWakeup = 16;

// One queue for reconnect timers and notification callbacks of every client.
const std::shared_ptr<TPDispatchQueue>& reconnectQueue() {
    // The pointer is never deleted, so the queue is still there for connections that end while
    // static objects are being destroyed.
    static auto* queue = new std::shared_ptr<TPDispatchQueue>(TPDispatchQueue::create("com.orvane.Terrapos.IPC.reconnect"));
    return *queue;
}

}  // namespace

// Shared by a blocked caller and its entry in pending_. completeLocked stores the reply or the
// error first and signals last, so a caller that got past the semaphore can read both fields
// without a lock.
struct TPIPCConnection::SyncWait {
    TPDispatchSemaphore done;
    TPDictionaryRef reply;
    TPErrorRef error;
};

// ---- reply context ----

bool TPIPCReplyContext::sendReply(const TPDictionaryRef& reply, TPErrorRef* error) {
    // The context refers to the connection weakly, so a request that is never answered does not
    // keep the connection alive.
    auto connection = connection_.lock();
    if (!connection) {
        if (error) *error = TPError::create(kTPIPCErrorDomain, kTPIPCErrorInvalidated);
        return false;
    }
    // The exchange lets one of two racing callers through. The right to answer is used up even if
    // the send below fails: a second call then reports that the reply was already sent.
    if (sent_.exchange(true)) {
        if (error) *error = connection->makeError(kTPIPCErrorInvalidMessage, "reply already sent");
        return false;
    }
    return connection->sendReply(requestId_, epoch_, reply, error);
}

// ---- construction ----

TPIPCConnectionRef TPIPCConnection::createClient(std::string name, bool privileged,
                                                 std::shared_ptr<TPDispatchQueue> targetQueue) {
    if (!TPIPCIsValidName(name) || !targetQueue) return nullptr;
    return std::make_shared<TPIPCConnection>(Token{}, true, std::move(name), privileged, std::move(targetQueue));
}

// Wraps a connected descriptor, which the connection closes from here on. Nothing is watched until
// resume, so the owner can still set a handler first. A send buffer that cannot be set is logged
// and does not stop the peer.
TPIPCConnectionRef TPIPCConnection::createPeer(int fd, const TPIPCPeerCredentials& credentials, std::string name,
                                               std::shared_ptr<TPDispatchQueue> queue, const TPIPCPeerPolicy& policy,
                                               bool accounted) {
    auto c = std::make_shared<TPIPCConnection>(Token{}, false, std::move(name), true, std::move(queue));
    const int sendBuffer = policy.sendBuffer;
    if (sendBuffer > 0 && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)
        TPIPCLog(TPSystemLogType::Default, "IPC: %s: cannot set a peer's send buffer: %s", c->name_.c_str(),
                 std::strerror(errno));
    TPLockGuard lock(c->mutex_);
    c->fd_ = fd;
    c->peer_ = credentials;
    c->policy_ = policy;
    c->accounted_ = accounted;
    c->openedAt_ = TPMonotonicNow();
    // The bucket starts full, so a peer may open with a burst. The floor of 1 matters because a
    // message costs one whole token, which a smaller bucket could never hold.
    c->tokens_ = std::max(1.0, policy.messageBurst);
    c->tokensAt_ = c->openedAt_;
    return c;
}

TPIPCConnection::TPIPCConnection(Token, bool isClient, std::string name, bool privileged,
                                 std::shared_ptr<TPDispatchQueue> queue)
    : isClient_(isClient), name_(std::move(name)), privileged_(privileged), delivery_(std::make_shared<Delivery>()) {
    TPLockGuard lock(mutex_);
    queue_ = std::move(queue);
}

// Weak references have expired by now, so timers and I/O callbacks still under way find nothing to
// call. The blocks queued from here carry handlers and results but not this object, and may
// therefore run after it is gone.
TPIPCConnection::~TPIPCConnection() {
    TPLockGuard lock(mutex_);
    if (observer_) observer_->cancel();
    closeSocketLocked();
    if (state_ != State::Invalidated) {
        // Nobody can receive events any more, but every pending call still ends.
        state_ = State::Invalidated;
        failPendingLocked(kTPIPCErrorInvalidated, false);
        dropUnwrittenLocked();
    }
}

// Entries of requests hold no handler here; their callers are told through pending_. Whoever drops
// the queue therefore fails the pending requests as well.
void TPIPCConnection::dropUnwrittenLocked() {
    // A barrier still runs: it stands for "everything before me is done".
    for (auto& item : out_)
        if (item.barrier) runOnQueueLocked(std::move(item.barrier));
    out_.clear();
    outMessages_ = 0;
    outBytes_ = 0;
}

// The handler lives in the shared Delivery object, and queued blocks fetch it when they run. A new
// handler thus also gets events that were queued before it was set, while a running one is kept
// alive by the block's copy of the pointer.
void TPIPCConnection::setEventHandler(EventHandler handler) {
    auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    TPLockGuard lock(delivery_->mutex);
    delivery_->handler = std::move(shared);
}

// Accepted for a client before resume and ignored otherwise. With both a queue and a block given,
// a successful reconnect writes nothing until releaseHeld is called; leaving out either one turns
// holding off.
void TPIPCConnection::setHoldAfterReconnect(std::shared_ptr<TPDispatchQueue> queue, std::function<void()> reconnected) {
    TPLockGuard lock(mutex_);
    if (resumed_ || !isClient_) return;
    reconnectedQueue_ = reconnected ? std::move(queue) : nullptr;
    reconnected_ = reconnectedQueue_ ? std::move(reconnected) : nullptr;
}

void TPIPCConnection::setTargetQueue(std::shared_ptr<TPDispatchQueue> queue) {
    if (!queue) return;
    TPLockGuard lock(mutex_);
    // Fixed from resume on, since events queued on two different queues would lose their order.
    if (!resumed_) queue_ = std::move(queue);
}

TPIPCPeerCredentials TPIPCConnection::peerCredentials() const {
    TPLockGuard lock(mutex_);
    return peer_;
}

size_t TPIPCConnection::waitingMessages() const {
    // The client's count is atomic and read without the lock. It leaves out messages kept under a
    // latest-wins key, which are bounded per key in latest_ instead.
    if (isClient_) return clientUnhandled_.load(std::memory_order_relaxed);
    TPLockGuard lock(mutex_);
    return unhandled_;
}

bool TPIPCConnection::isInvalidated() const {
    TPLockGuard lock(mutex_);
    return state_ == State::Invalidated;
}

// Takes no lock, so it can be called with or without mutex_ held. An empty text leaves the
// description out of the error.
TPErrorRef TPIPCConnection::makeError(long code, const std::string& text) const {
    auto info = TPDictionary::create();
    info->set("TPIPCServiceName", TPString::createTrusted(name_));
    if (!text.empty()) info->set("TPIPCErrorDescription", TPString::createTrusted(text));
    return TPError::create(kTPIPCErrorDomain, code, info);
}

// ---- life cycle ----

void TPIPCConnection::resume() {
    TPLockGuard lock(mutex_);
    // A second resume, or one after cancel, does nothing.
    if (resumed_ || state_ == State::Invalidated) return;
    resumed_ = true;
    if (!isClient_) {
        // A peer has nowhere to reconnect to, so a socket that cannot be watched ends it at once.
        if (!registerLocked()) {
            invalidateLocked("cannot watch the socket");
            return;
        }
        state_ = State::Connected;
        if (policy_.idleTimeout > 0)
            scheduleCheckLocked(std::max(0.0, openedAt_ + policy_.idleTimeout - TPMonotonicNow()));
        flushLocked();
        return;
    }
    // Observing starts before the first attempt. A service that announces itself during that
    // attempt makes onServiceNotification wait for mutex_; it then finds the state Interrupted and
    // reconnects, so the announcement is not missed.
    observeServiceLocked();
    std::string why;
    bool fatal = false;
    if (connectLocked(&why, fatal)) {
        state_ = State::Connected;
        flushLocked();
        return;
    }
    // A fatal reason counts on this first attempt alone. attemptReconnect ignores the flag,
    // because a service that was there once may come back.
    if (fatal) {
        invalidateLocked(why.c_str());
        return;
    }
    // Reachable in principle (for example a full backlog): keep trying.
    state_ = State::Interrupted;
    deliverEventLocked({TPIPCEventType::Interrupted, nullptr, nullptr});
    scheduleReconnectLocked(reconnectDelay_);
}

void TPIPCConnection::observeServiceLocked() {
    // Reconnect at once when the service announces its start. Without
    // descriptors this fails; reconnect attempts try again.
    if (observer_) return;
    // The weak reference keeps the observer, which the connection owns, from keeping the
    // connection alive in turn.
    std::weak_ptr<TPIPCConnection> weak = weak_from_this();
    observer_ = TPNotifyObserver::create(name_, privileged_, reconnectQueue(), [weak](const std::string&) {
        if (auto self = weak.lock()) self->onServiceNotification();
    });
}

// Repeated calls return early, so the Invalidated event is queued once. The null reason means that
// nothing is logged.
void TPIPCConnection::cancel() {
    TPLockGuard lock(mutex_);
    if (state_ == State::Invalidated) return;
    invalidateLocked(nullptr);
}

// On success the descriptor, the credentials and the registration are in place, but state_ is left
// to the caller. On failure errorOut must point to a string, as it is written without a test. The
// flag fatal starts out true and is cleared for failures that may pass, such as a lack of
// descriptors or a full backlog.
bool TPIPCConnection::connectLocked(std::string* errorOut, bool& fatal) {
    fatal = true;
    std::string path = TPIPCServicePath(name_, privileged_);
    if (path.empty()) {
        *errorOut = TPIPCRuntimeDirectoryProblem(privileged_);
        if (errorOut->empty()) *errorOut = "the service name does not fit a socket path";
        return false;
    }
    // The path is checked before connecting and the owner of the process at the other end
    // afterwards; both checks must pass before a byte is exchanged.
    if (!TPIPCCheckServiceSocket(path, privileged_, errorOut)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errorOut = std::string("socket: ") + std::strerror(errno);
        fatal = false;  // for example out of descriptors: may recover
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero. The copy relies on TPIPCServicePath giving an
    // empty path, refused above, for a name that does not fit.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close may change errno.
        int e = errno;
        close(fd);
        *errorOut = std::string("connect: ") + std::strerror(e);
        // A full backlog (EAGAIN) or an interrupted call may succeed later; a
        // socket nobody listens on means the service is not there.
        fatal = !(e == EAGAIN || e == EINTR || e == EINPROGRESS);
        return false;
    }
    TPIPCPeerCredentials creds;
    if (!TPUnixSocketPeerCredentials(fd, creds) || !TPIPCIsTrustedOwner(creds.uid, privileged_)) {
        close(fd);
        *errorOut = "the service process runs as an untrusted user";
        return false;
    }
    fd_ = fd;
    peer_ = creds;
    connectedAt_ = TPMonotonicNow();
    if (!registerLocked()) {
        closeSocketLocked();
        *errorOut = "cannot watch the socket";
        fatal = false;
        return false;
    }
    return true;
}

// The set registered here has no EPOLLOUT, so watchingWritable_ has to start as false.
// updateInterestLocked skips a change it believes already made, and a stale true would leave
// queued frames waiting. A registration of 0 means failure.
bool TPIPCConnection::registerLocked() {
    std::weak_ptr<TPIPCConnection> weak = weak_from_this();
    watchingWritable_ = false;
    registration_ = TPIPCIOLoop::shared().add(fd_, EPOLLIN | EPOLLRDHUP, [weak](uint32_t events) {
        if (auto self = weak.lock()) self->onIOEvents(events);
    });
    return registration_ != 0;
}

// Returns to the account of the peer's user what this connection still holds. The fields are
// zeroed so that a second call gives nothing back twice.
void TPIPCConnection::releaseHeldLocked() {
    auto& account = TPPeerAccount::shared();
    if (heldFds_) account.releaseDescriptors(peer_.uid, heldFds_);
    if (heldBytes_) account.releaseBytes(peer_.uid, heldBytes_);
    if (accounted_) account.releaseConnection(peer_.uid);
    heldFds_ = 0;
    heldBytes_ = 0;
    accounted_ = false;
    partialSince_ = 0;
}

// An earlier check covers a later one, since checkTimeouts schedules what comes next. With a check
// due at 105 and the time at 100, a delay of 10 adds nothing, while a delay of 2 sets a timer for
// 102. The older timer still runs and merely looks again.
void TPIPCConnection::scheduleCheckLocked(double delay) {
    const double due = TPMonotonicNow() + delay;
    if (checkPending_ && checkDue_ <= due) return;
    checkPending_ = true;
    checkDue_ = due;
    std::weak_ptr<TPIPCConnection> weak = weak_from_this();
    reconnectQueue()->after(delay, [weak] {
        if (auto self = weak.lock()) self->checkTimeouts();
    });
}

void TPIPCConnection::checkTimeouts() {
    TPLockGuard lock(mutex_);
    checkPending_ = false;
    if (state_ != State::Connected || fd_ < 0) return;
    const double now = TPMonotonicNow();
    // While this side does not read, the peer cannot finish its frame.
    if (readingPaused_ && partialSince_ > 0) partialSince_ = now;
    if (partialSince_ > 0 && policy_.frameTimeout > 0 && now - partialSince_ >= policy_.frameTimeout) {
        TPPeerAccount::shared().noteHit(TPPeerLimit::FrameTimeout, peer_.uid);
        protocolErrorLocked("a frame was not completed within the frame time-out");
        return;
    }
    // sawMessage_ is set with the first whole frame, so this limit covers the time before it and a
    // peer may be quiet afterwards.
    if (!sawMessage_ && policy_.idleTimeout > 0 && now - openedAt_ >= policy_.idleTimeout) {
        TPPeerAccount::shared().noteHit(TPPeerLimit::IdleTimeout, peer_.uid);
        protocolErrorLocked("no whole message within the idle time-out");
        return;
    }

    // Picks the nearer of the two deadlines. Opened at 100 with an idle limit of 30, and with a
    // partial frame since 110 and a frame limit of 5, next is min(130, 115) = 115; at 112 the
    // check comes in 3 seconds. The floor of 0.01 avoids a timer without delay when rounding puts
    // the deadline at now.
    double next = 0;
    if (!sawMessage_ && policy_.idleTimeout > 0) next = openedAt_ + policy_.idleTimeout;
    if (partialSince_ > 0 && policy_.frameTimeout > 0) {
        double frameDue = partialSince_ + policy_.frameTimeout;
        next = next > 0 ? std::min(next, frameDue) : frameDue;
    }
    if (next > 0) scheduleCheckLocked(std::max(0.01, next - now));
}

// The order matters. Accounts are settled while peer_ still names the user, and the loop forgets
// the descriptor before it is closed, because the system may give the same number to another file
// right after. The output queue is left alone: the caller decides whether it is kept for a
// reconnect or dropped.
void TPIPCConnection::closeSocketLocked() {
    if (fd_ < 0) return;
    releaseHeldLocked();
    TPIPCIOLoop::shared().remove(registration_, fd_);
    registration_ = 0;
    close(fd_);  // never retried
    fd_ = -1;
    // Reply contexts remember the epoch of their request. After this step their answers no longer
    // match and are refused, instead of going to a new socket that never asked.
    ++epoch_;
    unhandled_ = 0;
    clientUnhandled_.store(0, std::memory_order_relaxed);
    readingPaused_ = false;
    in_.clear();
    inStart_ = 0;
    inBase_ = 0;
    inFds_.clear();
    watchingWritable_ = false;
}

void TPIPCConnection::scheduleReconnectLocked(double delay) {
    // Timers are not cancelled but outdated: a newer schedule raises the number, and the older
    // timer finds that its own no longer matches.
    uint64_t generation = ++reconnectGeneration_;
    std::weak_ptr<TPIPCConnection> weak = weak_from_this();
    reconnectQueue()->after(delay, [weak, generation] {
        if (auto self = weak.lock()) self->attemptReconnect(generation);
    });
}

void TPIPCConnection::attemptReconnect(uint64_t generation) {
    TPLockGuard lock(mutex_);
    if (state_ != State::Interrupted || generation != reconnectGeneration_) return;
    observeServiceLocked();
    std::string why;
    bool fatal = false;
    if (connectLocked(&why, fatal)) {
        state_ = State::Connected;
        lastReconnectFailure_.clear();
        TPIPCLog(TPSystemLogType::Info, "IPC: reconnected to %s", name_.c_str());
        // The hold is set before flushLocked, so no held frame goes out ahead of what the block
        // wants to send first. The block runs on its own queue, and writing starts again with
        // releaseHeld.
        if (reconnected_) {
            holding_ = true;
            reconnectedQueue_->async(reconnected_);
        }
        flushLocked();
        return;
    }
    // Once per reason, not per attempt: a service that stays away logs one
    // line, and an impostor at the service path is reported when it appears.
    if (why != lastReconnectFailure_) {
        TPIPCLog(TPSystemLogType::Default, "IPC: cannot reconnect to %s: %s", name_.c_str(), why.c_str());
        lastReconnectFailure_ = why;
    }
    // A success does not reset the delay; lostLocked does that once the connection has lasted long
    // enough.
    reconnectDelay_ = std::min(reconnectDelay_ * 2, kReconnectMaxDelay);
    scheduleReconnectLocked(reconnectDelay_);
}

// An announced start makes waiting pointless: the delay goes back to its first value, and the new
// number outdates the pending timer. The lock is released before attemptReconnect takes it, and
// that method checks state and number again in case something changed in between.
void TPIPCConnection::onServiceNotification() {
    uint64_t generation;
    {
        TPLockGuard lock(mutex_);
        if (state_ != State::Interrupted) return;
        reconnectDelay_ = kReconnectFirstDelay;
        generation = ++reconnectGeneration_;
    }
    attemptReconnect(generation);
}

// Ends the current socket. For a service's peer that is final; a client turns to Interrupted,
// keeps the frames that were not wholly written and schedules a reconnect. Written requests fail
// before the Interrupted event is queued, and barriers follow after it.
void TPIPCConnection::lostLocked(const char* reason) {
    closeSocketLocked();
    holding_ = false;
    if (!isClient_) {
        invalidateLocked(reason);
        return;
    }
    TPIPCLog(TPSystemLogType::Default, "IPC: connection to %s interrupted: %s", name_.c_str(), reason);
    state_ = State::Interrupted;
    // What was written is gone with the service; what was not stays held,
    // and a half-written frame is written again from its start.
    failPendingLocked(kTPIPCErrorInterrupted, true);
    deliverEventLocked({TPIPCEventType::Interrupted, nullptr, nullptr});
    for (auto it = out_.begin(); it != out_.end();) {
        if (it->barrier) {
            runOnQueueLocked(std::move(it->barrier));
            it = out_.erase(it);
        } else {
            // The next socket is a new stream, so a frame of which 50 bytes went out starts again
            // at byte 0 there.
            it->written = 0;
            ++it;
        }
    }
    // A service that drops us right after accepting must not cause a
    // reconnect storm: the back-off only starts over after a second of health.
    if (TPMonotonicNow() - connectedAt_ > kHealthySeconds) {
        // After a healthy connection the first attempt comes without delay. If it fails,
        // attemptReconnect doubles the 0.010 set here and waits 0.020 seconds.
        reconnectDelay_ = kReconnectFirstDelay;
        scheduleReconnectLocked(0);
    } else {
        reconnectDelay_ = std::min(reconnectDelay_ * 2, kReconnectMaxDelay);
        scheduleReconnectLocked(reconnectDelay_);
    }
}

void TPIPCConnection::peerStoppedReadingLocked(const char* reason) {
    // A client that leaves right after a burst may still have messages in
    // the socket (or in the read buffer, waiting for the handler): they are
    // its last words and are handled before the connection ends. The end of
    // the stream, which the I/O thread reads in turn, invalidates it.
    if (!peerStoppedReading_)
        TPIPCLog(TPSystemLogType::Info, "IPC: client of %s stopped reading (%s); reading what it sent",
                 name_.c_str(), reason);
    peerStoppedReading_ = true;
    failPendingLocked(kTPIPCErrorInterrupted, false);
    dropUnwrittenLocked();
    // With the queue empty there is nothing left to write, so this takes EPOLLOUT out of the
    // watched set, while reading goes on.
    updateInterestLocked();
}

void TPIPCConnection::protocolErrorLocked(const char* reason) {
    TPIPCLog(TPSystemLogType::Error, "IPC: dropping %s peer of %s: %s", isClient_ ? "service" : "client",
             name_.c_str(), reason);
    lostLocked(reason);
}

void TPIPCConnection::invalidateLocked(const char* reason) {
    if (reason)
        TPIPCLog(TPSystemLogType::Default, "IPC: connection to %s invalidated: %s", name_.c_str(), reason);
    if (observer_) {
        observer_->cancel();
        observer_.reset();
    }
    // Outdates a reconnect timer that is still pending. State is changed before the handlers are
    // queued, so code they run finds the connection already invalidated.
    ++reconnectGeneration_;
    closeSocketLocked();
    state_ = State::Invalidated;
    holding_ = false;
    // Failed requests are queued ahead of the Invalidated event, and the barriers come behind it.
    // A handler that cleans up on that event has by then received the outcome of its requests.
    failPendingLocked(kTPIPCErrorInvalidated, false);
    deliverEventLocked({TPIPCEventType::Invalidated, nullptr, nullptr});
    dropUnwrittenLocked();
}

// ---- delivery ----

void TPIPCConnection::runOnQueueLocked(std::function<void()> block, bool mayRunInline) {
    if (!queue_) return;
    // While a batch is open, blocks are collected in order and posted as one task, which saves
    // waking the queue for each message of a read.
    if (!batch_) {
        queue_->async(std::move(block));
        return;
    }
    batch_->blocks.push_back(std::move(block));
    // A single block that may not run inline sends the whole batch through the queue, because
    // splitting it would change the order.
    if (!mayRunInline) batch_->inlineOk = false;
}

std::function<void()> TPIPCConnection::runBatch(std::vector<std::function<void()>> blocks) {
    if (blocks.size() == 1) return std::move(blocks.front());
    return [blocks = std::move(blocks)] {
        for (const auto& block : blocks) block();
    };
}

// batch_ points at an object on the caller's stack. Whoever gets true must therefore end the batch
// before letting go of mutex_; whoever gets false leaves that to the outer owner.
bool TPIPCConnection::beginBatchLocked(Batch& batch) {
    // Client side only: a service's handlers queue work of their own between
    // a peer's messages (a session defers and paces requests on its queue),
    // so there each message stays a block of its own.
    if (batch_ || !isClient_) return false;
    batch_ = &batch;
    return true;
}

// Posts what has gathered and leaves the batch open and empty, so that a long series of reads
// delivers its messages between rounds. endBatchLocked posts the rest.
void TPIPCConnection::postBatchLocked() {
    if (!batch_ || batch_->blocks.empty()) return;
    std::vector<std::function<void()>> blocks = std::move(batch_->blocks);
    batch_->blocks.clear();
    batch_->inlineOk = true;
    if (queue_) queue_->async(runBatch(std::move(blocks)));
}

void TPIPCConnection::endBatchLocked(bool began) {
    if (!began) return;
    postBatchLocked();
    batch_ = nullptr;
}

void TPIPCConnection::deliverEventLocked(TPIPCEvent event) {
    auto delivery = delivery_;
    std::weak_ptr<TPIPCConnection> weak;
    // Messages alone are counted as unhandled, so for other events the reference stays empty and
    // the guard below does nothing.
    if (event.type == TPIPCEventType::Message) weak = weak_from_this();
    runOnQueueLocked([delivery, weak, event = std::move(event)] {
        // A destructor does the counting so that it also happens on the early return and when the
        // handler throws. A missed count could leave a service's reading paused for good.
        struct Handled {
            const std::weak_ptr<TPIPCConnection>& weak;
            ~Handled() {
                if (auto self = weak.lock()) self->messageHandled();
            }
        } handled{weak};
        if (delivery->finished.load(std::memory_order_acquire)) return;
        // Set before the handler is called, so Invalidated is the last event it gets: blocks that
        // run later find the flag and return.
        if (event.type == TPIPCEventType::Invalidated) delivery->finished.store(true, std::memory_order_release);
        std::shared_ptr<const EventHandler> handler;
        {
            TPLockGuard lock(delivery->mutex);
            // Copied under the lock and called without it, so a handler may replace itself from
            // inside its own call.
            handler = delivery->handler;
        }
        if (handler && *handler) (*handler)(event);
    });
}

void TPIPCConnection::completeLocked(Pending& pending, TPDictionaryRef reply, TPErrorRef error) {
    // A synchronous caller is woken directly and not through the queue, because it may itself be
    // blocking that queue and would then wait for a block that cannot run.
    if (pending.sync) {
        pending.sync->reply = std::move(reply);
        pending.sync->error = std::move(error);
        pending.sync->done.signal();
        return;
    }
    if (!pending.handler) return;
    runOnQueueLocked([handler = std::move(pending.handler), reply = std::move(reply), error = std::move(error)] {
        handler(reply, error);
    });
}

// With onlyWritten, requests whose last byte has not gone out stay pending. Their frames remain in
// out_, and they can still be answered after a reconnect.
void TPIPCConnection::failPendingLocked(long code, bool onlyWritten) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (onlyWritten && !it->second.written) {
            ++it;
            continue;
        }
        completeLocked(it->second, nullptr, makeError(code, {}));
        it = pending_.erase(it);
    }
}

// ---- sending ----

bool TPIPCConnection::enqueueFrame(const TPDictionaryRef& message, uint16_t flags, uint64_t replyTo,
                                   Pending* pending, uint64_t* idOut, TPErrorRef* error, uint64_t epoch,
                                   const std::string& key) {
    if (!message) {
        if (error) *error = makeError(kTPIPCErrorInvalidMessage, "no message");
        return false;
    }
    // Encoded outside the lock; the id is set below.
    TPIPCEncodedFrame frame;
    // The message id 1 is a placeholder. newItemLocked puts the real id into the entry's own copy
    // of the header, so the encoded bytes stay unchanged and can be shared.
    TPIPCFrameError e = TPIPCEncodeFrame(*message, flags, 1, replyTo, frame);
    if (e != TPIPCFrameError::None) {
        if (error) *error = makeError(kTPIPCErrorInvalidMessage, TPIPCFrameErrorName(e));
        return false;
    }
    return enqueueEncoded(std::make_shared<const std::vector<uint8_t>>(std::move(frame.bytes)), std::move(frame.fds),
                          flags, pending, idOut, error, epoch, key, 1);
}

// The way into the queue for plain messages, requests and replies. It refuses on state first, then
// makes room for a key, checks the bounds and appends. The write is tried at once unless the
// connection is down, held, waiting for room or corked; in those cases true means queued, not
// sent.
bool TPIPCConnection::enqueueEncoded(std::shared_ptr<const std::vector<uint8_t>> frame,
                                     std::vector<TPFileDescriptorRef> fds, uint16_t flags, Pending* pending,
                                     uint64_t* idOut, TPErrorRef* error, uint64_t epoch, const std::string& key,
                                     size_t run) {
    TPLockGuard lock(mutex_);
    if (state_ == State::Invalidated) {
        if (error) *error = makeError(kTPIPCErrorInvalidated, {});
        return false;
    }
    if (peerStoppedReading_) {
        if (error) *error = makeError(kTPIPCErrorInterrupted, "the client no longer reads");
        return false;
    }
    if (epoch != 0 && (epoch != epoch_ || state_ != State::Connected)) {
        // The request came on a socket that is gone: its sender cannot take the answer.
        if (error) *error = makeError(kTPIPCErrorInterrupted, "the request's connection is gone");
        return false;
    }
    // A reply gets room of its own beyond the bound: a side that has filled
    // its queue with messages must still answer the requests it took (the
    // asker would otherwise wait forever), and replies stay bounded because
    // a request gets at most one.
    const size_t allowance = (flags & kTPIPCFrameFlagIsReply) ? 2 : 1;
    // Older entries with the key go before the bounds are checked, so the room they took counts
    // for the new frame. With run 1 no older one stays; with run 3 the two newest stay and the new
    // frame makes three.
    std::shared_ptr<const std::string> keyRef = key.empty() ? nullptr : keyLocked(key);
    if (keyRef)
        eraseUnwrittenLocked([&keyRef](const OutItem& item) { return item.key == keyRef; }, std::max<size_t>(run, 1) - 1);
    if (outMessages_ >= allowance * kTPIPCMaxHeldMessages ||
        outBytes_ + frame->size() > allowance * kTPIPCMaxHeldBytes) {
        if (!isClient_) TPPeerAccount::shared().noteHit(TPPeerLimit::QueueLength, peer_.uid);
        if (error) *error = makeError(kTPIPCErrorQueueFull, {});
        return false;
    }
    OutItem item = newItemLocked(std::move(frame), std::move(fds));
    const uint64_t id = item.header.messageId;
    if (idOut) *idOut = id;
    // Entered under the same lock that later covers the write, so even the quickest reply finds
    // its request.
    if (pending) pending_.emplace(id, std::move(*pending));
    item.replyId = pending ? id : 0;
    item.key = std::move(keyRef);
    out_.push_back(std::move(item));
    // While the socket is full the I/O thread writes when it has room.
    if (state_ != State::Connected || holding_ || watchingWritable_) return true;
    // A plain message waits for the end of this thread's write batch (or a
    // write's worth); a request or a reply never waits for it, so that no
    // caller waits for an answer to something still corked.
    if (flags == 0 && !pending && corkLocked()) return true;
    // For a client a failed write is not reported here: lostLocked keeps an entry that was not
    // wholly written and sends it on the next connection.
    flushLocked();
    if (peerStoppedReading_) {  // this write found the client gone
        if (error) *error = makeError(kTPIPCErrorInterrupted, "the client no longer reads");
        return false;
    }
    return true;
}

// Adds the entry to the byte and message counts, so it must end up in out_, and whoever removes it
// has to subtract the same size. The header is a private copy, while the frame may be shared with
// other connections that give it ids of their own.
TPIPCConnection::OutItem TPIPCConnection::newItemLocked(std::shared_ptr<const std::vector<uint8_t>> frame,
                                                        std::vector<TPFileDescriptorRef> fds) {
    OutItem item;
    std::memcpy(&item.header, frame->data(), sizeof item.header);
    item.header.messageId = nextMessageId_++;
    item.frame = std::move(frame);
    item.fds = std::move(fds);
    outBytes_ += item.size();
    ++outMessages_;
    return item;
}

std::shared_ptr<const std::string> TPIPCConnection::keyLocked(const std::string& key) {
    // Entries with an equal key share one object, so that comparing them
    // compares pointers. The last key made is that object whenever it is
    // queued at all: it was made when no entry had it.
    if (lastKey_ && *lastKey_ == key) return lastKey_;
    for (const OutItem& item : out_)
        if (item.key && *item.key == key) return item.key;
    lastKey_ = std::make_shared<const std::string>(key);
    return lastKey_;
}

template <class Match>
void TPIPCConnection::eraseUnwrittenLocked(const Match& match, size_t keep) {
    // A frame that has begun to go out must finish; requests keep their
    // place so that every reply handler still runs once.
    auto erasable = [&match](const OutItem& item) {
        return !item.barrier && item.written == 0 && item.replyId == 0 && match(item);
    };
    size_t found = 0;
    if (keep > 0)
        for (const OutItem& item : out_)
            if (erasable(item)) ++found;
    // With keep 0 the number of entries is a ceiling that lets the loop remove every match.
    // Otherwise the surplus is counted first: 5 matches and keep 2 give 3, and since the walk
    // starts at the front, the three oldest go.
    size_t excess = keep > 0 ? (found > keep ? found - keep : 0) : out_.size();
    for (auto it = out_.begin(); it != out_.end() && excess > 0;) {
        if (!erasable(*it)) {
            ++it;
            continue;
        }
        outBytes_ -= it->size();
        --outMessages_;
        it = out_.erase(it);
        --excess;
    }
}

bool TPIPCConnection::send(const TPDictionaryRef& message, TPErrorRef* error) {
    return enqueueFrame(message, 0, 0, nullptr, nullptr, error);
}

bool TPIPCConnection::send(const TPDictionaryRef& message, const std::string& key, TPErrorRef* error) {
    return enqueueFrame(message, 0, 0, nullptr, nullptr, error, 0, key);
}

bool TPIPCConnection::send(const TPIPCPreparedMessage& message, const std::string& key, size_t run,
                           TPErrorRef* error) {
    // newItemLocked copies a whole header out of the frame without looking at its size, so a
    // shorter one has to be stopped here.
    if (!message.frame || message.frame->size() < sizeof(TPIPCFrameHeader)) {
        if (error) *error = makeError(kTPIPCErrorInvalidMessage, "no message");
        return false;
    }
    return enqueueEncoded(message.frame, message.fds, 0, nullptr, nullptr, error, 0, key, run);
}

// Encodes once so that one message can be queued on many connections without encoding it again.
// There is no connection yet, so the error carries no service name. The output is assigned after
// encoding has succeeded.
bool TPIPCPreparedMessage::prepare(const TPDictionary& message, TPIPCPreparedMessage& out, TPErrorRef* error) {
    TPIPCEncodedFrame frame;
    TPIPCFrameError e = TPIPCEncodeFrame(message, 0, 1, 0, frame);
    if (e != TPIPCFrameError::None) {
        if (error) {
            auto info = TPDictionary::create();
            info->set("TPIPCErrorDescription", TPString::createTrusted(TPIPCFrameErrorName(e)));
            *error = TPError::create(kTPIPCErrorDomain, kTPIPCErrorInvalidMessage, info);
        }
        return false;
    }
    out.frame = std::make_shared<const std::vector<uint8_t>>(std::move(frame.bytes));
    out.fds = std::move(frame.fds);
    return true;
}

// ---- write batches ----

namespace {
// One per thread, so batches of different threads do not affect each other. The list holds strong
// references, which keep a corked connection alive until its frames are written.
struct WriteBatchState {
    int depth = 0;
    std::vector<TPIPCConnectionRef> corked;  // in the order they were corked
};
thread_local WriteBatchState tWriteBatch;
}  // namespace

// Batches nest by counting. The end of an inner one takes the depth from 2 to 1 and writes
// nothing; the outermost takes it to 0 and writes for all connections on the list.
TPIPCWriteBatch::TPIPCWriteBatch() { ++tWriteBatch.depth; }

TPIPCWriteBatch::~TPIPCWriteBatch() {
    if (--tWriteBatch.depth > 0) return;
    // With the depth at 0 nothing corks again meanwhile; the list keeps its
    // room for the next batch.
    std::vector<TPIPCConnectionRef>& corked = tWriteBatch.corked;
    for (const TPIPCConnectionRef& connection : corked) connection->uncork();
    corked.clear();
}

bool TPIPCConnection::corkLocked() {
    // False tells the caller to write now: either no batch is open on this thread, or the queue
    // already holds enough for a full write and waiting would gain nothing.
    if (tWriteBatch.depth == 0 || out_.size() >= kTPIPCFramesPerWrite) return false;
    // The flag keeps a connection from being listed twice, however many messages a batch sends on
    // it.
    if (!corked_) {
        corked_ = true;
        tWriteBatch.corked.push_back(shared_from_this());
    }
    return true;
}

void TPIPCConnection::uncork() {
    TPLockGuard lock(mutex_);
    if (!corked_) return;
    corked_ = false;
    // The connection may have been lost, held or filled up since it was corked. Its frames then
    // stay queued, and the reconnect, releaseHeld or the next EPOLLOUT writes them.
    if (state_ == State::Connected && !holding_ && !watchingWritable_) flushLocked();
}

// Ends the hold that follows a reconnect. The given messages go ahead of the queue, and queued
// ones whose key they supersede are removed, so the service sees the restored state before newer
// traffic.
bool TPIPCConnection::releaseHeld(const std::vector<TPDictionaryRef>& first, const std::set<std::string>& superseded) {
    // Encoded outside the lock; ids are given below, in queue order.
    std::vector<TPIPCPreparedMessage> frames;
    frames.reserve(first.size());
    for (const TPDictionaryRef& message : first) {
        TPIPCPreparedMessage frame;
        // A null message, or one that cannot be encoded, is left out without a report, and the
        // others are still sent.
        if (!message || !TPIPCPreparedMessage::prepare(*message, frame)) continue;
        frames.push_back(std::move(frame));
    }
    TPLockGuard lock(mutex_);
    // False means that the hold is already over, for example because the connection was lost
    // again. Nothing was queued then, and the next successful reconnect runs the block anew.
    if (!holding_ || state_ != State::Connected) return false;
    holding_ = false;
    if (!superseded.empty())
        eraseUnwrittenLocked(
            [&superseded](const OutItem& item) { return item.key && superseded.count(*item.key) != 0; });
    std::deque<OutItem> replay;
    // Built front to back so that ids rise in order, then pushed to the front in reverse: a and b
    // before a queued x give a, b, x. These entries are counted but not held against the queue
    // bounds.
    for (TPIPCPreparedMessage& frame : frames) replay.push_back(newItemLocked(std::move(frame.frame), std::move(frame.fds)));
    // Nothing is written while holding, so the front of the queue is whole.
    for (auto it = replay.rbegin(); it != replay.rend(); ++it) out_.push_front(std::move(*it));
    flushLocked();
    return true;
}

bool TPIPCConnection::sendReply(uint64_t requestId, uint64_t epoch, const TPDictionaryRef& reply, TPErrorRef* error) {
    return enqueueFrame(reply, kTPIPCFrameFlagIsReply, requestId, nullptr, nullptr, error, epoch);
}

bool TPIPCConnection::sendWithReply(const TPDictionaryRef& message, ReplyHandler handler) {
    Pending pending;
    pending.handler = handler;
    TPErrorRef error;
    if (enqueueFrame(message, kTPIPCFrameFlagExpectsReply, 0, &pending, nullptr, &error)) return true;
    if (handler) {
        TPLockGuard lock(mutex_);
        runOnQueueLocked([handler, error] { handler(nullptr, error); });
    }
    return false;
}

TPDictionaryRef TPIPCConnection::sendWithReplySync(const TPDictionaryRef& message, double timeoutSeconds,
                                                   TPErrorRef* error) {
    auto wait = std::make_shared<SyncWait>();
    Pending pending;
    pending.sync = wait;
    uint64_t id = 0;
    bool reading = false;
    // With a finite, positive time-out a client's calling thread reads the socket itself, which
    // saves the detour through the I/O thread. It takes over reading before the request is sent,
    // so that the reply does not arrive while the loop still watches for input.
    if (isClient_ && std::isfinite(timeoutSeconds) && timeoutSeconds > 0) {
        TPLockGuard lock(mutex_);
        reading = beginCallerReadLocked();
    }
    const double deadline = TPMonotonicNow() + timeoutSeconds;
    if (!enqueueFrame(message, kTPIPCFrameFlagExpectsReply, 0, &pending, &id, error)) {
        if (reading) {
            TPLockGuard lock(mutex_);
            endCallerReadLocked();
        }
        return nullptr;
    }
    double left = timeoutSeconds;
    if (reading) {
        const bool got = readWhileWaiting(*wait, deadline);
        {
            TPLockGuard lock(mutex_);
            endCallerReadLocked();
        }
        if (got) {
            if (!wait->reply && error) *error = wait->error;
            return wait->reply;
        }
        // Reading in place ended early, for example because the socket was replaced. The rest of
        // the time is spent on the semaphore while the loop reads again.
        left = std::max(0.0, deadline - TPMonotonicNow());
    }
    if (!wait->done.wait(left)) {
        TPLockGuard lock(mutex_);
        // The entry decides between time-out and success. Completion removes it and signals within
        // one hold of mutex_, so if it is gone the result is ready and the wait below returns at
        // once.
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            pending_.erase(it);
            // The answer may still come. Remembering the id lets dispatchFrameLocked ignore it
            // instead of dropping the connection over an unknown reply.
            abandoned_.insert(id);
            abandonedOrder_.push_back(id);
            // The memory is bounded: id number 1025 pushes out the oldest.
            if (abandonedOrder_.size() > kMaxAbandoned) {
                abandoned_.erase(abandonedOrder_.front());
                abandonedOrder_.erase(abandonedOrder_.begin());
            }
            if (error) *error = makeError(kTPIPCErrorTimedOut, {});
            return nullptr;
        }
        // Completed while the time-out expired: the result is there.
        wait->done.wait();
    }
    if (!wait->reply && error) *error = wait->error;
    return wait->reply;
}

void TPIPCConnection::sendBarrier(std::function<void()> block) {
    if (!block) return;
    TPLockGuard lock(mutex_);
    // With an empty queue there is nothing to wait for. Without a connection, or during a hold,
    // the block does not wait for the queued frames either.
    if (state_ != State::Connected || holding_ || out_.empty()) {
        runOnQueueLocked(std::move(block));
        return;
    }
    // A barrier adds nothing to the message and byte counts. No write is started for it: frames
    // ahead of it are corked or wait for room, and the write that takes them reaches the barrier
    // too.
    OutItem item;
    item.barrier = std::move(block);
    out_.push_back(std::move(item));
}

// Writes from the front of out_ until the queue is empty or the socket is full, running barriers
// as they come up. A failed write can close the socket and change the state, so callers must look
// at both again afterwards.
void TPIPCConnection::flushLocked() {
    while (!out_.empty()) {
        OutItem& front = out_.front();
        if (front.barrier) {
            runOnQueueLocked(std::move(front.barrier));
            out_.pop_front();
            continue;
        }
        if (state_ != State::Connected || holding_ || fd_ < 0) break;
        // One write takes the frames up to the next barrier, at most a
        // write's worth. Descriptors go with the first byte of a write, and a
        // reader assigns them to the frame that write ends in: a frame with
        // descriptors is written alone.
        const bool withFds = front.written == 0 && !front.fds.empty();
        // Two pieces per frame: the entry's own header, which has the real id, and the shared
        // bytes behind it.
        iovec iov[2 * kTPIPCFramesPerWrite];
        size_t pieces = 0;
        size_t frames = 0;
        for (auto it = out_.begin(); it != out_.end() && frames < kTPIPCFramesPerWrite; ++it) {
            if (it->barrier || (frames > 0 && (withFds || !it->fds.empty()))) break;
            const size_t headerSize = sizeof it->header;
            if (it->written < headerSize) {
                iov[pieces++] = {reinterpret_cast<uint8_t*>(&it->header) + it->written, headerSize - it->written};
            }
            // The body starts behind the header even when nothing is written yet, because the
            // header inside the shared bytes has the placeholder id. If 10 bytes of the body are
            // already out, the piece starts 10 bytes further on.
            const size_t bodyFrom = std::max(it->written, headerSize);
            if (bodyFrom < it->size())
                iov[pieces++] = {const_cast<uint8_t*>(it->frame->data()) + bodyFrom, it->size() - bodyFrom};
            ++frames;
        }
        ssize_t n = TPIPCSendSome(fd_, iov, pieces, withFds ? &front.fds : nullptr);
        if (n < 0) {
            const int e = errno;
            // The socket is full. What is left stays queued, and updateInterestLocked asks to be
            // told when there is room.
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            if (!isClient_ && (e == EPIPE || e == ECONNRESET)) {
                peerStoppedReadingLocked(std::strerror(e));
                return;
            }
            lostLocked(std::strerror(e));
            return;
        }
        size_t sent = static_cast<size_t>(n);
        // Spreads the count over the frames: with three of 100 bytes and 250 sent, two are
        // removed, and the third stays in front with 50 written.
        while (sent > 0 && !out_.empty()) {
            OutItem& item = out_.front();
            const size_t take = std::min(sent, item.size() - item.written);
            item.written += take;
            sent -= take;
            if (item.written < item.size()) break;
            if (item.replyId) {
                auto it = pending_.find(item.replyId);
                // From here on a lost connection fails the request instead of repeating it, since
                // the service may have acted on it. The entry can be missing when a synchronous
                // caller has timed out before the write.
                if (it != pending_.end()) it->second.written = true;
            }
            outBytes_ -= item.size();
            --outMessages_;
            out_.pop_front();
        }
    }
    updateInterestLocked();
}

void TPIPCConnection::updateInterestLocked() {
    if (fd_ < 0 || registration_ == 0) return;
    // EPOLLOUT is asked for just while something waits to be written. In a level-triggered set an
    // idle socket with room would otherwise wake the loop without end.
    bool want = state_ == State::Connected && !holding_ && !out_.empty();
    if (want == watchingWritable_) return;
    watchingWritable_ = want;
    TPIPCIOLoop::shared().modify(registration_, fd_, interestLocked());
}

// ---- receiving ----

void TPIPCConnection::onIOEvents(uint32_t events) {
    Batch batch;
    TPDispatchQueue::InlineClaim claim;
    {
        TPLockGuard lock(mutex_);
        // The event may have been on its way when another thread closed the socket.
        if (state_ != State::Connected || fd_ < 0) return;
        const bool began = beginBatchLocked(batch);
        // Writing comes first and may find the connection broken, which is why the state is tested
        // again before reading.
        if (events & EPOLLOUT) flushLocked();
        // A caller reading for its reply reads the rest too; a hang-up or an
        // error (which epoll reports regardless) is taken at once.
        const bool callerReads = callerReading_ && !(events & (EPOLLHUP | EPOLLERR));
        if (state_ == State::Connected && !callerReads && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
            readLocked();
        // What the last read yielded runs here when the queue is idle and this
        // thread has nothing else to do (under load the handlers are better
        // spread over the workers). The queue is claimed now, under the lock,
        // so that nothing sent to it later can run ahead of the batch.
        if (began && inlineDelivery_ && batch.inlineOk && !batch.blocks.empty() && queue_ &&
            TPIPCIOLoop::isQuiet())
            claim = queue_->tryClaimInline();
        if (claim)
            batch_ = nullptr;
        else
            endBatchLocked(began);
    }
    // The claimed blocks run after mutex_ is released, so the handlers can send on this
    // connection. The pointer to the batch was cleared under the lock, as other threads may use
    // the connection from now on.
    if (!claim) return;
    std::function<void()> blocks = runBatch(std::move(batch.blocks));
    claim.run(blocks);
}

// Without EPOLLIN the data stays in the kernel, the peer's writes eventually find no room, and the
// peer is slowed down without losing a message.
void TPIPCConnection::pauseReadingLocked() {
    if (readingPaused_ || fd_ < 0) return;
    readingPaused_ = true;
    TPIPCIOLoop::shared().modify(registration_, fd_, interestLocked());
}

void TPIPCConnection::messageHandled() {
    if (isClient_) {
        // The client never pauses reading for its handler: a count is all.
        size_t n = clientUnhandled_.load(std::memory_order_relaxed);
        // Stops at 0, since closeSocketLocked may have reset the count while blocks for earlier
        // messages were still waiting to run.
        while (n > 0 && !clientUnhandled_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
        }
        return;
    }
    TPLockGuard lock(mutex_);
    if (unhandled_ > 0) --unhandled_;
    resumeReadingLocked();
}

void TPIPCConnection::resumeReadingLocked() {
    // Reading pauses at the full bound and resumes at half of it, so a handler working near the
    // bound does not switch the epoll set for each message. A pause for the message rate has to
    // end as well.
    if (!readingPaused_ || fd_ < 0 || ratePaused_ || unhandled_ > kTPIPCMaxUnhandledMessages / 2) return;
    readingPaused_ = false;
    TPIPCIOLoop::shared().modify(registration_, fd_, interestLocked());
    // Frames already buffered are not announced by epoll again.
    Batch batch;
    const bool began = beginBatchLocked(batch);
    // Frames from the buffer go first to keep the order. They may fill the bound again or end the
    // connection, so both are checked before the socket is read.
    if (processFramesLocked() && !readingPaused_ && fd_ >= 0) readLocked();
    endBatchLocked(began);
}

bool TPIPCConnection::takeMessageTokenLocked() {
    if (isClient_ || policy_.messagesPerSecond <= 0) return true;
    const double now = TPMonotonicNow();
    const double capacity = std::max(1.0, policy_.messageBurst);
    // The bucket refills with time. At 10 messages a second and a burst of 20, 0.5 tokens and 0.2
    // seconds give 2.5; this message takes one and leaves 1.5.
    tokens_ = std::min(capacity, tokens_ + (now - tokensAt_) * policy_.messagesPerSecond);
    tokensAt_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    if (ratePaused_) return false;
    // The frame stays buffered; the peer's socket fills and slows it down.
    TPPeerAccount::shared().noteHit(TPPeerLimit::MessageRate, peer_.uid);
    ratePaused_ = true;
    pauseReadingLocked();
    std::weak_ptr<TPIPCConnection> weak = weak_from_this();
    // Waits until one token is whole again: with 0.25 tokens at 10 a second, (1 - 0.25) / 10 =
    // 0.075 seconds.
    reconnectQueue()->after((1 - tokens_) / policy_.messagesPerSecond, [weak] {
        auto self = weak.lock();
        if (!self) return;
        TPLockGuard lock(self->mutex_);
        self->ratePaused_ = false;
        if (self->state_ == State::Connected) self->resumeReadingLocked();
    });
    return false;
}

// Reads until the socket is drained, reading is paused or the rounds are used up, and parses after
// each read. inStart_ is the first byte in in_ not yet parsed, and inBase_ is the stream position
// of in_'s first byte. Whatever drops bytes from the front has to add them to inBase_, or
// descriptors would be matched to the wrong frame.
void TPIPCConnection::readLocked() {
    for (int round = 0; round < kReadsPerWakeup && fd_ >= 0; ++round) {
        if (readingPaused_) return;
        if (!isClient_ && unhandled_ >= kTPIPCMaxUnhandledMessages) {
            pauseReadingLocked();
            return;
        }
        if (in_.size() - inStart_ == 0) {
            inBase_ += in_.size();
            in_.clear();
            inStart_ = 0;
            in_.release();  // drained: an idle connection keeps no buffer
        } else if (inStart_ > 0 && inStart_ >= in_.size() / 2) {
            // Moves the rest down once at least half of the buffer is used up, which keeps copying
            // in proportion. With 60 of 100 bytes parsed, 40 are moved and inBase_ grows by 60.
            in_.eraseFront(inStart_);
            inBase_ += inStart_;
            inStart_ = 0;
        }
        // A frame in progress with room reserved is read in place; otherwise
        // the read goes to this thread's chunk, which an empty buffer borrows
        // (frames are parsed where they landed) and a partial one copies from.
        thread_local std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadChunk]);
        const bool inPlace = in_.spare() >= kReadChunk;
        const bool empty = in_.size() == 0;
        uint8_t* target = inPlace ? in_.tail() : chunk.get();
        std::vector<TPFileDescriptorRef> fds;
        bool truncated = false;
        ssize_t n = TPIPCReceiveSome(fd_, target, kReadChunk, fds, truncated);
        // Kept before the buffer work below, which may change errno.
        int saved = errno;
        if (n > 0) {
            if (inPlace) in_.commit(static_cast<size_t>(n));
            else if (empty) in_.borrow(target, static_cast<size_t>(n));
            else in_.append(target, static_cast<size_t>(n));
        }
        if (truncated) {
            // The descriptors that did arrive are released with `fds`.
            protocolErrorLocked("passed descriptors were truncated");
            return;
        }
        if (n < 0) {
            if (saved == EAGAIN || saved == EWOULDBLOCK) return;
            lostLocked(std::strerror(saved));
            return;
        }
        // Zero bytes is the end of the stream. Unparsed bytes at that point belong to a frame that
        // will not be finished, which counts as a protocol error and not as an ordinary close.
        if (n == 0) {
            if (in_.size() > inStart_) protocolErrorLocked("the peer closed inside a frame");
            else lostLocked("the peer closed the connection");
            return;
        }
        if (!isClient_ && !fds.empty()) {
            // Descriptors count against the peer's user from their arrival until their frame is
            // complete, so a peer cannot pile them up behind unfinished frames.
            if (!TPPeerAccount::shared().holdDescriptors(peer_.uid, fds.size())) {
                protocolErrorLocked("too many descriptors in flight");
                return;
            }
            heldFds_ += fds.size();
        }
        // Descriptors are tagged with the position of the last byte that came with them. With
        // inBase_ 1000 and 50 bytes in the buffer that is 1049, so a frame ending before 1050
        // claims them.
        uint64_t lastByte = inBase_ + in_.size() - 1;
        for (auto& fd : fds) inFds_.push_back({lastByte, std::move(fd)});
        const bool more = processFramesLocked();
        // The chunk is this thread's: what is left of it is copied out now.
        if (in_.borrowed()) {
            inBase_ += inStart_;
            in_.settle(inStart_);
            inStart_ = 0;
        } else if (in_.size() == inStart_) {
            inBase_ += in_.size();
            in_.release();
            inStart_ = 0;
        }
        if (!more) return;
        // A short read suggests that the socket is drained and saves a call that would end in
        // EAGAIN. If something is left after all, the level-triggered set reports it.
        if (static_cast<size_t>(n) < kReadChunk) return;
        // Another read follows: what this one yielded goes to the handler now.
        postBatchLocked();
    }
}

// Derives the whole set from the flags. Code that changes one of them passes the result to modify,
// so pausing, writing and a reading caller do not overwrite each other's part.
uint32_t TPIPCConnection::interestLocked() const {
    uint32_t events = watchingWritable_ ? static_cast<uint32_t>(EPOLLOUT) : 0u;
    if (!readingPaused_ && !callerReading_) events |= EPOLLIN | EPOLLRDHUP;
    return events;
}

// One caller reads at a time. A second one gets false and waits on its semaphore; its reply is
// taken in by whichever thread is reading, as readLocked handles the frames of all requests.
bool TPIPCConnection::beginCallerReadLocked() {
    if (callerReading_ || state_ != State::Connected || fd_ < 0 || registration_ == 0 || readingPaused_) return false;
    callerReading_ = true;
    TPIPCIOLoop::shared().modify(registration_, fd_, interestLocked());
    return true;
}

void TPIPCConnection::endCallerReadLocked() {
    if (!callerReading_) return;
    callerReading_ = false;
    // Whatever came meanwhile is announced again (the set is level-triggered).
    if (fd_ >= 0 && registration_ != 0) TPIPCIOLoop::shared().modify(registration_, fd_, interestLocked());
}

// Returns true when the result is in and false when time is up or this thread can no longer read,
// in which case the caller falls back to the semaphore. The mutex is not held during poll, so
// other threads can go on sending.
bool TPIPCConnection::readWhileWaiting(SyncWait& wait, double deadline) {
    for (;;) {
        if (wait.done.wait(0)) return true;
        const double left = deadline - TPMonotonicNow();
        if (left <= 0) return false;
        int fd;
        {
            TPLockGuard lock(mutex_);
            if (state_ != State::Connected || fd_ < 0 || readingPaused_) return false;
            fd = fd_;
        }
        // In slices, so that a socket replaced meanwhile is noticed.
        pollfd p{fd, POLLIN, 0};
        // The added millisecond keeps a short remainder from becoming 0 and spinning: 0.0305
        // seconds give 31 ms, while 2 seconds are cut to 100. Time-outs and interrupted calls go
        // round the loop, which tests the deadline again.
        if (::poll(&p, 1, static_cast<int>(std::min(left * 1000.0 + 1.0, 100.0))) <= 0) continue;
        TPLockGuard lock(mutex_);
        if (fd_ != fd || state_ != State::Connected || readingPaused_) return false;
        Batch batch;
        const bool began = beginBatchLocked(batch);
        readLocked();
        endBatchLocked(began);
    }
}

void TPIPCConnection::notePartialFrameLocked() {
    // The clock starts with the first incomplete sight of a frame and is not restarted by more
    // bytes, so sending one byte at a time does not extend the limit.
    if (isClient_ || partialSince_ > 0 || policy_.frameTimeout <= 0) return;
    partialSince_ = TPMonotonicNow();
    scheduleCheckLocked(policy_.frameTimeout);
}

// Cuts whole frames off the buffer and dispatches them. True means that the connection still
// stands, although the rest may be waiting for bytes, for a token or for the handler; false means
// that it has ended.
bool TPIPCConnection::processFramesLocked() {
    while (state_ == State::Connected) {
        if (!isClient_ && unhandled_ >= kTPIPCMaxUnhandledMessages) {
            pauseReadingLocked();  // the rest waits in the buffer and the socket
            return true;
        }
        size_t avail = in_.size() - inStart_;
        uint64_t frameStart = inBase_ + inStart_;
        if (avail < sizeof(TPIPCFrameHeader)) {
            // Descriptors before a whole header can only belong to this frame.
            if (inFds_.size() > kTPIPCMaxFileDescriptors) {
                protocolErrorLocked("too many descriptors");
                return false;
            }
            if (avail > 0) notePartialFrameLocked();
            return true;
        }
        TPIPCFrameHeader header;
        TPIPCFrameError e = TPIPCParseHeader(in_.data() + inStart_, header);
        if (e != TPIPCFrameError::None) {
            protocolErrorLocked(TPIPCFrameErrorName(e));
            return false;
        }
        uint64_t frameEnd = frameStart + sizeof header + header.bodyLength;
        size_t claimed = 0;
        for (const auto& f : inFds_)
            if (f.lastByte < frameEnd) ++claimed;
        // Too many is certain before the body is complete, so it is refused early. Too few may
        // still be made up by later reads and is judged once the frame is whole.
        if (claimed > header.fdCount) {
            protocolErrorLocked("descriptors passed with a frame that announces fewer");
            return false;
        }
        if (avail < sizeof header + header.bodyLength) {
            // The announced size of a frame larger than one read is held
            // against the peer's account before any of it is allocated.
            const size_t whole = sizeof header + header.bodyLength;
            if (!isClient_ && whole > kReadChunk && heldBytes_ < whole) {
                // Only the difference to what is already held is charged, so looking at the same
                // unfinished frame after each read does not count it twice.
                if (!TPPeerAccount::shared().holdBytes(peer_.uid, whole - heldBytes_)) {
                    protocolErrorLocked("unfinished frames hold too much memory");
                    return false;
                }
                heldBytes_ = whole;
            }
            notePartialFrameLocked();
            // The extra chunk leaves room for readLocked to read straight into the buffer up to
            // the frame's last bytes.
            in_.reserve(inStart_ + whole + kReadChunk);
            return true;
        }
        if (!isClient_) partialSince_ = 0;  // whole: no longer the peer's to finish
        if (!takeMessageTokenLocked()) return true;  // the whole frame waits in the buffer
        if (claimed != header.fdCount) {
            protocolErrorLocked("descriptors announced but not passed");
            return false;
        }
        std::vector<TPFileDescriptorRef> fds;
        for (size_t i = 0; i < claimed; ++i) fds.push_back(std::move(inFds_[i].fd));
        // Descriptors are stored in order of arrival, so those of this frame are at the front.
        inFds_.erase(inFds_.begin(), inFds_.begin() + static_cast<ptrdiff_t>(claimed));
        if (!isClient_) {
            const size_t handed = std::min(claimed, heldFds_);
            if (handed) TPPeerAccount::shared().releaseDescriptors(peer_.uid, handed);
            heldFds_ -= handed;
            if (heldBytes_) TPPeerAccount::shared().releaseBytes(peer_.uid, heldBytes_);
            heldBytes_ = 0;
            partialSince_ = 0;
            sawMessage_ = true;
        }
        TPDictionaryRef body;
        e = TPIPCDecodeBody(in_.data() + inStart_ + sizeof header, header.bodyLength, fds, body);
        // Moved on before dispatching, because a bad reply there closes the socket and resets the
        // position to 0.
        inStart_ += sizeof header + header.bodyLength;
        fds.clear();  // descriptors not in `body` close here
        if (e != TPIPCFrameError::None) {
            protocolErrorLocked(TPIPCFrameErrorName(e));
            return false;
        }
        // This can end the connection, which the loop condition notices.
        dispatchFrameLocked(header, std::move(body));
    }
    return false;
}

void TPIPCConnection::dispatchFrameLocked(const TPIPCFrameHeader& header, TPDictionaryRef body) {
    if (header.flags & kTPIPCFrameFlagIsReply) {
        auto it = pending_.find(header.replyTo);
        if (it != pending_.end()) {
            Pending pending = std::move(it->second);
            pending_.erase(it);
            completeLocked(pending, std::move(body), nullptr);
            return;
        }
        if (abandoned_.erase(header.replyTo)) return;  // late reply to a timed-out call
        protocolErrorLocked("reply to an unknown request");
        return;
    }
    TPIPCReplyContextRef reply;
    if (header.flags & kTPIPCFrameFlagExpectsReply)
        reply = std::make_shared<TPIPCReplyContext>(TPIPCReplyContext::Token{}, weak_from_this(), header.messageId,
                                                    epoch_);
    if (isClient_) {
        // Requests never get a key, since each needs an answer of its own and none may be
        // replaced. The key function runs with mutex_ held.
        std::string key = !reply && latestWinsKey_ ? latestWinsKey_(*body) : std::string();
        if (!key.empty()) {
            bool replaced = false;
            {
                TPLockGuard latest(latestMutex_);
                LatestSlot& slot = latest_[key];
                if (slot.waiting.size() >= kTPIPCLatestWinsRun) {
                    // The newest waiting message gives way and the older ones stay: with room for
                    // three, A, B, C followed by D becomes A, B, D. No block is queued, because
                    // the one for that place already is.
                    slot.waiting.back() = std::move(body);
                    // True for the first replacement of this connection, so the log gets one line
                    // and not one per message.
                    replaced = coalesced_++ == 0;
                    if (!replaced) return;
                } else {
                    slot.waiting.push_back(std::move(body));
                }
            }
            if (replaced) {
                TPIPCLog(TPSystemLogType::Default,
                         "IPC: the handler of %s falls behind: only the newest of waiting %s messages is kept",
                         name_.c_str(), key.c_str());
                return;
            }
            deliverLatestLocked(key);
            return;
        }
        // A client keeps reading even when its handler is slow, because replies come over the same
        // socket. Messages beyond the bound are therefore dropped, where a service would pause the
        // peer.
        const size_t waiting = clientUnhandled_.load(std::memory_order_relaxed);
        if (waiting >= kTPIPCMaxUnhandledMessages) {
            if (dropped_++ == 0)
                TPIPCLog(TPSystemLogType::Error,
                         "IPC: the handler of %s falls behind: %zu messages wait; newer ones are dropped",
                         name_.c_str(), waiting);
            return;
        }
        clientUnhandled_.fetch_add(1, std::memory_order_relaxed);
    } else {
        ++unhandled_;
    }
    deliverEventLocked({TPIPCEventType::Message, std::move(body), std::move(reply)});
}

void TPIPCConnection::deliverLatestLocked(const std::string& key) {
    auto delivery = delivery_;
    std::weak_ptr<TPIPCConnection> weak = weak_from_this();
    // The block carries the key and not the message. It takes the oldest one waiting when it runs,
    // which is how a replacement made in the meantime reaches the handler.
    runOnQueueLocked([delivery, weak, key] {
        auto self = weak.lock();
        if (!self) return;
        TPDictionaryRef message;
        {
            // latestMutex_ is held just for the lookup. dispatchFrameLocked takes it while holding
            // mutex_, so taking mutex_ inside this section could deadlock.
            TPLockGuard lock(self->latestMutex_);
            auto it = self->latest_.find(key);
            if (it == self->latest_.end() || it->second.waiting.empty()) return;
            message = std::move(it->second.waiting.front());
            it->second.waiting.pop_front();
            // Empty slots are removed, so the map does not grow with the number of keys ever seen.
            if (it->second.waiting.empty()) self->latest_.erase(it);
        }
        if (delivery->finished.load(std::memory_order_acquire)) return;
        std::shared_ptr<const EventHandler> handler;
        {
            TPLockGuard lock(delivery->mutex);
            handler = delivery->handler;
        }
        if (handler && *handler) (*handler)({TPIPCEventType::Message, std::move(message), nullptr});
    }, true);
}

void TPIPCConnection::setLatestWinsKey(LatestWinsKey key) {
    TPLockGuard lock(mutex_);
    latestWinsKey_ = std::move(key);
}

void TPIPCConnection::setInlineDelivery(bool enabled) {
    TPLockGuard lock(mutex_);
    // Ignored for a service's peer, whose messages are not batched. For a client it is a
    // permission: onIOEvents still requires a quiet loop, an idle queue and a batch made up of
    // blocks that may run inline.
    inlineDelivery_ = enabled && isClient_;
}

uint64_t TPIPCConnection::coalescedMessages() const {
    // This count is changed under latestMutex_, unlike dropped_, which belongs to mutex_.
    TPLockGuard lock(latestMutex_);
    return coalesced_;
}

uint64_t TPIPCConnection::droppedMessages() const {
    TPLockGuard lock(mutex_);
    return dropped_;
}
