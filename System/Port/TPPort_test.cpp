#include "System/Port/TPPort.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPortServer.h"
#include "System/Port/TPPortTestSupport.h"

namespace {

constexpr char kService[] = "com.example.port.test";

TPPortMessage makeMessage(int32_t id, uint32_t bits, const std::string& payload = {}) {
    TPPortMessage m;
    m.bytes.resize(sizeof(TPPortHeader) + payload.size());
    TPPortHeader h{bits, static_cast<uint32_t>(m.bytes.size()), 0, 0, 0, id};
    std::memcpy(m.bytes.data(), &h, sizeof h);
    std::memcpy(m.bytes.data() + sizeof h, payload.data(), payload.size());
    return m;
}
std::string payloadOf(const TPPortMessage& m) {
    return std::string(m.bytes.begin() + sizeof(TPPortHeader), m.bytes.end());
}

// Answers every request with its own payload, id + 100, and the bytes of its
// first region doubled into a region of the reply.
void echo(TPPortReceived& r) {
    TPPortMessage reply = makeMessage(r.message.header()->id + 100, TPPortBits(kTPPortTypeMoveSendOnce, 0),
                                      payloadOf(r.message));
    if (!r.message.regions.empty()) {
        std::vector<uint8_t> data;
        if (TPPortRegion::read(r.message.regions[0].get(), 1 << 20, data)) {
            std::vector<uint8_t> twice = data;
            twice.insert(twice.end(), data.begin(), data.end());
            reply.regions.push_back(TPPortRegion::create(twice.data(), twice.size()));
        }
    }
    r.reply(std::move(reply));
}

constexpr uint32_t kWithReply = TPPortBits(kTPPortTypeCopySend, kTPPortTypeMakeSendOnce);
constexpr uint32_t kOneWay = TPPortBits(kTPPortTypeCopySend, 0);

class TPPortTest : public TPPortTestFixture {};

TEST_F(TPPortTest, RequestReplyCarriesBytesRegionsAndCredentials) {
    auto queue = TPDispatchQueue::create("tp.port.test");
    // Written on the server's queue, read here after the reply: the socket
    // orders the two, which the race detector cannot see, so a lock does.
    std::mutex seenMutex;
    TPPortPeer seen;
    auto server = TPPortServer::create(kService, true, queue, [&](TPPortReceived& r) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen = r.peer;
        }
        echo(r);
    });
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->server().uid, getuid());
    EXPECT_EQ(port->server().pid, getpid());

    TPPortMessage request = makeMessage(7, kWithReply, "hello");
    std::string blob = "region bytes";
    request.regions.push_back(TPPortRegion::create(blob.data(), blob.size()));
    TPPortMessage reply;
    ASSERT_EQ(port->sendReceive(std::move(request), reply, 4096), kTPPortSuccess);
    ASSERT_TRUE(reply.header());
    EXPECT_EQ(reply.header()->id, 107);
    EXPECT_EQ(payloadOf(reply), "hello");
    ASSERT_EQ(reply.regions.size(), 1u);
    std::vector<uint8_t> data;
    ASSERT_TRUE(TPPortRegion::read(reply.regions[0].get(), 1 << 20, data));
    EXPECT_EQ(std::string(data.begin(), data.end()), blob + blob);
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen.uid, getuid());
    EXPECT_EQ(seen.pid, getpid());
    EXPECT_FALSE(port->isDeadName());
}

TEST_F(TPPortTest, OneWayArrivesWithoutReplyRight) {
    TPDispatchSemaphore got;
    bool hadReply = true;
    std::string payload;
    auto server = TPPortServer::create(kService, false, nullptr, [&](TPPortReceived& r) {
        hadReply = r.expectsReply();
        payload = payloadOf(r.message);
        got.signal();
    });
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, false);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->send(makeMessage(9, kOneWay, "one-way")), kTPPortSuccess);
    ASSERT_TRUE(got.wait(5));
    EXPECT_FALSE(hadReply);
    EXPECT_EQ(payload, "one-way");
}

TEST_F(TPPortTest, UnansweredRequestGivesSendOnceNotification) {
    auto server = TPPortServer::create(kService, true, nullptr, [](TPPortReceived&) {});
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    TPPortMessage reply;
    ASSERT_EQ(port->sendReceive(makeMessage(1, kWithReply), reply, 4096), kTPPortSuccess);
    ASSERT_TRUE(reply.header());
    EXPECT_EQ(reply.header()->id, kTPPortNotifySendOnce);
}

