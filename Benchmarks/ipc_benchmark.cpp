// Message-dictionary IPC between two processes, against a raw SOCK_SEQPACKET
// ping-pong: the request/reply round trip, and one-way throughput of small
// messages on one connection (end to end: the count covers messages the
// server has handled).
//
// The server is this program run again with TP_IPC_BENCH_SERVER set (a fresh
// process, so that no thread of the parent is lost in a fork); it answers
// every request with the request itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCListener.h"
#include "Benchmarks/TPBenchRawRoundTrip.h"

namespace {

constexpr const char* kService = "com.orvane.bench.ipc";

// ---- the server process ----

[[noreturn]] void runServer() {
    auto queue = TPDispatchQueue::create("bench.server");
    std::atomic<uint64_t> handled{0};
    std::vector<TPIPCConnectionRef> peers;
    auto listener = TPIPCListener::create(kService, true, queue, [&](const TPIPCConnectionRef& peer) {
        peers.push_back(peer);
        peer->setEventHandler([&](const TPIPCEvent& e) {
            if (e.type != TPIPCEventType::Message) return;
            ++handled;
            if (e.reply) {
                auto reply = e.reply->createReply();
                reply->set("n", TPNumber::createUInt64(handled.load()));
                e.reply->sendReply(reply);
            }
        });
        peer->resume();
    });
    if (!listener) _exit(2);
    // Tell the parent we are ready, then serve until it closes the pipe.
    char ready = 'r';
    if (write(STDOUT_FILENO, &ready, 1) != 1) _exit(3);
    char b;
    while (read(STDIN_FILENO, &b, 1) > 0) {
    }
    listener->cancel();
    _exit(0);
}

struct ServerLauncher {
    ServerLauncher() {
        if (std::getenv("TP_IPC_BENCH_SERVER")) runServer();
    }
} gLauncher;

struct ServerProcess {
    pid_t pid = -1;
    int toChild = -1;

    ServerProcess() {
        char dir[] = "/tmp/tp-ipc-bench-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        runtime = dir;
        setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", runtime.c_str(), 1);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setenv("TP_IPC_BENCH_SERVER", "1", 1);
            execl("/proc/self/exe", "ipc_benchmark_server", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        char ready = 0;
        if (read(out[0], &ready, 1) != 1) std::abort();
        close(out[0]);
    }
    ~ServerProcess() {
        close(toChild);
        int status;
        waitpid(pid, &status, 0);
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    std::string runtime;
};

TPDictionaryRef smallMessage(int64_t i) {
    auto d = TPDictionary::create();
    d->set("kTPConnectionMessageNameKey", TPString::createTrusted("kTPConnectionMessagePing"));
    d->set("i", TPNumber::createInt64(i));
    return d;
}

// ---- benchmarks ----

BENCHMARK(BM_RawSeqpacketRoundTrip)->UseRealTime();

void BM_IPCRoundTrip(benchmark::State& state) {
    ServerProcess server;
    auto queue = TPDispatchQueue::create("bench.client");
    auto client = TPIPCConnection::createClient(kService, true, queue);
    client->setEventHandler([](const TPIPCEvent&) {});
    client->resume();
    auto message = smallMessage(1);
    if (!client->sendWithReplySync(message, 5.0)) std::abort();
    for (auto _ : state) {
        auto reply = client->sendWithReplySync(message, 5.0);
        if (!reply) std::abort();
        benchmark::DoNotOptimize(reply);
    }
    client->cancel();
}
BENCHMARK(BM_IPCRoundTrip)->UseRealTime();

// Round trips with the reply delivered to a handler on the target queue.
void BM_IPCRoundTripAsyncReply(benchmark::State& state) {
    ServerProcess server;
    auto queue = TPDispatchQueue::create("bench.client");
    auto client = TPIPCConnection::createClient(kService, true, queue);
    client->setEventHandler([](const TPIPCEvent&) {});
    client->resume();
    auto message = smallMessage(1);
    TPDispatchSemaphore done;
    for (auto _ : state) {
        client->sendWithReply(message, [&](const TPDictionaryRef&, const TPErrorRef&) { done.signal(); });
        done.wait();
    }
    client->cancel();
}
BENCHMARK(BM_IPCRoundTripAsyncReply)->UseRealTime();

void BM_IPCOneWayThroughput(benchmark::State& state) {
    ServerProcess server;
    auto queue = TPDispatchQueue::create("bench.client");
    auto client = TPIPCConnection::createClient(kService, true, queue);
    client->setEventHandler([](const TPIPCEvent&) {});
    client->resume();
    const int64_t batch = state.range(0);
    auto message = smallMessage(1);
    if (!client->sendWithReplySync(message, 5.0)) std::abort();
    for (auto _ : state) {
        for (int64_t i = 0; i < batch;) {
            if (client->send(message)) {
                ++i;
            } else {
                std::this_thread::yield();  // the send queue is at its bound: let it drain
            }
        }
        // Ordered after the batch: returns once the server has handled it all.
        if (!client->sendWithReplySync(message, 10.0)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    client->cancel();
}
BENCHMARK(BM_IPCOneWayThroughput)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
