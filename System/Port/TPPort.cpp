#include "System/Port/TPPort.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPortLog.h"

void TPPortFd::reset(int fd) {
    if (fd_ >= 0) (void)::close(fd_);  // never retried: the descriptor is gone either way
    fd_ = fd;
}

// --- Regions ---

namespace TPPortRegion {

namespace {
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
}

TPPortFd create(const void* data, size_t size) {
    TPPortFd fd(memfd_create("terrapos-port-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return {};
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd.get(), p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        done += static_cast<size_t>(n);
    }
    if (fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return {};
    return fd;
}

bool read(int fd, size_t limit, std::vector<uint8_t>& out) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE)) return false;
    if (static_cast<uint64_t>(st.st_size) > limit) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    out = std::move(bytes);
    return true;
}

}  // namespace TPPortRegion

// --- Datagram I/O ---

namespace TPPortSocket {

int sendDatagram(int socket, const uint8_t* bytes, size_t size, const int* fds, size_t fdCount, int timeoutMs) {
    if (fdCount > kTPPortMaxDescriptors) return EINVAL;
    iovec iov{const_cast<uint8_t*>(bytes), size};
    const bool bounded = timeoutMs >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded ? timeoutMs : 0);
    for (;;) {
        ssize_t n = TPUnixSocketSend(socket, &iov, 1, fds, fdCount, bounded ? MSG_DONTWAIT : 0);
        if (n >= 0) return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
        if (!bounded || (errno != EAGAIN && errno != EWOULDBLOCK)) return errno;
        // The receiver's queue is full: wait for room until the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{socket, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return errno;
    }
}

Receive receiveDatagram(int socket, size_t maxSize, std::vector<uint8_t>& bytes, std::vector<TPPortFd>& fds) {
    // Read into a buffer of this thread's, then copy what came: no buffer of
    // the largest size is made and zeroed per datagram.
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < maxSize) scratch.resize(maxSize);
    bytes.clear();
    fds.clear();
    iovec iov{scratch.data(), maxSize};
    int received[kTPPortMaxDescriptors];
    TPUnixSocketReceived got;
    const ssize_t n = TPUnixSocketReceive(socket, &iov, 1, 0, received, kTPPortMaxDescriptors, got);
    if (n < 0) {
        int saved = errno;
        bytes.clear();
        errno = saved;
        return Receive::Error;
    }
    // Take ownership of every descriptor that arrived before judging the
    // datagram, so that none leaks whatever happens next.
    for (size_t i = 0; i < got.fdCount; ++i) fds.emplace_back(received[i]);
    if (n == 0 && fds.empty() && !(got.messageFlags & (MSG_TRUNC | MSG_CTRUNC))) {
        bytes.clear();
        return Receive::EndOfFile;
    }
    bytes.assign(scratch.data(), scratch.data() + std::min(static_cast<size_t>(n), maxSize));
    if (got.messageFlags & MSG_TRUNC) {
        fds.clear();
        return Receive::Truncated;
    }
    if ((got.messageFlags & MSG_CTRUNC) || got.otherControl) {
        fds.clear();
        return Receive::BadControl;
    }
    return Receive::Message;
}

}  // namespace TPPortSocket

// --- Send rights ---

namespace {

// Connects a SOCK_SEQPACKET socket to `path`. A connect interrupted by a
// signal keeps going in the kernel, so it is finished by waiting for
// writability rather than by calling connect again.
TPPortFd connectTo(const std::string& path) {
    TPPortFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR && errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return {};
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        errno = error ? error : errno;
        return {};
    }
    return fd;
}

// One mapping from a failed send's errno to a transport result.
int sendResultOfErrno(int error) {
    switch (error) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED:
        case EBADF:
        case ENOTSOCK: return kTPPortSendInvalidDest;
        case EMSGSIZE: return kTPPortSendTooLarge;
        case ETIMEDOUT: return kTPPortSendTimedOut;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOBUFS: return kTPPortSendNoBuffer;
        default: return kTPPortSendInvalidData;
    }
}

}  // namespace

