// The daemon connection end to end: request/reply round trips from a
// connection (and a connection client) through a real terraposd process,
// side by side with a raw SOCK_SEQPACKET ping-pong between two processes, and
// one-way throughput of small messages on one connection.
//
// terraposd is found beside this program in the build tree
// (../Daemon/terraposd/terraposd) or at $TERRAPOSD.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Daemon/Core/TPConnection.h"
#include "Daemon/Core/TPConnectionClient.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/Log/TPSystemLog.h"
#include "Benchmarks/TPBenchDaemon.h"
#include "Testing/TPDaemonProcess.h"
#include "Benchmarks/TPBenchRawRoundTrip.h"

namespace {

constexpr const char* kWatchdog = "kTPConnectionMessageWatchdog";

BENCHMARK(BM_RawSeqpacketRoundTrip)->UseRealTime();

// A connection message with reply, answered by the daemon's session.
void BM_ConnectionRoundTripThroughTerraposd(benchmark::State& state) {
    TPBenchDaemon daemon("tp-connection-bench");
    auto queue = TPDispatchQueue::create("bench.connection");
    auto connection = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, queue);
    TPConnectionMessage message(kWatchdog);
    TPDispatchSemaphore done;
    auto onReply = [&](std::shared_ptr<TPConnectionMessage> reply) {
        if (!reply) std::abort();
        done.signal();
    };
    connection->sendMessageWithReply(message, onReply);
    done.wait();
    for (auto _ : state) {
        connection->sendMessageWithReply(message, onReply);
        done.wait();
    }
    TPConnection::teardown(std::move(connection));
    queue->sync([] {});
}
BENCHMARK(BM_ConnectionRoundTripThroughTerraposd)->UseRealTime();

// The same through the connection client (one hop onto its work queue).
void BM_ConnectionClientRoundTripThroughTerraposd(benchmark::State& state) {
    TPBenchDaemon daemon("tp-connection-bench");
    auto owner = TPDispatchQueue::create("bench.owner");
    auto client = std::make_unique<TPConnectionClient>(kTPDaemonRegistrationServiceName, owner,
                                                       "kTPConnectionMessageRegistration");
    TPConnectionMessage message(kWatchdog);
    TPDispatchSemaphore done;
    auto onReply = [&](std::shared_ptr<TPConnectionMessage> reply) {
        if (!reply) std::abort();
        done.signal();
    };
    client->sendMessageWithReply(message, onReply);
    done.wait();
    for (auto _ : state) {
        client->sendMessageWithReply(message, onReply);
        done.wait();
    }
    client.reset();
}
BENCHMARK(BM_ConnectionClientRoundTripThroughTerraposd)->UseRealTime();

// One-way messages on one connection; each batch ends with a round trip, so
// the time covers the daemon handling all of them.
void BM_ConnectionOneWayThroughput(benchmark::State& state) {
    TPBenchDaemon daemon("tp-connection-bench");
    auto queue = TPDispatchQueue::create("bench.connection");
    auto connection = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, queue);
    TPConnectionMessage message(kWatchdog);
    TPDispatchSemaphore done;
    auto onReply = [&](std::shared_ptr<TPConnectionMessage> reply) {
        if (!reply) std::abort();
        done.signal();
    };
    connection->sendMessageWithReply(message, onReply);
    done.wait();
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch;) {
            if (connection->sendMessage(message))
                ++i;
            else
                std::this_thread::yield();  // the send queue is at its bound
        }
        connection->sendMessageWithReply(message, onReply);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    TPConnection::teardown(std::move(connection));
    queue->sync([] {});
}
BENCHMARK(BM_ConnectionOneWayThroughput)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
