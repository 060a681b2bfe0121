/*
 * Opens a path under another user's identity by forking a child that switches to that user, opens
 * the file and sends the descriptor back over a socket pair. The parent looks up the groups first,
 * then waits for the single reply and reaps the child. Each reply carries a status byte and an
 * errno value, plus the descriptor on success.
 */
#include "System/File/TPOpenAsUser.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "System/Socket/TPUnixSocket.h"

namespace {
// The user's groups from the group database, taken before the fork (the
// child may call only async-signal-safe functions).
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
    std::vector<gid_t> groups{gid};
    std::vector<char> buffer(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return groups;
    int count = 64;
    std::vector<gid_t> listed(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, gid, listed.data(), &count) < 0) {
        // On a short buffer getgrouplist stores the needed count: with 100 groups the first call
        // fails, and the second has room for 100.
        listed.resize(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, gid, listed.data(), &count) < 0) return groups;
    }
    listed.resize(static_cast<size_t>(count));
    return listed;
}

bool sendDescriptor(int socket, int fd, int error) {
    char byte = static_cast<char>(error == 0 ? 0 : 1);
    int code = error;
    iovec iov[2] = {{&byte, 1}, {&code, sizeof code}};
    return TPUnixSocketSend(socket, iov, 2, &fd, fd >= 0 ? 1 : 0, 0) > 0;
}

// The descriptor the child sent, or -1 with errno its error.
int receiveDescriptor(int socket) {
    char byte = 1;
    // These defaults stand for failure, so a child that dies without replying is reported as EIO.
    int code = EIO;
    iovec iov[2] = {{&byte, 1}, {&code, sizeof code}};
    // Room for one descriptor: the kernel closes any further ones.
    int fd = -1;
    TPUnixSocketReceived got;
    const ssize_t n = TPUnixSocketReceive(socket, iov, 2, 0, &fd, 1, got);
    if (got.fdCount == 0) fd = -1;
    if (n <= 0 || byte != 0 || fd < 0) {
        if (fd >= 0) close(fd);
        errno = n <= 0 ? EIO : (code != 0 ? code : EIO);
        return -1;
    }
    return fd;
}
}  // namespace

int TPOpenAsUser(const char* path, int flags, uid_t uid, gid_t gid) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    flags |= O_CLOEXEC;
    const uid_t self = geteuid();
    if (uid == self) return open(path, flags);
    if (self != 0) {
        errno = EPERM;
        return -1;
    }
    std::vector<gid_t> groups = groupsOf(uid, gid);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        int saved = errno;
        close(pair[0]);
        close(pair[1]);
        errno = saved;
        return -1;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        close(pair[0]);
        int error = 0;
        int fd = -1;
        // The order matters: setresuid gives up root, after which the groups and gid could no
        // longer be changed.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            error = errno ? errno : EPERM;
        else if ((fd = open(path, flags)) < 0)
            error = errno;
        sendDescriptor(pair[1], fd, error);
        _exit(0);
    }
    // With the parent's copy closed, a child that exits without sending ends the receive instead
    // of leaving it blocked.
    close(pair[1]);
    int fd = receiveDescriptor(pair[0]);
    // close and waitpid may overwrite errno, so the receive's error is kept across them.
    int saved = errno;
    close(pair[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    return fd;
}
