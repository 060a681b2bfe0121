#include "System/Port/TPPort.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCLimits.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Log/TPSystemLog.h"
#include "System/Port/TPPortServer.h"
#include "Testing/TPPortTestSupport.h"
#include "Testing/TPWaitUntil.h"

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
    // A world-writable directory without the sticky bit: no look-up, and
    // no server offers a name there either.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(TPPort::lookUp(kService, true));
    errno = 0;
    EXPECT_FALSE(TPPortServer::create("com.example.port.other", true, nullptr, echo));
    EXPECT_EQ(errno, EPERM);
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
    // The server lets go of that request just after answering.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = TPTestOpenDescriptorCount();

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
    // Shorter than a header.
    ASSERT_EQ(TPPortSocket::sendDatagram(raw, m.bytes.data(), sizeof(TPPortHeader) - 4, nullptr, 0), 0);
    close(raw);
    // A good request afterwards is still served, and nothing above was.
    ASSERT_EQ(port->sendReceive(makeMessage(3, kWithReply), reply, 4096), kTPPortSuccess);
    EXPECT_EQ(reply.header()->id, 103);
    EXPECT_EQ(handled.load(), 2);
    // The server drops the raw connection once it reads its end of file.
    for (int i = 0; i < 100 && TPTestOpenDescriptorCount() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(TPTestOpenDescriptorCount(), before);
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

// A raw SEQPACKET listener at the service path that never accepts: what is
// sent to it stays queued until the queue is full.
int deafListener(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(TPPortTest, SendToAServiceThatStoppedReadingTimesOut) {
    ASSERT_TRUE(TPIPCEnsureDirectory(TPIPCRuntimeDirectory(true), 0755));
    const std::string path = TPIPCServicePath(kService, true);
    int deaf = deafListener(path);
    ASSERT_GE(deaf, 0);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    port->setSendTimeout(0.2);
    // One-way sends fill the queue, then one fails instead of blocking.
    int result = kTPPortSuccess;
    int sent = 0;
    while (sent < 100000 && (result = port->send(makeMessage(1, kOneWay, std::string(512, 'x')))) == kTPPortSuccess)
        ++sent;
    EXPECT_EQ(result, kTPPortSendTimedOut);
    EXPECT_GT(sent, 0);
    // A call fails the same way, and its reply right is not left open.
    TPPortMessage reply;
    EXPECT_EQ(port->sendReceive(makeMessage(2, kWithReply), reply, 4096), kTPPortSendTimedOut);
    EXPECT_TRUE(reply.bytes.empty());
    // A slow service is not a dead one; a service that is gone is.
    EXPECT_FALSE(port->isDeadName());
    close(deaf);
    unlink(path.c_str());
    EXPECT_TRUE(port->isDeadName());
    EXPECT_EQ(port->send(makeMessage(1, kOneWay)), kTPPortSendInvalidDest);
}

// Leaves exactly `free` descriptor slots open under a lowered limit; the
// fillers are returned for closing.
std::vector<int> leaveFreeSlots(int free) {
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') highest = std::max(highest, atoi(e->d_name));
        closedir(d);
    }
    rlimit tight{};
    getrlimit(RLIMIT_NOFILE, &tight);
    tight.rlim_cur = static_cast<rlim_t>(highest + 8);
    setrlimit(RLIMIT_NOFILE, &tight);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < free && !fillers.empty(); ++i) {
        close(fillers.back());
        fillers.pop_back();
    }
    return fillers;
}

// How many descriptors can be opened now (each is closed again).
int freeSlots() {
    std::vector<int> opened;
    for (int fd; opened.size() < 64 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) opened.push_back(fd);
    for (int fd : opened) close(fd);
    return static_cast<int>(opened.size());
}

