/*
 * Sends and receives socket messages that can carry file descriptors as SCM_RIGHTS control data,
 * and reads the peer's credentials. Sending and receiving share one limit on descriptors per
 * message and retry when a signal interrupts them; other failures reach the caller through the
 * result and errno. Received descriptors belong to the caller, who must close them.
 */
#include "System/Socket/TPUnixSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Control room for the most descriptors a message may carry.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int) * kTPUnixSocketMaxDescriptors);
}  // namespace

ssize_t TPUnixSocketSend(int socket, const iovec* iov, size_t iovCount, const int* fds, size_t fdCount, int flags) {
    if (fdCount > kTPUnixSocketMaxDescriptors) {
        errno = EINVAL;
        return -1;
    }
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = iovCount;
    alignas(cmsghdr) char control[kControlBytes];
    if (fdCount > 0) {
        std::memset(control, 0, CMSG_SPACE(sizeof(int) * fdCount));
        msg.msg_control = control;
        // This length includes padding, while cmsg_len below does not: one descriptor gives 24 and
        // 20 bytes on 64-bit Linux.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which could
        // end the process.
        const ssize_t n = ::sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t TPUnixSocketReceive(int socket, iovec* iov, size_t iovCount, int flags, int* fds, size_t maxFds,
                            TPUnixSocketReceived& out) {
    out = TPUnixSocketReceived{};
    if (maxFds > kTPUnixSocketMaxDescriptors) maxFds = kTPUnixSocketMaxDescriptors;
    // Room for exactly `maxFds` descriptors, so that the kernel itself marks
    // a message carrying more (MSG_CTRUNC) and closes the extra ones.
    alignas(cmsghdr) char control[kControlBytes];
    msghdr msg{};
    ssize_t n;
    for (;;) {
        // recvmsg() writes to the header, so each attempt starts from a fresh one.
        msg = msghdr{};
        msg.msg_iov = iov;
        msg.msg_iovlen = iovCount;
        if (maxFds > 0) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * maxFds);
        }
        // Sets close-on-exec as the descriptors arrive, leaving no gap in which another thread's
        // fork and exec could pass them on.
        n = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) return n;
    // Every descriptor that arrived is handed over (or closed) before the
    // message is judged, so that none leaks whatever the caller decides.
    if (msg.msg_controllen > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                out.otherControl = true;
                continue;
            }
            // With a 16-byte header, a cmsg_len of 24 means (24 - 16) / 4 = 2 descriptors.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int one;
                std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
                if (out.fdCount < maxFds) fds[out.fdCount++] = one;
                else ::close(one);
            }
        }
    }
    out.messageFlags = msg.msg_flags;
    return n;
}

bool TPUnixSocketPeerCredentials(int socket, TPUnixPeerCredentials& out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    // getsockopt() succeeded here, so errno is set by hand to give this false result a reason too.
    if (len != sizeof cred) {
        errno = EINVAL;
        return false;
    }
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    return true;
}
