// The Unix-domain socket calls both transports (message-dictionary IPC and
// ports) and the privilege-dropping opener share: one message sent with
// descriptors attached (SCM_RIGHTS), one message received with the
// descriptors that came with it owned at once, and the peer's credentials
// (SO_PEERCRED). Every call retries EINTR itself; sends never raise SIGPIPE.
//
// Thread rule: any thread; the caller serialises use of one socket. Sending
// allocates nothing and is async-signal-safe (a forked child may call it).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

// Who is on the other end of a connected socket.
struct TPUnixPeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// The most descriptors one message may carry (the kernel's own limit).
inline constexpr size_t kTPUnixSocketMaxDescriptors = 253;

// Sends the bytes of `iov` in one sendmsg with `fdCount` descriptors attached
// (none when 0; at most kTPUnixSocketMaxDescriptors, else EINVAL). `flags`
// go to sendmsg, MSG_NOSIGNAL added. Returns the bytes sent, or -1 with errno.
ssize_t TPUnixSocketSend(int socket, const iovec* iov, size_t iovCount, const int* fds, size_t fdCount, int flags);

// What one TPUnixSocketReceive got besides the bytes.
struct TPUnixSocketReceived {
    int messageFlags = 0;       // msg_flags: MSG_TRUNC, MSG_CTRUNC
    size_t fdCount = 0;         // descriptors stored in the caller's array
    bool otherControl = false;  // a control message other than descriptors came
};

// Receives one message into `iov` with room for `maxFds` descriptors
// (at most kTPUnixSocketMaxDescriptors); a sender that attached more shows up
// as MSG_CTRUNC. The descriptors that came (close-on-exec) are stored in
// `fds[0..fdCount)` and belong to the caller from then on, whatever the
// result; any beyond `maxFds` are closed here. `flags` go to recvmsg,
// MSG_CMSG_CLOEXEC added. Returns the bytes received, 0 at the end of a
// stream, or -1 with errno (no descriptors then).
ssize_t TPUnixSocketReceive(int socket, iovec* iov, size_t iovCount, int flags, int* fds, size_t maxFds,
                            TPUnixSocketReceived& out);

// SO_PEERCRED of a connected socket; false with errno when it cannot be read.
bool TPUnixSocketPeerCredentials(int socket, TPUnixPeerCredentials& out);