TEST_F(TPPortTest, StoppedServerMakesTheRightADeadName) {
    auto server = TPPortServer::create(kService, true, nullptr, echo);
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    server.reset();
    EXPECT_TRUE(port->isDeadName());
    TPPortMessage reply;
    EXPECT_EQ(port->sendReceive(makeMessage(1, kWithReply), reply, 4096), kTPPortSendInvalidDest);
    EXPECT_EQ(port->send(makeMessage(1, kOneWay)), kTPPortSendInvalidDest);
    // The name is gone: nothing to look up.
    EXPECT_FALSE(TPPort::lookUp(kService, true));
    // A successor takes the name over.
    server = TPPortServer::create(kService, true, nullptr, echo);
    ASSERT_TRUE(server);
    port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->sendReceive(makeMessage(1, kWithReply), reply, 4096), kTPPortSuccess);
}

TEST_F(TPPortTest, LiveServerKeepsItsName) {
    auto server = TPPortServer::create(kService, true, nullptr, echo);
    ASSERT_TRUE(server);
    errno = 0;
    EXPECT_FALSE(TPPortServer::create(kService, true, nullptr, echo));
    EXPECT_EQ(errno, EADDRINUSE);
}

// A service path that is not a plain socket in a safe directory is refused
// before anything connects.
TEST_F(TPPortTest, LookUpRefusesUntrustworthyPaths) {
    auto server = TPPortServer::create(kService, true, nullptr, echo);
    ASSERT_TRUE(server);
    std::string dir = TPIPCRuntimeDirectory(true);
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;
    } rows[] = {
        {"missing", [](const std::string&) {}},
        {"symlink", [&](const std::string& p) { ASSERT_EQ(symlink(server->path().c_str(), p.c_str()), 0); }},
        {"regular", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }},
        {"bad/name", [](const std::string&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.make(dir + "/" + row.name);
        EXPECT_FALSE(TPPort::lookUp(row.name, true));
    }
    // A world-writable directory without the sticky bit.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(TPPort::lookUp(kService, true));
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    EXPECT_TRUE(TPPort::lookUp(kService, true));
}

// Descriptors that come with a message the server cannot use are closed:
// too many for the control buffer (cut control data), and a request that
// announces a reply right but carries none.
TEST_F(TPPortTest, ServerClosesDescriptorsOfBadMessages) {
    std::atomic<int> handled{0};
    auto server = TPPortServer::create(kService, true, nullptr, [&](TPPortReceived& r) {
        ++handled;
        echo(r);
    });
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    TPPortMessage reply;
    // One round trip first, so that the server has accepted this connection.
    ASSERT_EQ(port->sendReceive(makeMessage(3, kWithReply), reply, 4096), kTPPortSuccess);
    // The server closes its end of that reply right just after answering.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = TPPortTestOpenDescriptorCount();

    int raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, server->path().c_str());
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // 16 descriptors where at most 4 fit.
    int fds[16];
    for (int& fd : fds) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    TPPortMessage m = makeMessage(1, kOneWay);
    msghdr msg{};
    iovec iov{m.bytes.data(), m.bytes.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ASSERT_GT(sendmsg(raw, &msg, MSG_NOSIGNAL), 0);
    for (int fd : fds) close(fd);
    // A reply right announced, none attached.
    TPPortMessage noRight = makeMessage(2, kWithReply);
    ASSERT_EQ(TPPortSocket::sendDatagram(raw, noRight.bytes.data(), noRight.bytes.size(), nullptr, 0), 0);
    close(raw);
    // A good request afterwards is still served, and nothing above was.
    ASSERT_EQ(port->sendReceive(makeMessage(3, kWithReply), reply, 4096), kTPPortSuccess);
    EXPECT_EQ(reply.header()->id, 103);
    EXPECT_EQ(handled.load(), 2);
    // The server drops the raw connection once it reads its end of file.
    for (int i = 0; i < 100 && TPPortTestOpenDescriptorCount() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(TPPortTestOpenDescriptorCount(), before);
}

TEST_F(TPPortTest, RegionsMustBeSealedFiles) {
    std::vector<uint8_t> out;
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    EXPECT_FALSE(TPPortRegion::read(pipefd[0], 1 << 20, out));
    close(pipefd[0]);
    close(pipefd[1]);
    int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_EQ(write(unsealed, "abc", 3), 3);
    EXPECT_FALSE(TPPortRegion::read(unsealed, 1 << 20, out));
    close(unsealed);
    TPPortFd big = TPPortRegion::create("0123456789", 10);
    EXPECT_FALSE(TPPortRegion::read(big.get(), 9, out));
    EXPECT_TRUE(TPPortRegion::read(big.get(), 10, out));
    EXPECT_EQ(out.size(), 10u);
}

}  // namespace
