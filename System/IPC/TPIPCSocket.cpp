#include "System/IPC/TPIPCSocket.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "System/IPC/TPIPCFrame.h"
#include "System/Socket/TPUnixSocket.h"

ssize_t TPIPCSendSome(int fd, const iovec* iov, size_t count, const std::vector<TPFileDescriptorRef>* fds) {
    int raw[kTPIPCMaxFileDescriptors];
    size_t fdCount = 0;
    if (fds) {
        fdCount = fds->size() < kTPIPCMaxFileDescriptors ? fds->size() : kTPIPCMaxFileDescriptors;
        for (size_t i = 0; i < fdCount; ++i) raw[i] = (*fds)[i]->fd();
    }
    return TPUnixSocketSend(fd, iov, count, raw, fdCount, MSG_DONTWAIT);
}

ssize_t TPIPCReceiveSome(int fd, void* bytes, size_t length, std::vector<TPFileDescriptorRef>& fds,
                         bool& truncated) {
    truncated = false;
    iovec iov{bytes, length};
    // Room for exactly one frame's descriptors (credentials are not asked
    // for); more than that is a hostile peer and shows up as MSG_CTRUNC.
    int received[kTPIPCMaxFileDescriptors];
    TPUnixSocketReceived got;
    const ssize_t n = TPUnixSocketReceive(fd, &iov, 1, MSG_DONTWAIT, received, kTPIPCMaxFileDescriptors, got);
    if (n < 0) return n;
    // Every received descriptor is owned here at once, so that none stays
    // open when adopting an earlier one fails for want of memory.
    size_t next = 0;
    try {
        for (; next < got.fdCount; ++next)
            if (auto ref = TPFileDescriptor::createAdopting(received[next])) fds.push_back(std::move(ref));
    } catch (...) {
        // received[next] was closed by its own failed adoption.
        for (size_t i = next + 1; i < got.fdCount; ++i) ::close(received[i]);
        throw;
    }
    if (got.messageFlags & MSG_CTRUNC) truncated = true;
    return n;
}
