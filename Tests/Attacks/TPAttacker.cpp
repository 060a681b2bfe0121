// tp_attacker MODE COUNT: one hostile local user's attack on terraposd,
// over plain sockets. It sets the attack up, prints "ready" on stdout, holds
// everything until its standard input closes, and exits. The attack tests
// run it (as another uid where they can) and check that honest clients are
// still served meanwhile.
//
// Modes (COUNT connections or requests each):
//   connections      connect to the registration service and say nothing
//   descriptors      each connection starts a frame announcing 16 descriptors
//                    and passes them, then stalls
//   bytes            each connection announces a 16 MiB frame and sends 1 MiB
//   half-header      each connection sends half a frame header, then stalls
//   amplify          register, then send a message whose payload is a
//                    COUNT-level shared-reference diamond (a few hundred bytes)
//   toggle           COUNT connections register and switch their location
//                    subscription on and off as fast as they can
//   stuffed-replies  100 × COUNT requests to the synchronous RPC service on
//                    one connection whose replies are never read
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Protocol/TPProtocolNames.h"
#include "Daemon/Core/TPConnection.h"
#include "Daemon/Core/TPConnectionMessage.h"
#include "MiG/TPMigRoutines.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCFrame.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPort.h"

namespace {

int connectTo(const std::string& path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendWithFds(int fd, const void* bytes, size_t length, const std::vector<int>& fds) {
    iovec iov{const_cast<void*>(bytes), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

TPIPCFrameHeader header(uint32_t bodyLength, uint32_t fdCount) {
    return TPIPCFrameHeader{kTPIPCFrameMagic, kTPIPCFrameVersion, 0, 1, 0, bodyLength, fdCount};
}

TPDictionaryRef diamond(int levels) {
    TPObjectRef next = TPStr("x");
    TPArrayRef top;
    for (int i = 0; i < levels; ++i) next = top = TPArray::create({next, next});
    auto payload = TPDictionary::create();
    payload->set("kTPConnectionMessageSubscribeKey", TPBoolean::create(true));
    payload->set("kTPConnectionMessageNameKey", TPStr("attack"));
    payload->set("kTPConnectionMessageRegionTypeKey", TPNumber::createInt32(0));
    payload->set("graph", top);
    return payload;
}

TPNameValuePair registration(const char* identifier) {
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageBundleIdentifierKey, identifier);
    return payload;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tp_attacker MODE COUNT\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int count = std::atoi(argv[2]);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string registrationPath = TPIPCServicePath(kTPDaemonRegistrationServiceName, true);
    std::vector<int> held;
    std::vector<std::unique_ptr<TPConnection>> connections;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto queue = TPDispatchQueue::create("attacker");

    if (mode == "connections" || mode == "descriptors" || mode == "bytes" || mode == "half-header") {
        for (int i = 0; i < count; ++i) {
            int fd = connectTo(registrationPath, SOCK_STREAM);
            if (fd < 0) continue;  // refused or out of descriptors: keep what we have
            held.push_back(fd);
            if (mode == "descriptors") {
                std::vector<int> fds;
                for (int k = 0; k < 16; ++k) fds.push_back(memfd_create("tp-attack", MFD_CLOEXEC));
                TPIPCFrameHeader h = header(64, 16);
                sendWithFds(fd, &h, sizeof h, fds);
                for (int f : fds) close(f);
            } else if (mode == "bytes") {
                TPIPCFrameHeader h = header(kTPIPCMaxBodyLength, 0);
                std::vector<uint8_t> part(sizeof h + (1u << 20), 0);
                std::memcpy(part.data(), &h, sizeof h);
                part[sizeof h] = 0x08;
                size_t done = 0;
                while (done < part.size()) {
                    ssize_t n = send(fd, part.data() + done, part.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            } else if (mode == "half-header") {
                TPIPCFrameHeader h = header(8, 0);
                send(fd, &h, sizeof h / 2, MSG_NOSIGNAL);
            }
        }
    } else if (mode == "amplify") {
        auto c = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, queue);
        c->sendMessage(TPConnectionMessage(kTPConnectionMessageRegistration, registration("com.example.attacker")));
        c->sendMessage(TPConnectionMessage(kTPConnectionMessageRegionMonitoring, TPNameValuePair(diamond(count))));
        c->sendMessage(TPConnectionMessage(kTPConnectionMessageLocation, TPNameValuePair(diamond(count))));
        connections.push_back(std::move(c));
    } else if (mode == "toggle") {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                auto q = TPDispatchQueue::create("attacker.toggle");
                auto c = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, q);
                std::string id = "com.example.toggler" + std::to_string(i);
                c->sendMessage(TPConnectionMessage(kTPConnectionMessageRegistration, registration(id.c_str())));
                for (bool on = true; !stop.load(); on = !on) {
                    TPNameValuePair p;
                    p.set(kTPConnectionMessageSubscribeKey, on);
                    if (!c->sendMessage(TPConnectionMessage(kTPConnectionMessageLocation, p)))
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                TPConnection::teardown(std::move(c));
            });
        }
    } else if (mode == "stuffed-replies") {
        int fd = connectTo(TPIPCServicePath(kTPMigSynchronousServiceName, true), SOCK_SEQPACKET);
        if (fd >= 0) held.push_back(fd);
        // Each request is numbered and wants a reply, and none is read:
        // far more replies than the connection holds.
        for (int i = 1; fd >= 0 && i <= count * 100; ++i) {
            TPPortHeader h{TPPortBits(kTPPortTypeCopySend, kTPPortTypeMakeSendOnce), sizeof(TPPortHeader), 0,
                           static_cast<uint32_t>(i), 0, kTPRpcPingDaemon};
            if (send(fd, &h, sizeof h, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h)) break;
        }
    } else {
        std::fprintf(stderr, "tp_attacker: unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("ready %zu\n", held.size() + connections.size() + threads.size());
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    for (auto& c : connections) TPConnection::teardown(std::move(c));
    for (int fd : held) close(fd);
    return 0;
}
