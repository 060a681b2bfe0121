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

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPortLog.h"

int TPPortReceived::reply(TPPortMessage reply) {
    if (!message.replyRight.valid()) return kTPPortSendInvalidDest;
    TPPortFd right = std::move(message.replyRight);
    if (reply.bytes.size() < sizeof(TPPortHeader)) return kTPPortSendInvalidHeader;
    if (reply.bytes.size() > kTPPortMaxMessageSize) return kTPPortSendTooLarge;
    if (reply.regions.size() > kTPPortMaxDescriptors) return kTPPortSendInvalidData;
    auto* header = reinterpret_cast<TPPortHeader*>(reply.bytes.data());
    const TPPortHeader* request = message.header();
    header->remotePort = request ? request->localPort : 0;
    header->localPort = 0;
    int fds[kTPPortMaxDescriptors];
    for (size_t i = 0; i < reply.regions.size(); ++i) fds[i] = reply.regions[i].get();
    int error =
        TPPortSocket::sendDatagram(right.get(), reply.bytes.data(), reply.bytes.size(), fds, reply.regions.size());
    if (error == 0) return kTPPortSuccess;
    return error == EMSGSIZE ? kTPPortSendTooLarge : kTPPortSendInvalidDest;
}

// What the reader thread and the queued handler blocks share; it outlives
// the server while blocks are queued.
struct TPPortServer::Shared {
    TPPortServer::Handler handler;  // constant after create()
    std::shared_ptr<TPDispatchQueue> queue;  // constant after create()
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable changed;
    size_t inFlight = 0;  // guarded by mutex
};

namespace {

struct Connection {
    TPPortFd fd;
    TPPortPeer peer;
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
                                                   std::shared_ptr<TPDispatchQueue> queue, Handler handler) {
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
    if (!TPIPCEnsureRuntimeDirectory(dir, privileged ? 0755 : 0700, privileged, why)) {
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
        std::lock_guard<std::mutex> lock(shared_->mutex);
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
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->stopped.load() || shared->inFlight < kMaxInFlight; });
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
        for (const auto& c : connections) polls.push_back({c.fd.get(), POLLIN, 0});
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
                ucred cred{};
                socklen_t len = sizeof cred;
                if (connections.size() >= kMaxConnections) {
                    TPPortLog(TPSystemLogType::Error, "port server %s: too many connections", path_.c_str());
                } else if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
                    connections.push_back({std::move(fd), TPPortPeer{cred.pid, cred.uid, cred.gid}});
                }
            }
        }
        // Walk the connections polled this round (new ones are polled next round).
        std::vector<size_t> closed;
        for (size_t i = 2; i < polls.size(); ++i) {
            if (!polls[i].revents) continue;
            Connection& c = connections[i - 2];
            std::vector<uint8_t> bytes;
            std::vector<TPPortFd> fds;
            auto result = TPPortSocket::receiveDatagram(c.fd.get(), kTPPortMaxMessageSize, bytes, fds);
            if (result == TPPortSocket::Receive::EndOfFile || result == TPPortSocket::Receive::Error) {
                closed.push_back(i - 2);
                continue;
            }
            if (result != TPPortSocket::Receive::Message) {
                TPPortLog(TPSystemLogType::Error, "port server %s: dropped a message with %s", path_.c_str(),
                          result == TPPortSocket::Receive::Truncated ? "an oversized body" : "bad control data");
                continue;
            }
            auto received = std::make_shared<TPPortReceived>();
            received->message.bytes = std::move(bytes);
            received->peer = c.peer;
            if (!received->message.header() ||
                !TPPortSocket::assignDescriptors(received->message, std::move(fds))) {
                TPPortLog(TPSystemLogType::Error, "port server %s: dropped a malformed message", path_.c_str());
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                ++shared->inFlight;
            }
            auto work = [shared, received] {
                if (!shared->stopped.load()) shared->handler(*received);
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    --shared->inFlight;
                }
                shared->changed.notify_all();
            };
            if (shared->queue)
                shared->queue->async(std::move(work));
            else
                work();
        }
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) connections.erase(connections.begin() + *it);
    }
}
