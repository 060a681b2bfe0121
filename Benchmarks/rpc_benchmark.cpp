// Round trips of the RPC layer against the plain mechanism under it: a
// SOCK_SEQPACKET ping-pong between two processes. The service runs in a
// child process forked before main (no threads exist yet), which serves
//  - a raw echo on a socket pair,
//  - the raw echo again, answering on a socket pair passed with each
//    request (the reply-right pattern without the RPC layers),
//  - ".synchronous" with RpcGetLocationServicesEnabled on a serial queue as
//    the daemon runs it (the routine marked inline, as the daemon marks it),
//    RpcGetPrivateMode there unmarked (it takes the queue hop), and the same
//    routines under a second name with no queue at all.
// The *SideBySide benchmarks interleave each call with one raw round trip
// and report both medians and their ratio (Benchmarks/TPBenchRawRoundTrip.h).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Benchmarks/TPBenchRawRoundTrip.h"
#include "MiG/TPMigServer.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCPaths.h"

namespace {

constexpr char kInlineService[] = "com.example.rpc.benchmark.inline";

int gRawSocket = -1;       // parent's end of the raw echo pair
int gReplyRightSocket = -1;  // parent's end of the passed-reply-right echo pair
pid_t gChild = -1;

void echoLoop(int fd) {
    uint8_t buf[256];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) _exit(0);
        (void)send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
}

void replyRightLoop(int fd) {
    for (;;) {
        std::vector<uint8_t> bytes;
        std::vector<TPPortFd> fds;
        if (TPPortSocket::receiveDatagram(fd, 256, bytes, fds) != TPPortSocket::Receive::Message) _exit(0);
        if (fds.empty()) continue;
        (void)TPPortSocket::sendDatagram(fds[0].get(), bytes.data(), 40 < bytes.size() ? 40 : bytes.size(), nullptr,
                                         0);
    }
}

[[noreturn]] void serve(int raw, int replyRight) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::thread([raw] { echoLoop(raw); }).detach();
    std::thread([replyRight] { replyRightLoop(replyRight); }).detach();
    auto mig = std::make_shared<TPMigServer>();
    mig->setRoutine(kTPRpcGetLocationServicesEnabled, [](const TPMigRequest&, TPMigReplyOutputs& out) {
        out.value = 1;
        return 0;
    });
    mig->setRoutine(kTPRpcGetPrivateMode, [](const TPMigRequest&, TPMigReplyOutputs& out) {
        out.value = 1;
        return 0;
    });
    mig->setRunsInline(kTPRpcGetLocationServicesEnabled);
    auto queued = TPMigServer::listen(kTPMigSynchronousServiceName, true,
                                      TPDispatchQueue::create("rpc.benchmark.service"), mig);
    auto inlined = TPMigServer::listen(kInlineService, true, nullptr, mig);
    if (!queued || !inlined) _exit(1);
    for (;;) pause();
}

// Forks the service before main.
struct ChildService {
    std::string dir;
    ChildService() {
        char pattern[] = "/tmp/tp-rpc-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", dir.c_str(), 1);
        int raw[2], right[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0 ||
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, right) != 0)
            std::abort();
        gChild = fork();
        if (gChild == 0) {
            close(raw[0]);
            close(right[0]);
            serve(raw[1], right[1]);
        }
        close(raw[1]);
        close(right[1]);
        gRawSocket = raw[0];
        gReplyRightSocket = right[0];
    }
    ~ChildService() {
        if (gChild > 0) {
            kill(gChild, SIGKILL);
            waitpid(gChild, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
} gService;

TPPortRef waitForPort(const char* name) {
    for (int i = 0; i < 500; ++i) {
        if (auto port = TPPort::lookUp(name, true)) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

void BM_RawSeqpacketPingPong(benchmark::State& state) {
    uint8_t request[36] = {}, reply[64];
    for (auto _ : state) {
        if (send(gRawSocket, request, sizeof request, MSG_NOSIGNAL) != sizeof request) state.SkipWithError("send");
        if (recv(gRawSocket, reply, sizeof reply, 0) <= 0) state.SkipWithError("recv");
    }
}
BENCHMARK(BM_RawSeqpacketPingPong);

// The raw ping-pong plus a fresh socket pair passed with each request and
// answered on: the reply-right cost alone.
void BM_RawSeqpacketWithPassedReplyRight(benchmark::State& state) {
    uint8_t request[36] = {}, reply[64];
    for (auto _ : state) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) state.SkipWithError("socketpair");
        TPPortFd mine(pair[0]), theirs(pair[1]);
        int fd = theirs.get();
        if (TPPortSocket::sendDatagram(gReplyRightSocket, request, sizeof request, &fd, 1) != 0)
            state.SkipWithError("send");
        theirs.reset();
        if (recv(mine.get(), reply, sizeof reply, 0) <= 0) state.SkipWithError("recv");
    }
}
BENCHMARK(BM_RawSeqpacketWithPassedReplyRight);

void rpcRoundTrip(benchmark::State& state, const TPPortRef& port) {
    if (!port) {
        state.SkipWithError("no service");
        return;
    }
    int32_t enabled = 0;
    for (auto _ : state) {
        if (RpcGetLocationServicesEnabled(port, &enabled) != 0 || enabled != 1) state.SkipWithError("call failed");
    }
}

void BM_RpcGetLocationServicesEnabled(benchmark::State& state) {
    static TPPortRef port = [] {
        waitForPort(kTPMigSynchronousServiceName);
        return TPGetSynchronousServicePort();
    }();
    rpcRoundTrip(state, port);
}
BENCHMARK(BM_RpcGetLocationServicesEnabled);

void BM_RpcGetLocationServicesEnabledInlineServer(benchmark::State& state) {
    static TPPortRef port = waitForPort(kInlineService);
    rpcRoundTrip(state, port);
}
BENCHMARK(BM_RpcGetLocationServicesEnabledInlineServer);

TPPortRef synchronousPort() {
    static TPPortRef port = [] {
        waitForPort(kTPMigSynchronousServiceName);
        return TPGetSynchronousServicePort();
    }();
    return port;
}

void BM_RpcSideBySide(benchmark::State& state) {
    TPPortRef port = synchronousPort();
    int32_t value = 0;
    TPBenchSideBySideWithRaw(state, [&] { return RpcGetLocationServicesEnabled(port, &value) == 0 && value == 1; });
}
BENCHMARK(BM_RpcSideBySide);

// A routine that takes the queue hop.
void BM_RpcQueuedSideBySide(benchmark::State& state) {
    TPPortRef port = synchronousPort();
    int32_t value = 0;
    TPBenchSideBySideWithRaw(state, [&] { return RpcGetPrivateMode(port, &value) == 0 && value == 1; });
}
BENCHMARK(BM_RpcQueuedSideBySide);

void BM_RpcInlineServerSideBySide(benchmark::State& state) {
    static TPPortRef port = waitForPort(kInlineService);
    int32_t value = 0;
    TPBenchSideBySideWithRaw(state, [&] { return RpcGetLocationServicesEnabled(port, &value) == 0 && value == 1; });
}
BENCHMARK(BM_RpcInlineServerSideBySide);

// Many callers on the one cached right; items per second is the throughput.
void BM_RpcConcurrentCallers(benchmark::State& state) {
    static TPPortRef port = [] {
        waitForPort(kTPMigSynchronousServiceName);
        return TPGetSynchronousServicePort();
    }();
    int32_t enabled = 0;
    for (auto _ : state) {
        if (RpcGetLocationServicesEnabled(port, &enabled) != 0) state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcConcurrentCallers)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
