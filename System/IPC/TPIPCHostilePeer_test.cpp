// Hostile peers: raw sockets that send what our own encoder never would. The
// connection that receives it is dropped with a log line, nothing crashes,
// and every descriptor that arrived is closed.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/IPC/TPIPCTestSupport.h"

namespace {

constexpr const char* kService = "com.orvane.test.hostile";

std::vector<uint8_t> header(uint16_t flags, uint64_t id, uint64_t replyTo, uint32_t bodyLength, uint32_t fdCount,
                            uint32_t magic = kTPIPCFrameMagic) {
    TPIPCFrameHeader h{magic, kTPIPCFrameVersion, flags, id, replyTo, bodyLength, fdCount};
    std::vector<uint8_t> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// A frame around a hand-written body.
std::vector<uint8_t> frame(const std::vector<uint8_t>& body, uint32_t fdCount = 0, uint16_t flags = 0,
                           uint64_t replyTo = 0) {
    auto out = header(flags, 1, replyTo, static_cast<uint32_t>(body.size()), fdCount);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// {"k": <value bytes>}
std::vector<uint8_t> oneEntry(const std::vector<uint8_t>& value) {
    return cat({bytes({0x08}), u32(1), u32(1), bytes({'k'}), value});
}

// Sends `data` with `fds` copies of /dev/null attached (closed again here).
bool sendRaw(int fd, const std::vector<uint8_t>& data, size_t fds) {
    std::vector<int> nulls;
    for (size_t i = 0; i < fds; ++i) nulls.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds ? fds : 1)));
    if (fds) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds);
        std::memcpy(CMSG_DATA(c), nulls.data(), sizeof(int) * fds);
    }
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    for (int f : nulls) close(f);
    return n == static_cast<ssize_t>(data.size());
}

int rawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the other side closed `fd` within `seconds`.
bool closedByPeer(int fd, double seconds = 3.0) {
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 50) > 0) {
            char b[256];
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }
    return false;
}

class TPIPCHostilePeerTest : public TPIPCTestEnvironment {};

TEST_F(TPIPCHostilePeerTest, ServiceDropsAClientThatSendsABadFrame) {
    std::vector<uint8_t> deep;
    for (uint32_t i = 0; i < kTPIPCMaxDepth; ++i) deep = cat({deep, bytes({0x08}), u32(1), u32(1), bytes({'n'})});
    deep = cat({deep, bytes({0x08}), u32(0)});
    struct Row {
        const char* name;
        std::vector<uint8_t> data;
        size_t fds;
        bool closeAfter;
        const char* why;
    };
    const Row rows[] = {
        {"garbage", std::vector<uint8_t>(64, 0), 0, false, "bad magic"},
        {"wrong magic", cat({header(0, 1, 0, 5, 0, 0x11223344), bytes({0x08}), u32(0)}), 0, false, "bad magic"},
        {"length 0xFFFFFFFF", header(0, 1, 0, 0xFFFFFFFFu, 0), 0, false, "body too large"},
        {"oversize", header(0, 1, 0, kTPIPCMaxBodyLength + 1, 0), 0, false, "body too large"},
        {"length longer than what is sent", cat({header(0, 1, 0, 100, 0), bytes({0x08}), u32(0)}), 0, true,
         "closed inside a frame"},
        {"length shorter than the value", frame(cat({bytes({0x08}), u32(1), u32(1)})), 0, false, "truncated"},
        {"unknown type tag", frame(oneEntry(bytes({0x7f, 0, 0, 0, 0}))), 0, false, "unknown value type"},
        {"string not UTF-8", frame(oneEntry(cat({bytes({0x01}), u32(2), bytes({0xc3, 0x28})}))), 0, false,
         "not UTF-8"},
        {"nested too deep", frame(deep), 0, false, "nested too deep"},
        {"top level not a dictionary", frame(cat({bytes({0x07}), u32(0)})), 0, false, "not a dictionary"},
        {"descriptor with a frame that announces none", frame(cat({bytes({0x08}), u32(0)})), 1, false,
         "announces fewer"},
        {"descriptor announced, none passed", frame(oneEntry(cat({bytes({0x09}), u32(0)})), 1), 0, false,
         "announced but not passed"},
        {"17 descriptors", frame(cat({bytes({0x08}), u32(0)}), 17), 17, false, "truncated"},
        {"253 descriptors where one is expected", frame(oneEntry(cat({bytes({0x09}), u32(0)})), 1), 253, false,
         "truncated"},
        {"reply to an unknown request", frame(cat({bytes({0x08}), u32(0)}), 0, kTPIPCFrameFlagIsReply, 77), 0, false,
         "unknown request"},
        {"unknown flag", frame(cat({bytes({0x08}), u32(0)}), 0, 0x40), 0, false, "bad flags"},
    };
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    std::string path = TPIPCServicePath(kService, true);
    size_t dropped = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int before = TPIPCTestOpenDescriptorCount();
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendRaw(fd, row.data, row.fds));
        if (row.closeAfter) shutdown(fd, SHUT_WR);
        EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Invalidated, ++dropped));
        EXPECT_TRUE(waitLogged(row.why)) << row.why;
        EXPECT_TRUE(waitLogged("dropping client peer"));
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
        EXPECT_TRUE(TPIPCTestWaitUntil([&] { return TPIPCTestOpenDescriptorCount() <= before; }, 3.0))
            << TPIPCTestOpenDescriptorCount() << " open, " << before << " before";
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.clear();
        }
    }
    // No message ever got through, and the service still serves.
    EXPECT_EQ(service.recorder.count(TPIPCEventType::Message), 0u);
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();
    auto ok = TPDictionary::create();
    ok->set("k", TPBoolean::create(true));
    ASSERT_TRUE(client->send(ok));
    EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
    client->cancel();
}

