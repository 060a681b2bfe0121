#include "System/Port/TPPortServer.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <map>

#include "System/Base/TPThreadAnnotations.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCLimits.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPortLog.h"

namespace {

// Replies whose caller has no room for them right now. They never wait on
// the handler's queue: one thread writes each as room appears, and drops it
// after kReplyTimeout (the caller's own reply time-out ends its wait). Bounded per uid and overall, so a caller that never
// reads its replies costs only itself.
class DeferredReplies {
public:
    static constexpr size_t kMaxPerUid = 16;
    static constexpr size_t kMax = 256;
    static constexpr auto kReplyTimeout = std::chrono::seconds(5);

    static DeferredReplies& shared() {
        static auto* replies = new DeferredReplies();
        return *replies;
    }

    // False (and nothing kept) past a bound.
    bool add(std::shared_ptr<const TPPortFd> to, std::vector<uint8_t> bytes, std::vector<TPPortFd> regions,
             uid_t uid) {
        TPPeerLimit hit;
        {
            TPLockGuard lock(mutex_);
            if (items_.size() >= kMax) {
                hit = TPPeerLimit::Replies;
            } else if (perUid_[uid] >= kMaxPerUid) {
                hit = TPPeerLimit::RepliesPerUid;
            } else {
                ++perUid_[uid];
                items_.push_back({std::move(to), std::move(bytes), std::move(regions), uid,
                                  std::chrono::steady_clock::now() + kReplyTimeout});
                if (!running_) {
                    // The writer lives while replies wait, and leaves no descriptor behind.
                    wake_ = TPPortFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
                    running_ = true;
                    std::thread([this] { run(); }).detach();
                } else {
                    uint64_t one = 1;
                    (void)::write(wake_.get(), &one, sizeof one);
                }
                return true;
            }
        }
        TPPeerAccount::shared().noteHit(hit, uid);
        return false;
    }

private:
    struct Item {
        std::shared_ptr<const TPPortFd> to;  // the caller's connection
        std::vector<uint8_t> bytes;
        std::vector<TPPortFd> regions;
        uid_t uid;
        std::chrono::steady_clock::time_point deadline;
    };

    DeferredReplies() = default;

    static int write(Item& item) {
        int fds[kTPPortMaxDescriptors];
        for (size_t i = 0; i < item.regions.size(); ++i) fds[i] = item.regions[i].get();
        return TPPortSocket::sendDatagram(item.to->get(), item.bytes.data(), item.bytes.size(), fds,
                                          item.regions.size(), 0);
    }

