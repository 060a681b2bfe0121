#include "System/Port/TPPort.h"

#include <cerrno>
#include <chrono>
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
    bytes.assign(maxSize, 0);
    fds.clear();
    iovec iov{bytes.data(), bytes.size()};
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
    if (got.messageFlags & MSG_TRUNC) {
        fds.clear();
        bytes.clear();
        return Receive::Truncated;
    }
    if ((got.messageFlags & MSG_CTRUNC) || got.otherControl) {
        fds.clear();
        bytes.clear();
        return Receive::BadControl;
    }
    bytes.resize(static_cast<size_t>(n));
    return Receive::Message;
}

bool assignDescriptors(TPPortMessage& message, std::vector<TPPortFd> fds) {
    const TPPortHeader* header = message.header();
    size_t next = 0;
    if (header && TPPortBitsLocal(header->bits) != 0) {
        if (fds.empty()) return false;
        message.replyRight = std::move(fds[0]);
        next = 1;
    }
    for (; next < fds.size(); ++next) message.regions.push_back(std::move(fds[next]));
    return true;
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

TPPort::~TPPort() = default;

bool TPPort::isDeadName() {
    if (dead_.load(std::memory_order_relaxed)) return true;
    // The server never writes on the service connection, so anything but
    // silence (a hang-up, an error, end of file) means it has gone.
    pollfd p{fd_.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN))) dead_.store(true);
    return dead_.load(std::memory_order_relaxed);
}

int TPPort::transmit(TPPortMessage& message, int replyFd) {
    if (message.bytes.size() < sizeof(TPPortHeader)) return kTPPortSendInvalidHeader;
    if (message.bytes.size() > kTPPortMaxMessageSize) return kTPPortSendTooLarge;
    if (message.regions.size() + (replyFd >= 0 ? 1 : 0) > kTPPortMaxDescriptors) return kTPPortSendInvalidData;
    if (dead_.load(std::memory_order_relaxed)) return kTPPortSendInvalidDest;
    auto* header = reinterpret_cast<TPPortHeader*>(message.bytes.data());
    header->remotePort = name();
    header->localPort = replyFd >= 0 ? static_cast<uint32_t>(replyFd) + 1 : 0;
    int fds[kTPPortMaxDescriptors];
    size_t count = 0;
    if (replyFd >= 0) fds[count++] = replyFd;
    for (const auto& region : message.regions) fds[count++] = region.get();
    int error = TPPortSocket::sendDatagram(fd_.get(), message.bytes.data(), message.bytes.size(), fds, count,
                                           sendTimeoutMs_.load());
    if (error == 0) return kTPPortSuccess;
    int result = sendResultOfErrno(error);
    if (result == kTPPortSendInvalidDest) dead_.store(true);
    return result;
}

int TPPort::send(TPPortMessage message) {
    if (message.replyRight.valid()) return kTPPortSendInvalidData;
    return transmit(message, -1);
}

int TPPort::sendReceive(TPPortMessage request, TPPortMessage& reply, size_t maxReplySize) {
    reply = TPPortMessage{};
    if (request.replyRight.valid()) return kTPPortSendInvalidData;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return sendResultOfErrno(errno);
    TPPortFd mine(pair[0]);
    TPPortFd theirs(pair[1]);
    int result = transmit(request, theirs.get());
    // Our copy of the passed end goes now: from here on the only holder of the
    // reply right is the server, and its end closing reads as end of file.
    theirs.reset();
    if (result != kTPPortSuccess) return result;

    // A server that took the request but never answers must not hold the
    // caller for ever.
    const int timeoutMs = replyTimeoutMs_.load();
    if (timeoutMs >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return kTPPortRcvTimedOut;
            pollfd p{mine.get(), POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) break;
            if (r == 0) return kTPPortRcvTimedOut;
            if (errno != EINTR) return kTPPortRcvPortDied;
        }
    }
    std::vector<uint8_t> bytes;
    std::vector<TPPortFd> fds;
    switch (TPPortSocket::receiveDatagram(mine.get(), maxReplySize, bytes, fds)) {
        case TPPortSocket::Receive::Message: break;
        case TPPortSocket::Receive::EndOfFile: {
            TPPortHeader notification{TPPortBits(kTPPortTypeMoveSendOnce, 0), sizeof(TPPortHeader), 0, 0, 0,
                                      kTPPortNotifySendOnce};
            reply.bytes.resize(sizeof notification);
            std::memcpy(reply.bytes.data(), &notification, sizeof notification);
            return kTPPortSuccess;
        }
        case TPPortSocket::Receive::Truncated: return kTPPortRcvTooLarge;
        case TPPortSocket::Receive::BadControl: return kTPPortRcvInvalidData;
        case TPPortSocket::Receive::Error: return kTPPortRcvPortDied;
    }
    reply.bytes = std::move(bytes);
    // A reply never carries a reply right of its own: every descriptor that
    // came with it is a region (and the layer above checks how many).
    for (auto& fd : fds) reply.regions.push_back(std::move(fd));
    return kTPPortSuccess;
}