TPPortRef TPPort::lookUp(std::string_view name, bool privileged) {
    std::string path = TPIPCServicePath(name, privileged);
    if (path.empty()) {
        std::string problem = TPIPCRuntimeDirectoryProblem(privileged);
        TPPortLog(TPSystemLogType::Error, "port look-up: %s",
                  problem.empty() ? "invalid service name" : problem.c_str());
        return nullptr;
    }
    std::string why;
    if (!TPIPCCheckServiceSocket(path, privileged, &why)) {
        TPPortLog(TPSystemLogType::Debug, "port look-up of %s refused: %s", path.c_str(), why.c_str());
        return nullptr;
    }
    TPPortFd fd = connectTo(path);
    if (!fd.valid()) {
        TPPortLog(TPSystemLogType::Debug, "port look-up of %s: cannot connect: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    TPPortPeer server;
    if (!TPUnixSocketPeerCredentials(fd.get(), server)) {
        TPPortLog(TPSystemLogType::Error, "port look-up of %s: no peer credentials", path.c_str());
        return nullptr;
    }
    if (!TPIPCIsTrustedOwner(server.uid, privileged)) {
        TPPortLog(TPSystemLogType::Error, "port look-up of %s refused: server runs as untrusted uid %u", path.c_str(),
                  static_cast<unsigned>(server.uid));
        return nullptr;
    }
    return adopt(std::move(fd), server);
}

TPPortRef TPPort::adopt(TPPortFd fd, TPPortPeer server) {
    if (!fd.valid()) return nullptr;
    return std::make_shared<TPPort>(Token{}, std::move(fd), server);
}

TPPort::TPPort(Token, TPPortFd fd, TPPortPeer server) : fd_(std::move(fd)), server_(server), owner_(::getpid()) {}

TPPort::~TPPort() = default;

// One caller waiting for its reply.
struct TPPort::Waiter {
    std::condition_variable changed;  // its reply came, or the reader's turn is free
    size_t maxSize = 0;
    bool done = false;
    int result = kTPPortSuccess;
    TPPortMessage reply;
};

namespace {

TPPortMessage sendOnceNotification() {
    TPPortHeader notification{TPPortBits(kTPPortTypeMoveSendOnce, 0), sizeof(TPPortHeader), 0, 0, 0,
                              kTPPortNotifySendOnce};
    TPPortMessage m;
    m.bytes.resize(sizeof notification);
    std::memcpy(m.bytes.data(), &notification, sizeof notification);
    return m;
}

}  // namespace

bool TPPort::isDeadNameQuick() {
    if (dead_.load(std::memory_order_relaxed)) return true;
    if (::getpid() == owner_) return false;
    dead_.store(true);
    return true;
}

bool TPPort::isDeadName() {
    if (isDeadNameQuick()) return true;
    // Replies arrive on the connection, so only a hang-up or an error (not
    // readable data) means the server has gone.
    pollfd p{fd_.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) dead_.store(true);
    return dead_.load(std::memory_order_relaxed);
}

int TPPort::transmit(TPPortMessage& message, uint32_t replyNumber) {
    if (message.bytes.size() < sizeof(TPPortHeader)) return kTPPortSendInvalidHeader;
    if (message.bytes.size() > kTPPortMaxMessageSize) return kTPPortSendTooLarge;
    if (message.regions.size() > kTPPortMaxDescriptors) return kTPPortSendInvalidData;
    if (isDeadNameQuick()) return kTPPortSendInvalidDest;
    auto* header = reinterpret_cast<TPPortHeader*>(message.bytes.data());
    header->remotePort = name();
    header->localPort = replyNumber;
    int fds[kTPPortMaxDescriptors];
    size_t count = 0;
    for (const auto& region : message.regions) fds[count++] = region.get();
    int error = TPPortSocket::sendDatagram(fd_.get(), message.bytes.data(), message.bytes.size(), fds, count,
                                           sendTimeoutMs_.load());
    if (error == 0) return kTPPortSuccess;
    int result = sendResultOfErrno(error);
    if (result == kTPPortSendInvalidDest) dead_.store(true);
    return result;
}

int TPPort::send(TPPortMessage message) { return transmit(message, 0); }

void TPPort::failWaitersLocked(int result) {
    for (auto& [number, waiter] : waiters_) {
        if (waiter->done) continue;
        waiter->done = true;
        waiter->result = result;
        if (result == kTPPortSuccess) waiter->reply = sendOnceNotification();
        waiter->changed.notify_one();
    }
}

void TPPort::handOverReadingLocked() {
    if (reading_) return;
    for (auto& [number, waiter] : waiters_) {
        if (waiter->done) continue;
        waiter->changed.notify_one();
        return;
    }
}

void TPPort::readOne(std::unique_lock<std::mutex>& lock, int timeoutMs) {
    reading_ = true;
    lock.unlock();
    // A blocking receive bounded by the socket's own time-out, which is set
    // again only when it would wait noticeably longer than this caller may
    // (or much shorter): one system call per reply, not a poll and a receive.
    // Only the reader touches it.
    constexpr int kSlackMs = 20;
    if (timeoutMs >= 0 ? (socketTimeoutMs_ < 0 || socketTimeoutMs_ > timeoutMs + kSlackMs ||
                          socketTimeoutMs_ < timeoutMs / 2)
                       : socketTimeoutMs_ >= 0) {
        timeval tv{};
        if (timeoutMs >= 0) {
            tv.tv_sec = timeoutMs / 1000;
            tv.tv_usec = std::max(1, timeoutMs % 1000 * 1000);
        }
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) socketTimeoutMs_ = timeoutMs;
    }
    std::vector<uint8_t> bytes;
    std::vector<TPPortFd> fds;
    TPPortSocket::Receive received = TPPortSocket::receiveDatagram(fd_.get(), kTPPortMaxMessageSize, bytes, fds);
    const int error = errno;
    lock.lock();
    reading_ = false;
    switch (received) {
        case TPPortSocket::Receive::Message:
        case TPPortSocket::Receive::Truncated:
        case TPPortSocket::Receive::BadControl: break;
        case TPPortSocket::Receive::EndOfFile:
            // The server closed the connection: every request still open was
            // dropped unanswered.
            dead_.store(true);
            failWaitersLocked(kTPPortSuccess);
            return;
        case TPPortSocket::Receive::Error:
            // Nothing yet: the caller looks at its deadline.
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return;
            dead_.store(true);
            failWaitersLocked(kTPPortRcvPortDied);
            return;
    }
    if (bytes.size() < sizeof(TPPortHeader)) return;  // whose it was cannot be told: dropped
    TPPortHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    auto it = waiters_.find(header.remotePort);
    if (it == waiters_.end() || it->second->done) return;  // its caller stopped waiting: dropped
    Waiter& waiter = *it->second;
    waiter.done = true;
    if (received == TPPortSocket::Receive::Truncated || bytes.size() > waiter.maxSize) {
        waiter.result = kTPPortRcvTooLarge;
    } else if (received == TPPortSocket::Receive::BadControl) {
        waiter.result = kTPPortRcvInvalidData;
    } else {
        waiter.reply.bytes = std::move(bytes);
        // A reply's descriptors are all regions (the layer above checks how many).
        waiter.reply.regions = std::move(fds);
    }
    waiter.changed.notify_one();
}

int TPPort::sendReceive(TPPortMessage request, TPPortMessage& reply, size_t maxReplySize) {
    reply = TPPortMessage{};
    if (request.bytes.size() < sizeof(TPPortHeader)) return kTPPortSendInvalidHeader;
    if (isDeadNameQuick()) return kTPPortSendInvalidDest;
    Waiter waiter;
    waiter.maxSize = std::min(maxReplySize, kTPPortMaxMessageSize);
    uint32_t number;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbers are never 0 and never those of requests still open.
        do {
            number = ++lastNumber_;
        } while (number == 0 || waiters_.count(number));
        waiters_.emplace(number, &waiter);
    }
    // The header says a reply is wanted, whatever the caller filled in.
    auto* header = reinterpret_cast<TPPortHeader*>(request.bytes.data());
    header->bits = (header->bits & ~(0xffu << 8)) | (kTPPortTypeMakeSendOnce << 8);
    int result = transmit(request, number);

    std::unique_lock<std::mutex> lock(mutex_);
    if (result == kTPPortSuccess) {
        // A server that took the request but never answers must not hold the
        // caller for ever.
        const int timeoutMs = replyTimeoutMs_.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            if (waiter.done) {
                result = waiter.result;
                break;
            }
            int leftMs = -1;
            if (timeoutMs >= 0) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    result = kTPPortRcvTimedOut;
                    break;
                }
                leftMs = static_cast<int>(left.count());
            }
            if (!reading_) {
                readOne(lock, leftMs);
            } else if (leftMs < 0) {
                waiter.changed.wait(lock);
            } else {
                waiter.changed.wait_until(lock, deadline);
            }
        }
    }
    waiters_.erase(number);
    // This caller may have been the reader, or been woken to become it.
    handOverReadingLocked();
    if (result == kTPPortSuccess) reply = std::move(waiter.reply);
    return result;
}
