/*
 * Offers a named service on a Unix socket and turns each admitted client into a peer connection.
 * create() prepares the directory, clears a stale socket file, binds, sets the mode and only then
 * listens, and registers the socket with the shared I/O loop. The loop calls onReadable(), which
 * accepts, checks the uid's share in the peer account and hands the connection to the handler on
 * the queue. The mutex guards the descriptor and pause state between the loop, the queue's timer
 * and cancel(); once fd_ is below zero, each of these paths leaves the socket alone.
 */
#include "System/IPC/TPIPCListener.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCLimits.h"
#include "System/IPC/TPIPCLog.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/IPC/TPIPCSocket.h"

namespace {

constexpr double kAcceptPauseSeconds = 0.1;

TPErrorRef listenError(const std::string& name, const std::string& why) {
    auto info = TPDictionary::create();
    info->set("TPIPCServiceName", TPString::createTrusted(name));
    info->set("TPIPCErrorDescription", TPString::createTrusted(why));
    return TPError::create(kTPIPCErrorDomain, kTPIPCErrorInvalidated, info);
}

// Copies the terminating NUL too, so the path must be shorter than sun_path. TPIPCServicePath()
// returns an empty string for longer ones, and create() stops on that before it gets here.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Whether a socket at `path` has a live listener behind it.
bool isLive(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;  // cannot tell: assume it is, and refuse to replace it
    sockaddr_un addr = addressOf(path);
    // A non-blocking connect to a Unix socket gives EAGAIN when the listener's backlog is full, so
    // somebody is listening; a file left by a dead process gives ECONNREFUSED.
    bool live = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    close(fd);
    return live;
}

}  // namespace

std::shared_ptr<TPIPCListener> TPIPCListener::create(std::string name, bool privileged,
                                                     std::shared_ptr<TPDispatchQueue> queue,
                                                     ConnectionHandler onConnection, TPErrorRef* error,
                                                     const TPIPCPeerPolicy& policy) {
    auto fail = [&](const std::string& why) -> std::shared_ptr<TPIPCListener> {
        TPIPCLog(TPSystemLogType::Error, "IPC: cannot offer service %s: %s", name.c_str(), why.c_str());
        if (error) *error = listenError(name, why);
        return nullptr;
    };
    if (!queue || !onConnection) return fail("no queue or connection handler");
    std::string dir = TPIPCRuntimeDirectory(privileged);
    if (dir.empty()) return fail(TPIPCRuntimeDirectoryProblem(privileged));
    std::string path = TPIPCServicePath(name, privileged);
    if (path.empty()) return fail("not a valid service name");
    std::string why;
    if (!TPIPCEnsureRuntimeDirectory(dir, privileged ? 0755 : 0700, privileged, &why))
        return fail(why + ": " + std::strerror(errno));
    // Clients refuse such a directory, and anyone could swap the socket for a
    // symlink before the chmod below.
    if (!TPIPCIsSafeServiceDirectory(dir))
        return fail(errno == EPERM ? dir + " is world-writable without the sticky bit"
                                   : "cannot examine " + dir + ": " + std::strerror(errno));

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
        if (isLive(path)) return fail("the service is already offered");
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail("cannot remove the stale socket: " + std::string(std::strerror(errno)));
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_un addr = addressOf(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        return fail(std::string("bind: ") + std::strerror(e));
    }
    // bind() made the file with a mode cut by the umask, so the wanted mode is set here, before
    // listen(): until then connects are refused. The final lstat records which file is ours for
    // cancel().
    if (chmod(path.c_str(), privileged ? 0666 : 0600) != 0 || listen(fd, SOMAXCONN) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        int e = errno;
        close(fd);
        unlink(path.c_str());
        return fail(std::string("listen: ") + std::strerror(e));
    }

    auto listener = std::make_shared<TPIPCListener>(Token{}, std::move(name), path, std::move(queue),
                                                    std::move(onConnection), policy);
    std::weak_ptr<TPIPCListener> weak = listener;
    // Held while the socket is registered: if a client is already waiting, onReadable() blocks on
    // this mutex until fd_ and registration_ are set. On the failure path below, the lock,
    // declared after `listener`, is released before the destructor's cancel() takes it.
    TPLockGuard lock(listener->mutex_);
    listener->fd_ = fd;
    listener->dev_ = st.st_dev;
    listener->ino_ = st.st_ino;
    listener->registration_ = TPIPCIOLoop::shared().add(fd, EPOLLIN, [weak](uint32_t) {
        if (auto self = weak.lock()) self->onReadable();
    });
    if (listener->registration_ == 0) {
        close(fd);
        unlink(path.c_str());
        listener->fd_ = -1;
        return fail("cannot watch the listening socket");
    }
    return listener;
}