    void run() {
        std::vector<pollfd> polls;
        int wakeFd = -1;
        for (;;) {
            std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now() + std::chrono::hours(1);
            {
                TPLockGuard lock(mutex_);
                if (items_.empty()) {
                    wake_.reset();
                    running_ = false;
                    return;
                }
                wakeFd = wake_.get();  // only this thread replaces it, and only under the lock
                polls.assign(1, pollfd{wakeFd, POLLIN, 0});
                for (const auto& item : items_) {
                    polls.push_back({item.to->get(), POLLOUT, 0});
                    next = std::min(next, item.deadline);
                }
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            (void)::poll(polls.data(), polls.size(), static_cast<int>(std::max<int64_t>(0, wait.count()) + 1));
            uint64_t drained;
            while (::read(wakeFd, &drained, sizeof drained) > 0) {
            }
            std::vector<Item> done;  // closed outside the lock
            {
                TPLockGuard lock(mutex_);
                const auto now = std::chrono::steady_clock::now();
                for (size_t i = 0; i < items_.size();) {
                    Item& item = items_[i];
                    int error = write(item);
                    if (error == ETIMEDOUT && now < item.deadline) {
                        ++i;
                        continue;
                    }
                    if (error == ETIMEDOUT) TPPeerAccount::shared().noteHit(TPPeerLimit::ReplyTimeout, item.uid);
                    if (--perUid_[item.uid] == 0) perUid_.erase(item.uid);
                    done.push_back(std::move(item));
                    items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
                }
            }
        }
    }

    TPStdMutex mutex_;
    std::vector<Item> items_ TP_GUARDED_BY(mutex_);
    std::map<uid_t, size_t> perUid_ TP_GUARDED_BY(mutex_);
    bool running_ TP_GUARDED_BY(mutex_) = false;  // the writer thread runs
    TPPortFd wake_ TP_GUARDED_BY(mutex_);  // the running writer's wake-up
};

}  // namespace

TPPortReceived& TPPortReceived::operator=(TPPortReceived&& other) noexcept {
    if (this != &other) {
        finish();
        message = std::move(other.message);
        peer = other.peer;
        replyTo_ = std::move(other.replyTo_);
        replyNumber_ = other.replyNumber_;
    }
    return *this;
}

int TPPortReceived::reply(TPPortMessage reply) {
    if (!replyTo_) return kTPPortSendInvalidDest;
    std::shared_ptr<const TPPortFd> to = std::move(replyTo_);
    if (reply.bytes.size() < sizeof(TPPortHeader)) return kTPPortSendInvalidHeader;
    if (reply.bytes.size() > kTPPortMaxMessageSize) return kTPPortSendTooLarge;
    if (reply.regions.size() > kTPPortMaxDescriptors) return kTPPortSendInvalidData;
    auto* header = reinterpret_cast<TPPortHeader*>(reply.bytes.data());
    header->remotePort = replyNumber_;
    header->localPort = 0;
    int fds[kTPPortMaxDescriptors];
    for (size_t i = 0; i < reply.regions.size(); ++i) fds[i] = reply.regions[i].get();
    // Never blocks: a caller whose connection is full gets its reply later
    // from the deferred writer, and the handler goes on with other callers.
    int error = TPPortSocket::sendDatagram(to->get(), reply.bytes.data(), reply.bytes.size(), fds,
                                           reply.regions.size(), 0);
    if (error == 0) return kTPPortSuccess;
    if (error == ETIMEDOUT) {
        if (DeferredReplies::shared().add(std::move(to), std::move(reply.bytes), std::move(reply.regions), peer.uid))
            return kTPPortSuccess;
        return kTPPortSendTimedOut;
    }
    return error == EMSGSIZE ? kTPPortSendTooLarge : kTPPortSendInvalidDest;
}

void TPPortReceived::finish() noexcept {
    if (!replyTo_) return;
    try {
        TPPortMessage notification;
        notification.bytes.resize(sizeof(TPPortHeader));
        TPPortHeader h{TPPortBits(kTPPortTypeMoveSendOnce, 0), sizeof(TPPortHeader), 0, 0, 0, kTPPortNotifySendOnce};
        std::memcpy(notification.bytes.data(), &h, sizeof h);
        (void)reply(std::move(notification));
    } catch (...) {
        // Out of memory: the caller's reply time-out ends its wait.
        replyTo_.reset();
    }
}

// What the reader thread and the queued handler blocks share; it outlives
// the server while blocks are queued.
struct TPPortServer::Shared {
    TPPortServer::Handler handler;  // constant after create()
    TPPortServer::InlineFilter runsInline;  // constant after create()
    std::shared_ptr<TPDispatchQueue> queue;  // constant after create()
    std::atomic<bool> stopped{false};
    TPStdMutex mutex;
    std::condition_variable changed;
    size_t inFlight TP_GUARDED_BY(mutex) = 0;
    std::map<uid_t, size_t> inFlightByUid TP_GUARDED_BY(mutex);
};

namespace {

// An accepted client; its place in TPPeerAccount is released with it.
// Requests still waiting for an answer share its descriptor.
struct Connection {
    std::shared_ptr<const TPPortFd> fd;
    TPPortPeer peer;
    // Its requests queued for the handler and not finished yet.
    std::shared_ptr<std::atomic<size_t>> queued = std::make_shared<std::atomic<size_t>>(0);
    Connection(TPPortFd f, TPPortPeer p) : fd(std::make_shared<const TPPortFd>(std::move(f))), peer(p) {}
    Connection(Connection&& other) noexcept
        : fd(std::move(other.fd)), peer(other.peer), queued(std::move(other.queued)) {}
    Connection& operator=(Connection&& other) noexcept {
        release();
        fd = std::move(other.fd);
        peer = other.peer;
        queued = std::move(other.queued);
        return *this;
    }
    ~Connection() { release(); }
    void release() {
        if (!fd) return;
        // The caller sees the hang-up now, even while a handler that is
        // still finishing holds the descriptor for a moment.
        (void)::shutdown(fd->get(), SHUT_RDWR);
        TPPeerAccount::shared().releaseConnection(peer.uid);
        fd.reset();
    }
};

// Removes a socket left behind by a server that is gone; false (errno
// EADDRINUSE) when a server still answers there.
bool clearStaleSocket(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    TPPortFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        errno = EADDRINUSE;
        return false;
    }
    if (errno != ECONNREFUSED && errno != ENOENT) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

std::unique_ptr<TPPortServer> TPPortServer::create(std::string_view name, bool privileged,
                                                   std::shared_ptr<TPDispatchQueue> queue, Handler handler,
                                                   InlineFilter runsInline) {
    std::string dir = TPIPCRuntimeDirectory(privileged);
    if (dir.empty()) {
        TPPortLog(TPSystemLogType::Error, "port server %.*s: %s", static_cast<int>(name.size()), name.data(),
                  TPIPCRuntimeDirectoryProblem(privileged).c_str());
        errno = ENOENT;
        return nullptr;
    }
    std::string path = TPIPCServicePath(name, privileged);
    if (path.empty() || !handler) {
        errno = EINVAL;
        return nullptr;
    }
    std::string why;
    if (!TPIPCEnsureRuntimeDirectory(dir, privileged ? 0755 : 0700, privileged, &why)) {
        int saved = errno;
        TPPortLog(TPSystemLogType::Error, "port server %s: %s: %s", path.c_str(), why.c_str(), strerror(saved));
        errno = saved;
        return nullptr;
    }
    // Clients refuse such a directory, and anyone could swap the socket for a
    // symlink before the chmod below.
    if (!TPIPCIsSafeServiceDirectory(dir)) {
        int saved = errno;
        if (saved == EPERM)
            TPPortLog(TPSystemLogType::Error, "port server %s: %s is world-writable without the sticky bit",
                      path.c_str(), dir.c_str());
        errno = saved;
        return nullptr;
    }
    if (!clearStaleSocket(path)) return nullptr;

    std::unique_ptr<TPPortServer> server(new TPPortServer());
    server->listener_ = TPPortFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!server->listener_.valid()) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(server->listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || chmod(path.c_str(), privileged ? 0666 : 0600) != 0 ||
        ::listen(server->listener_.get(), 128) != 0) {
        int saved = errno;
        ::unlink(path.c_str());
        errno = saved;
        return nullptr;
    }
    server->path_ = std::move(path);
    server->inode_ = st.st_ino;
    server->wake_ = TPPortFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!server->wake_.valid()) {
        int saved = errno;
        ::unlink(server->path_.c_str());
        errno = saved;
        return nullptr;
    }
    server->shared_ = std::make_shared<Shared>();
    server->shared_->handler = std::move(handler);
    server->shared_->queue = std::move(queue);
    server->shared_->runsInline = std::move(runsInline);
    server->thread_ = std::thread([s = server.get()] { s->run(); });
    return server;
}