TEST_F(TPIPCHostilePeerTest, FrameWrittenOneByteAtATimeWithItsDescriptorLateStillArrives) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    int fd = rawConnect(TPIPCServicePath(kService, true));
    ASSERT_GE(fd, 0);
    auto data = frame(oneEntry(cat({bytes({0x09}), u32(0)})), 1);
    for (size_t i = 0; i < data.size(); ++i) {
        // The descriptor travels with a byte in the middle of the frame.
        ASSERT_TRUE(sendRaw(fd, {data[i]}, i == 20 ? 1 : 0));
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
    auto message = service.recorder.messages()[0];
    auto passed = message->getAs<TPFileDescriptor>("k");
    ASSERT_TRUE(passed);
    EXPECT_GE(fcntl(passed->fd(), F_GETFD), 0);
    EXPECT_EQ(service.recorder.count(TPIPCEventType::Invalidated), 0u);
    close(fd);
}

TEST_F(TPIPCHostilePeerTest, ClientDropsAServiceThatSendsGarbageAndFailsItsPendingCall) {
    std::string dir = TPIPCRuntimeDirectory(true);
    ASSERT_TRUE(TPIPCEnsureDirectory(dir, 0755));
    std::string path = TPIPCServicePath(kService, true);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);

    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();
    std::atomic<long> code{0};
    auto request = TPDictionary::create();
    request->set("k", TPBoolean::create(true));
    client->sendWithReply(request, [&](const TPDictionaryRef& reply, const TPErrorRef& error) {
        code = reply ? -1 : error->code();
    });
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    char buffer[256];
    ASSERT_GT(recv(peer, buffer, sizeof buffer, 0), 0);  // the request arrived
    // A reply whose header claims a 4 GiB body, with a descriptor attached.
    ASSERT_TRUE(sendRaw(peer, header(kTPIPCFrameFlagIsReply, 1, 1, 0xFFFFFFFFu, 1), 1));
    EXPECT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    EXPECT_TRUE(TPIPCTestWaitUntil([&] { return code.load() == kTPIPCErrorInterrupted; }));
    EXPECT_TRUE(waitLogged("dropping service peer"));
    EXPECT_TRUE(closedByPeer(peer));
    client->cancel();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
    close(peer);
    close(listener);
    unlink(path.c_str());
}

}  // namespace