TPIPCListener::TPIPCListener(Token, std::string name, std::string path, std::shared_ptr<TPDispatchQueue> queue,
                             ConnectionHandler onConnection, const TPIPCPeerPolicy& policy)
    : name_(std::move(name)),
      path_(std::move(path)),
      queue_(std::move(queue)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      onConnection_(std::make_shared<ConnectionHandler>(std::move(onConnection))),
      policy_(policy) {}

TPIPCListener::~TPIPCListener() { cancel(); }

// Setting the flag first, outside the mutex, stops handler blocks that are queued but not yet
// started. A second call, such as the destructor's, finds fd_ at -1 and returns.
void TPIPCListener::cancel() {
    cancelled_->store(true, std::memory_order_release);
    TPLockGuard lock(mutex_);
    if (fd_ < 0) return;
    // Unregistered before the close, since the number could be given to another file as soon as it
    // is closed.
    TPIPCIOLoop::shared().remove(registration_, fd_);
    registration_ = 0;
    // Remove the file only if it is still ours (a successor may have replaced it).
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
}

void TPIPCListener::onReadable() {
    TPLockGuard lock(mutex_);
    if (fd_ < 0 || paused_) return;
    // A bounded batch per wake-up, so that a rush of clients cannot keep the loop's thread here;
    // failed tries count too.
    for (int i = 0; i < 64; ++i) {
        int peer = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The pending client stays in the backlog; stop watching for a
                // moment rather than spin on a socket that stays readable.
                TPIPCLog(TPSystemLogType::Error, "IPC: cannot accept a client of %s: %s", name_.c_str(),
                         std::strerror(errno));
                paused_ = true;
                // With an empty event mask the socket stays registered but reports no new clients.
                TPIPCIOLoop::shared().modify(registration_, fd_, 0);
                // A timer acts only if its number is still the current pause.
                uint64_t generation = ++pauseGeneration_;
                std::weak_ptr<TPIPCListener> weak = weak_from_this();
                queue_->after(kAcceptPauseSeconds, [weak, generation] {
                    if (auto self = weak.lock()) self->resumeAccepting(generation);
                });
            }
            // Any other error, normally EAGAIN for an empty backlog, ends the batch without a
            // pause.
            return;
        }
        TPIPCPeerCredentials creds;
        if (!TPUnixSocketPeerCredentials(peer, creds)) {
            close(peer);
            continue;
        }
        // One user cannot take the places every other user needs.
        if (!TPPeerAccount::shared().admitConnection(creds.uid)) {
            close(peer);
            continue;
        }
        auto connection = TPIPCConnection::createPeer(peer, creds, name_, queue_, policy_, true);
        auto cancelled = cancelled_;
        auto handler = onConnection_;
        // The block holds the flag and the handler, not the listener, so it can run after the
        // listener is gone. The flag is read when the block runs, not when it is queued.
        queue_->async([cancelled, handler, connection] {
            if (!cancelled->load(std::memory_order_acquire)) (*handler)(connection);
        });
    }
}

void TPIPCListener::resumeAccepting(uint64_t generation) {
    TPLockGuard lock(mutex_);
    if (fd_ < 0 || !paused_ || generation != pauseGeneration_) return;
    paused_ = false;
    TPIPCIOLoop::shared().modify(registration_, fd_, EPOLLIN);
}
