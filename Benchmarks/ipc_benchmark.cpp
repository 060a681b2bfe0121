// Message-dictionary IPC between two processes, against a raw SOCK_SEQPACKET
// ping-pong: the request/reply round trip, and one-way throughput of small
// messages on one connection (end to end: the count covers messages the
// server has handled).
//
// The server is the shared echo process (Benchmarks/TPBenchEchoServer.h).
// The D-Bus reference is a method call through sd-bus to an echo service on
// a private dbus-daemon (Benchmarks/TPBenchSdBusEcho.h), in the same run.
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
#include "Benchmarks/TPBenchEchoServer.h"
#include "Benchmarks/TPBenchRawRoundTrip.h"
#include "Benchmarks/TPBenchSdBusEcho.h"

namespace {

TPDictionaryRef smallMessage(int64_t i) {
    auto d = TPDictionary::create();
    d->set("kTPConnectionMessageNameKey", TPString::createTrusted("kTPConnectionMessagePing"));
    d->set("i", TPNumber::createInt64(i));
    return d;
}

// ---- benchmarks ----

BENCHMARK(BM_RawSeqpacketRoundTrip)->UseRealTime();

void BM_IPCRoundTrip(benchmark::State& state) {
    TPBenchEchoProcess server;
    auto queue = TPDispatchQueue::create("bench.client");
    auto client = TPIPCConnection::createClient(kTPBenchEchoService, true, queue);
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

#ifdef TP_HAVE_SDBUS
// The same request and reply as a D-Bus method call (one 64-bit argument and
// result) through the bus daemon.
void BM_SdBusMethodCallRoundTrip(benchmark::State& state) {
    TPBenchSdBusEchoProcess bus;
    if (!bus.ok() || !bus.call(0)) {
        state.SkipWithError("no private bus");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        if (!bus.call(++i)) {
            state.SkipWithError("call failed");
            break;
        }
    }
}
BENCHMARK(BM_SdBusMethodCallRoundTrip)->UseRealTime();

// The two round trips alternately, so that both run under the same load:
// ipc_ns, sdbus_ns and sdbus_per_ipc (medians).
void BM_IPCVersusSdBusSideBySide(benchmark::State& state) {
    TPBenchEchoProcess server;
    TPBenchSdBusEchoProcess bus;
    if (!bus.ok() || !bus.call(0)) {
        state.SkipWithError("no private bus");
        return;
    }
    auto queue = TPDispatchQueue::create("bench.client");
    auto client = TPIPCConnection::createClient(kTPBenchEchoService, true, queue);
    client->setEventHandler([](const TPIPCEvent&) {});
    client->resume();
    auto message = smallMessage(1);
    if (!client->sendWithReplySync(message, 5.0)) std::abort();
    int64_t i = 0;
    TPBenchAlternate(
        state, "ipc", [&] { return client->sendWithReplySync(message, 5.0) != nullptr; }, "sdbus",
        [&] { return bus.call(++i); });
    client->cancel();
}
BENCHMARK(BM_IPCVersusSdBusSideBySide)->UseRealTime();
#endif

// Round trips with the reply delivered to a handler on the target queue.
void BM_IPCRoundTripAsyncReply(benchmark::State& state) {
    TPBenchEchoProcess server;
    auto queue = TPDispatchQueue::create("bench.client");
    auto client = TPIPCConnection::createClient(kTPBenchEchoService, true, queue);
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
    TPBenchEchoProcess server;
    auto queue = TPDispatchQueue::create("bench.client");
    auto client = TPIPCConnection::createClient(kTPBenchEchoService, true, queue);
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