TPPortServer::~TPPortServer() { stop(); }

void TPPortServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    // A server whose create() failed half-way has no thread and no name.
    if (!shared_) return;
    {
        TPLockGuard lock(shared_->mutex);
        shared_->stopped.store(true);
    }
    shared_->changed.notify_all();
    uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    // Remove the name only while it is still ours (a successor may have
    // replaced the socket already).
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    listener_.reset();
}

void TPPortServer::run() {
    std::vector<Connection> connections;
    std::vector<pollfd> polls;
    std::shared_ptr<Shared> shared = shared_;
    // While accepting fails for want of descriptors or memory the pending
    // client stays in the backlog; the listener is left out of the poll for
    // a moment rather than spun on while it stays readable.
    constexpr auto kAcceptPause = std::chrono::milliseconds(100);
    std::chrono::steady_clock::time_point acceptPausedUntil{};
    for (;;) {
        // Back-pressure: wait while the handler has too much to do.
        {
            TPUniqueLock lock(shared->mutex);
            while (!shared->stopped.load() && shared->inFlight >= kMaxInFlight) lock.wait(shared->changed);
            if (shared->stopped.load()) return;
        }
        polls.clear();
        polls.push_back({wake_.get(), POLLIN, 0});
        int timeout = -1;
        bool acceptPaused = false;
        if (acceptPausedUntil != std::chrono::steady_clock::time_point{}) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptPausedUntil -
                                                                              std::chrono::steady_clock::now());
            if (left.count() > 0) {
                acceptPaused = true;
                timeout = static_cast<int>(left.count()) + 1;
            } else {
                acceptPausedUntil = {};
            }
        }
        polls.push_back({acceptPaused ? -1 : listener_.get(), POLLIN, 0});
        {
            // A uid with its share of requests waiting is not read until the
            // handler catches up: it slows only itself.
            TPLockGuard lock(shared->mutex);
            bool skipped = false;
            for (const auto& c : connections) {
                auto it = shared->inFlightByUid.find(c.peer.uid);
                bool full = it != shared->inFlightByUid.end() && it->second >= kMaxInFlightPerUid;
                skipped |= full;
                polls.push_back({full ? -1 : c.fd->get(), POLLIN, 0});
            }
            // Look again soon: the handler finishing frees those callers.
            if (skipped && (timeout < 0 || timeout > 5)) timeout = 5;
        }
        int r = ::poll(polls.data(), polls.size(), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            TPPortLog(TPSystemLogType::Error, "port server %s: poll failed: %s", path_.c_str(), strerror(errno));
            return;
        }
        if (polls[0].revents) return;
        if (polls[1].revents & POLLIN) {
            TPPortFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd.valid() && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
                TPPortLog(TPSystemLogType::Error, "port server %s: cannot accept a client: %s", path_.c_str(),
                          strerror(errno));
                acceptPausedUntil = std::chrono::steady_clock::now() + kAcceptPause;
            }
            if (fd.valid()) {
                TPPortPeer peer;
                // Admitted per uid: one user cannot lock the others out.
                if (TPUnixSocketPeerCredentials(fd.get(), peer) && TPPeerAccount::shared().admitConnection(peer.uid))
                    connections.emplace_back(std::move(fd), peer);
            }
        }
        // Walk the connections polled this round (new ones are polled next round).
        std::vector<size_t> closed;
        for (size_t i = 2; i < polls.size(); ++i) {
            if (!polls[i].revents) continue;
            Connection& c = connections[i - 2];
            std::vector<uint8_t> bytes;
            std::vector<TPPortFd> fds;
            auto result = TPPortSocket::receiveDatagram(c.fd->get(), kTPPortMaxMessageSize, bytes, fds);
            if (result == TPPortSocket::Receive::EndOfFile || result == TPPortSocket::Receive::Error) {
                closed.push_back(i - 2);
                continue;
            }
            if (result != TPPortSocket::Receive::Message) {
                TPPortLog(TPSystemLogType::Error, "port server %s: dropped a message with %s", path_.c_str(),
                          result == TPPortSocket::Receive::Truncated ? "an oversized body" : "bad control data");
                continue;
            }
            // Descriptors waiting in queued requests count against the peer.
            const size_t held = fds.size();
            if (!TPPeerAccount::shared().holdDescriptors(c.peer.uid, held)) {
                TPPortLog(TPSystemLogType::Error, "port server %s: dropped a message: too many descriptors in flight",
                          path_.c_str());
                continue;
            }
            auto received = std::make_shared<TPPortReceived>();
            received->message.bytes = std::move(bytes);
            received->message.regions = std::move(fds);
            received->peer = c.peer;
            const TPPortHeader* header = received->message.header();
            if (!header) {
                TPPortLog(TPSystemLogType::Error, "port server %s: dropped a malformed message", path_.c_str());
                received->message = TPPortMessage{};
                TPPeerAccount::shared().releaseDescriptors(c.peer.uid, held);
                continue;
            }
            if (TPPortBitsLocal(header->bits) != 0) {
                received->replyTo_ = c.fd;
                received->replyNumber_ = header->localPort;
            }
            {
                TPLockGuard lock(shared->mutex);
                ++shared->inFlight;
                ++shared->inFlightByUid[c.peer.uid];
            }
            auto work = [shared, received, held] {
                if (!shared->stopped.load()) shared->handler(*received);
                received->finish();
                const uid_t uid = received->peer.uid;
                received->message = TPPortMessage{};  // its descriptors close before they are released
                TPPeerAccount::shared().releaseDescriptors(uid, held);
                {
                    TPLockGuard lock(shared->mutex);
                    --shared->inFlight;
                    auto it = shared->inFlightByUid.find(uid);
                    if (it != shared->inFlightByUid.end() && --it->second == 0) shared->inFlightByUid.erase(it);
                }
                shared->changed.notify_all();
            };
            // Inline only behind nothing of the same connection, so that its
            // requests are still handled in the order they came.
            if (shared->queue && !(shared->runsInline && c.queued->load() == 0 &&
                                   shared->runsInline(received->message))) {
                c.queued->fetch_add(1);
                shared->queue->async([work = std::move(work), queued = c.queued] {
                    work();
                    queued->fetch_sub(1);
                });
            } else {
                work();
            }
        }
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) connections.erase(connections.begin() + *it);
    }
}