// The caller runs out of descriptors during a call. The caller runs in a
// child process, so that the lowered limit touches neither the server nor
// the test's other threads; the child reports its results through a pipe.
TEST_F(TPPortTest, CallerOutOfDescriptorsFailsCleanlyAndRecovers) {
    auto server = TPPortServer::create(kService, true, nullptr, [](TPPortReceived& r) {
        TPPortMessage reply = makeMessage(r.message.header()->id + 100, TPPortBits(kTPPortTypeMoveSendOnce, 0));
        for (const char* text : {"first", "second"}) reply.regions.push_back(TPPortRegion::create(text, 6));
        r.reply(std::move(reply));
    });
    ASSERT_TRUE(server);
    // One call first, so that the server's thread is idle in its poll when
    // the process forks: a child must not inherit a lock that thread held.
    auto warm = TPPort::lookUp(kService, true);
    ASSERT_TRUE(warm);
    TPPortMessage warmReply;
    ASSERT_EQ(warm->sendReceive(makeMessage(1, kWithReply), warmReply, 4096), kTPPortSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread finishes that request
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        int results[6] = {-1, -1, -1, -1, -1, -1};
        auto port = TPPort::lookUp(kService, true);
        if (port) {
            TPPortMessage reply;
            // No slot at all: neither region of the reply can be received.
            std::vector<int> fillers = leaveFreeSlots(0);
            results[0] = port->sendReceive(makeMessage(1, kWithReply), reply, 4096);
            results[1] = freeSlots();
            for (int fd : fillers) close(fd);
            setrlimit(RLIMIT_NOFILE, &saved);
            // Room for one region of two: the reply is refused and the
            // region that came is closed.
            fillers = leaveFreeSlots(1);
            results[2] = port->sendReceive(makeMessage(1, kWithReply), reply, 4096);
            results[3] = freeSlots();
            for (int fd : fillers) close(fd);
            setrlimit(RLIMIT_NOFILE, &saved);
            // With descriptors back, the same call works.
            results[4] = port->sendReceive(makeMessage(1, kWithReply), reply, 4096);
            results[5] = static_cast<int>(reply.regions.size());
        }
        _exit(write(report[1], results, sizeof results) == sizeof results ? 0 : 1);
    }
    close(report[1]);
    int results[6] = {};
    ASSERT_EQ(read(report[0], results, sizeof results), static_cast<ssize_t>(sizeof results));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(results[0], kTPPortRcvInvalidData);
    EXPECT_EQ(results[1], 0) << "the failed call left a descriptor open";
    EXPECT_EQ(results[2], kTPPortRcvInvalidData);
    EXPECT_EQ(results[3], 1) << "the cut reply left a descriptor open";
    EXPECT_EQ(results[4], kTPPortSuccess);
    EXPECT_EQ(results[5], 2);
}

// The server runs out of descriptors while a client connects: it logs,
// pauses accepting instead of spinning on the readable listener, and
// serves the client once descriptors are back.
TEST_F(TPPortTest, ServerOutOfDescriptorsPausesAcceptingAndRecovers) {
#ifdef TERRAPOS_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check and report";
#endif
    std::mutex logMutex;
    int refusals = 0;
    TPSystemLogSetCaptureSink([&](const TPSystemLogRecord& r) {
        if (r.message.find("cannot accept a client") == std::string::npos) return;
        std::lock_guard<std::mutex> lock(logMutex);
        ++refusals;
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(logMutex);
        return refusals;
    };
    auto server = TPPortServer::create(kService, true, nullptr, echo);
    ASSERT_TRUE(server);
    // The client's socket is made first: connecting needs no new descriptor.
    TPPortFd raw(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(raw.valid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, server->path().c_str());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers = leaveFreeSlots(0);
    int connected = connect(raw.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bool refused = TPWaitUntil([&] { return count() > 0; });
    // Over half a second a pause of 100 ms allows a handful of attempts.
    int at = count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int during = count() - at;
    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(refused);
    EXPECT_LE(during, 10) << "the server spins on the listener";
    auto port = TPPort::adopt(std::move(raw), TPPortPeer{});
    TPPortMessage reply;
    ASSERT_EQ(port->sendReceive(makeMessage(5, kWithReply), reply, 4096), kTPPortSuccess);
    EXPECT_EQ(reply.header()->id, 105);
    TPSystemLogSetCaptureSink({});
}

}  // namespace

namespace {

// A caller that sends requests and never reads its replies fills its own
// connection; that must not hold up the server's other callers.
TEST_F(TPPortTest, AReplyThatFindsNoRoomDoesNotBlockOtherCallers) {
    auto queue = TPDispatchQueue::create("tp.port.test.replies");
    auto server = TPPortServer::create(kService, true, queue, [](TPPortReceived& r) { echo(r); });
    ASSERT_TRUE(server);
    int raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, server->path().c_str());
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Far more replies than the connection holds, each numbered, none read.
    TPPortMessage m = makeMessage(7, kWithReply, std::string(1024, 'x'));
    const auto before = TPPeerAccount::shared().hits(TPPeerLimit::RepliesPerUid);
    auto refused = [&] { return TPPeerAccount::shared().hits(TPPeerLimit::RepliesPerUid) > before; };
    for (uint32_t i = 1; i <= 2000 && !refused(); ++i) {
        reinterpret_cast<TPPortHeader*>(m.bytes.data())->localPort = i;
        ASSERT_EQ(TPPortSocket::sendDatagram(raw, m.bytes.data(), m.bytes.size(), nullptr, 0, 20000), 0);
    }
    ASSERT_TRUE(TPWaitUntil(refused))
        << "no more than 16 replies may wait for one uid";
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    port->setReplyTimeout(20);
    for (int i = 0; i < 5; ++i) {
        TPPortMessage reply;
        ASSERT_EQ(port->sendReceive(makeMessage(3, kWithReply, "x"), reply, 4096), kTPPortSuccess);
        EXPECT_EQ(reply.header()->id, 103);
    }
    close(raw);
    // The deferred writer drops the replies it cannot deliver within its time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    server->stop();
}

// Callers on one right share its connection: each gets its own reply, even
// when the server answers in another order, and a reply that comes after
// its caller gave up is never taken for a later call's.
TEST_F(TPPortTest, ConcurrentCallersOnOneRightEachGetTheirOwnReply) {
    constexpr int kCallers = 8;
    std::mutex mutex;
    std::vector<TPPortReceived> held;
    TPDispatchSemaphore allHeld;
    auto server = TPPortServer::create(kService, true, nullptr, [&](TPPortReceived& r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (payloadOf(r.message) == "late") {
            held.push_back(std::move(r));  // answered after its caller timed out
            return;
        }
        if (payloadOf(r.message).rfind("caller", 0) != 0) return echo(r);
        held.push_back(std::move(r));
        if (held.size() == kCallers) allHeld.signal();
    });
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    std::vector<std::string> got(kCallers);
    std::vector<int> results(kCallers, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            TPPortMessage reply;
            results[i] = port->sendReceive(makeMessage(1, kWithReply, "caller" + std::to_string(i)), reply, 4096);
            if (results[i] == kTPPortSuccess) got[i] = payloadOf(reply);
        });
    }
    ASSERT_TRUE(allHeld.wait(20));
    {
        // Last come, first answered.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = held.rbegin(); it != held.rend(); ++it) echo(*it);
        held.clear();
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(results[i], kTPPortSuccess);
        EXPECT_EQ(got[i], "caller" + std::to_string(i));
    }

    port->setReplyTimeout(0.2);
    TPPortMessage reply;
    EXPECT_EQ(port->sendReceive(makeMessage(1, kWithReply, "late"), reply, 4096), kTPPortRcvTimedOut);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(held.size(), 1u);
        echo(held[0]);
        held.clear();
    }
    port->setReplyTimeout(20);
    ASSERT_EQ(port->sendReceive(makeMessage(1, kWithReply, "next"), reply, 4096), kTPPortSuccess);
    EXPECT_EQ(payloadOf(reply), "next");
}

