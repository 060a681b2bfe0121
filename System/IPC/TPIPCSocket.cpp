#include "System/IPC/TPIPCSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCFrame.h"

ssize_t TPIPCSendSome(int fd, const void* bytes, size_t length, const std::vector<TPFileDescriptorRef>* fds) {
    iovec iov{const_cast<void*>(bytes), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kTPIPCMaxFileDescriptors)];
    if (fds && !fds->empty()) {
        size_t count = fds->size() < kTPIPCMaxFileDescriptors ? fds->size() : kTPIPCMaxFileDescriptors;
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
        int* out = reinterpret_cast<int*>(CMSG_DATA(cmsg));
        for (size_t i = 0; i < count; ++i) out[i] = (*fds)[i]->fd();
    }
    for (;;) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t TPIPCReceiveSome(int fd, void* bytes, size_t length, std::vector<TPFileDescriptorRef>& fds,
                         bool& truncated) {
    truncated = false;
    iovec iov{bytes, length};
    // Room for exactly one frame's descriptors (credentials are not asked
    // for); more than that is a hostile peer and shows up as MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kTPIPCMaxFileDescriptors)];
    for (;;) {
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return n;
        // Every received descriptor is owned here at once, so that none stays
        // open when adopting an earlier one fails for want of memory.
        int received[kTPIPCMaxFileDescriptors];
        size_t total = 0;
        if (msg.msg_controllen > 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const unsigned char* data = CMSG_DATA(c);
                for (size_t i = 0; i < count; ++i) {
                    int one;
                    std::memcpy(&one, data + i * sizeof(int), sizeof(int));
                    if (total < kTPIPCMaxFileDescriptors) received[total++] = one;
                    else ::close(one);
                }
            }
        }
        size_t next = 0;
        try {
            for (; next < total; ++next)
                if (auto ref = TPFileDescriptor::createAdopting(received[next])) fds.push_back(std::move(ref));
        } catch (...) {
            // received[next] was closed by its own failed adoption.
            for (size_t i = next + 1; i < total; ++i) ::close(received[i]);
            throw;
        }
        if (msg.msg_flags & MSG_CTRUNC) truncated = true;
        return n;
    }
}

bool TPIPCGetPeerCredentials(int fd, TPIPCPeerCredentials& out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    return true;
}
