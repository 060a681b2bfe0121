/*
 * Runs the socket calls over a connected pair inside one process: pipe ends go in at pair_[0] and
 * come out at pair_[1] as new descriptors. The fixture counts the process's open descriptors
 * before it makes the pair and again after closing it, so a test that leaves a descriptor open
 * fails in TearDown even when its own checks pass. Other tests cover refused arguments, an empty
 * queue and the peer's credentials.
 */
#include "System/Socket/TPUnixSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Testing/TPOpenDescriptors.h"

namespace {

class TPUnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        openAtStart_ = TPTestOpenDescriptorCount();
        // SOCK_SEQPACKET keeps message boundaries, so one receive returns exactly the bytes of one
        // send: 4 for "four", 3 for "six".
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
    }
    void TearDown() override {
        close(pair_[0]);
        close(pair_[1]);
        EXPECT_EQ(TPTestOpenDescriptorCount(), openAtStart_) << "a descriptor leaked";
    }
    // Sends `text` with `count` fresh pipe ends attached (closed here after sending).
    void sendWithPipes(const char* text, size_t count) {
        int fds[8];
        // Pipe ends come in twos, so `count` must be even and at most 8, the size of `fds`; 6
        // makes three pipes.
        for (size_t i = 0; i < count; i += 2) {
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            fds[i] = p[0];
            fds[i + 1] = p[1];
        }
        iovec iov{const_cast<char*>(text), std::strlen(text)};
        ASSERT_EQ(TPUnixSocketSend(pair_[0], &iov, 1, fds, count, 0), static_cast<ssize_t>(iov.iov_len));
        // The kernel holds its own references to descriptors in flight, so closing these does not
        // affect what the receiver gets.
        for (size_t i = 0; i < count; ++i) close(fds[i]);
    }

    int pair_[2] = {-1, -1};
    int openAtStart_ = 0;
};

TEST_F(TPUnixSocketTest, DescriptorsArriveOwnedAndCloseOnExec) {
    sendWithPipes("four", 4);
    char buffer[16] = {};
    iovec iov{buffer, sizeof buffer};
    int fds[4] = {-1, -1, -1, -1};
    TPUnixSocketReceived got;
    ASSERT_EQ(TPUnixSocketReceive(pair_[1], &iov, 1, 0, fds, 4, got), 4);
    EXPECT_STREQ(buffer, "four");
    ASSERT_EQ(got.fdCount, 4u);
    EXPECT_EQ(got.messageFlags & MSG_CTRUNC, 0);
    EXPECT_FALSE(got.otherControl);
    for (int fd : fds) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
}

// A sender attaching more than the receiver has room for is marked, and the
// extra descriptors are gone rather than left open in the receiver.
TEST_F(TPUnixSocketTest, MoreDescriptorsThanRoomAreMarkedAndNoneLeaks) {
    sendWithPipes("six", 6);
    char buffer[16] = {};
    iovec iov{buffer, sizeof buffer};
    int fds[2] = {-1, -1};
    TPUnixSocketReceived got;
    ASSERT_EQ(TPUnixSocketReceive(pair_[1], &iov, 1, 0, fds, 2, got), 3);
    EXPECT_NE(got.messageFlags & MSG_CTRUNC, 0);
    ASSERT_LE(got.fdCount, 2u);
    // Only slots below fdCount were filled; the descriptor count in TearDown shows whether the
    // surplus ones were closed.
    for (size_t i = 0; i < got.fdCount; ++i) close(fds[i]);
}

TEST_F(TPUnixSocketTest, RefusesTooManyDescriptorsAndReportsErrors) {
    char byte = 'x';
    iovec iov{&byte, 1};
    int fd = pair_[0];
    errno = 0;
    // The array holds one descriptor while the count says 254, so the count has to be refused
    // before the array is read.
    EXPECT_EQ(TPUnixSocketSend(pair_[0], &iov, 1, &fd, kTPUnixSocketMaxDescriptors + 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    TPUnixPeerCredentials cred;
    EXPECT_FALSE(TPUnixSocketPeerCredentials(-1, cred));
    int fds[1];
    TPUnixSocketReceived got;
    // Nothing was sent, so MSG_DONTWAIT turns what would be an endless wait into EAGAIN.
    EXPECT_EQ(TPUnixSocketReceive(pair_[1], &iov, 1, MSG_DONTWAIT, fds, 1, got), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(TPUnixSocketTest, PeerCredentialsAreThisProcess) {
    TPUnixPeerCredentials cred;
    ASSERT_TRUE(TPUnixSocketPeerCredentials(pair_[1], cred));
    EXPECT_EQ(cred.pid, getpid());
    EXPECT_EQ(cred.uid, getuid());
    EXPECT_EQ(cred.gid, getgid());
}

}  // namespace