// A child made by fork() shares the parent's connection: it must not read
// the parent's replies, so there the right is a dead name.
TEST_F(TPPortTest, ARightIsADeadNameInAForkedChild) {
    auto server = TPPortServer::create(kService, true, nullptr, echo);
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TPPortMessage reply;
        bool ok = port->sendReceive(makeMessage(1, kWithReply), reply, 4096) == kTPPortSendInvalidDest &&
                  port->isDeadName();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(port->isDeadName());
    TPPortMessage reply;
    ASSERT_EQ(port->sendReceive(makeMessage(1, kWithReply, "parent"), reply, 4096), kTPPortSuccess);
    EXPECT_EQ(payloadOf(reply), "parent");
}

// Requests marked inline skip the handler's queue, but never overtake an
// earlier request of the same connection that is still queued.
TEST_F(TPPortTest, InlineRequestsSkipTheQueueButKeepTheConnectionsOrder) {
    auto queue = TPDispatchQueue::create("tp.port.test.inline");
    std::mutex mutex;
    std::vector<int32_t> order;
    auto server = TPPortServer::create(
        kService, true, queue,
        [&](TPPortReceived& r) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(r.message.header()->id);
            }
            if (r.expectsReply()) echo(r);
        },
        [](const TPPortMessage& m) { return m.header()->id == 2; });
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    port->setReplyTimeout(20);
    TPDispatchSemaphore release, stuck;
    queue->async([&] {
        stuck.signal();
        release.wait(30);
    });
    ASSERT_TRUE(stuck.wait(20));
    // The queue is busy: an inline request is answered all the same.
    TPPortMessage reply;
    ASSERT_EQ(port->sendReceive(makeMessage(2, kWithReply), reply, 4096), kTPPortSuccess);
    EXPECT_EQ(reply.header()->id, 102);
    // Behind a queued request of its connection it waits its turn.
    ASSERT_EQ(port->send(makeMessage(1, kOneWay)), kTPPortSuccess);
    std::thread caller([&] {
        TPPortMessage r;
        EXPECT_EQ(port->sendReceive(makeMessage(2, kWithReply), r, 4096), kTPPortSuccess);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.signal();
    caller.join();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 1, 2}));
}

TEST_F(TPPortTest, ACallerStopsWaitingForAServerThatNeverAnswers) {
    std::mutex mutex;
    std::vector<TPPortReceived> kept;  // the requests, held unanswered
    auto server = TPPortServer::create(kService, true, nullptr, [&](TPPortReceived& r) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(std::move(r));
    });
    ASSERT_TRUE(server);
    auto port = TPPort::lookUp(kService, true);
    ASSERT_TRUE(port);
    port->setReplyTimeout(0.2);
    TPPortMessage reply;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->sendReceive(makeMessage(3, kWithReply), reply, 4096), kTPPortRcvTimedOut);
    EXPECT_TRUE(reply.bytes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    server->stop();
    std::lock_guard<std::mutex> lock(mutex);
    kept.clear();
}

}  // namespace
