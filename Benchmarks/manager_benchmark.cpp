// Location delivery through a real terraposd: the time from asking the
// daemon to send a fix (its control service's PushLocation) until the fix is
// handed to the application, and fixes per second, once through the C
// client's callback alone and once through the location manager's
// didUpdateLocations. Both sides pay the same control round trip, so the
// difference between them is what the manager adds; BM_ControlRoundTripOnly
// is that round trip alone, to be subtracted for the delivery itself.
//
// terraposd is found beside this program in the build tree
// (../Daemon/terraposd/terraposd) or at $TERRAPOSD.
#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "MiG/TPMigServicePort.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/Log/TPSystemLog.h"
#include "System/RunLoop/TPRunLoop.h"
#include "Benchmarks/TPBenchDaemon.h"
#include "Testing/TPDaemonProcess.h"
#include "Benchmarks/TPBenchLoopThread.h"

namespace {

// A daemon in a private runtime directory for one benchmark.
struct Daemon {
    Daemon() {
        TPServicePortCacheClear();
        TPClientSetAgentLookupForTesting([] { return std::shared_ptr<TPPort>(); });
    }
    ~Daemon() { TPClientSetAgentLookupForTesting(nullptr); }

    bool subscribed() { return bench.locationSubscribers() > 0; }
    void push(double latitude, double timestamp) {
        TPClientLocation record = kTPClientLocationInvalid;
        record.coordinate = {latitude, 13.4};
        record.horizontalAccuracy = 5.0;
        record.timestamp = timestamp;
        auto args = TPDictionary::create();
        args->set("Record", TPData::create(&record, sizeof record));
        bench.process().control("PushLocation", args);
    }

    TPBenchDaemon bench{"tp-manager-bench"};
};

void waitFor(const std::atomic<long>& counter, long target) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "delivery did not arrive\n");
            std::abort();
        }
        std::this_thread::yield();
    }
}

// One side of the comparison: something that subscribes and counts fixes.
struct ClientSide {
    std::atomic<long> delivered{0};
    TPClientRef client = nullptr;

    static void callback(TPClientRef, TPClientEvent event, void* info) {
        if (event == kTPClientEventLocation) static_cast<ClientSide*>(info)->delivered.fetch_add(1);
    }
    void start(TPBenchLoopThread& thread, Daemon& daemon) {
        thread.perform([&] {
            TPClientContext context{};
            context.info = this;
            client = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &callback, &context, "com.example.bench", nullptr);
            TPClientStartLocationUpdates(client, -1, kTPClientDistanceFilterNone);
        });
        TPWaitUntil([&] { return daemon.subscribed(); });
    }
    void stop(TPBenchLoopThread& thread) {
        thread.perform([&] {
            TPClientInvalidate(client);
            TPClientRelease(client);
        });
    }
};

struct ManagerSide {
    std::atomic<long> delivered{0};
    TPLocationManagerDelegate delegate;
    TPLocationManagerRef manager;

    void start(TPBenchLoopThread& thread, Daemon& daemon) {
        delegate.didUpdateLocations = [this](TPLocationManager&, const std::vector<TPLocationRef>& locations) {
            delivered.fetch_add(static_cast<long>(locations.size()));
        };
        thread.perform([&] {
            manager = TPLocationManager::initWithEffectiveBundleIdentifier(TPStr("com.example.bench"));
            manager->setDelegate(&delegate);
            manager->startUpdatingLocation();
        });
        TPWaitUntil([&] { return daemon.subscribed(); });
    }
    void stop(TPBenchLoopThread& thread) {
        thread.perform([&] { manager.reset(); });
    }
};

// Push one fix and wait until it is delivered.
template <class Side>
void BM_PushToDelivery(benchmark::State& state) {
    TPIPCIOLoop::shared();
    Daemon daemon;
    TPBenchLoopThread thread;
    Side side;
    side.start(thread, daemon);
    double t = 1000.0;
    for (auto _ : state) {
        long target = side.delivered.load() + 1;
        t += 1.0;
        daemon.push(40.0 + t * 1e-6, t);
        waitFor(side.delivered, target);
    }
    state.SetItemsProcessed(state.iterations());
    side.stop(thread);
}

// The control round trip alone (the same PushLocation, with nobody
// subscribed, so nothing is delivered): subtract it from BM_PushToDelivery to
// read the delivery itself.
void BM_ControlRoundTripOnly(benchmark::State& state) {
    TPIPCIOLoop::shared();
    Daemon daemon;
    double t = 1000.0;
    for (auto _ : state) {
        t += 1.0;
        daemon.push(40.0 + t * 1e-6, t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlRoundTripOnly)->UseRealTime();

// Push a burst of fixes back to back, then wait for all of them.
template <class Side>
void BM_BurstThroughput(benchmark::State& state) {
    TPIPCIOLoop::shared();
    Daemon daemon;
    TPBenchLoopThread thread;
    Side side;
    side.start(thread, daemon);
    const long burst = state.range(0);
    double t = 1000.0;
    for (auto _ : state) {
        long target = side.delivered.load() + burst;
        for (long i = 0; i < burst; ++i) {
            t += 1.0;
            daemon.push(40.0 + t * 1e-6, t);
        }
        waitFor(side.delivered, target);
    }
    state.SetItemsProcessed(state.iterations() * burst);
    side.stop(thread);
}

// The manager's own share of one delivery, in process: decode the payload,
// filter, wrap the record and call the delegate.
void BM_ManagerEventPath(benchmark::State& state) {
    TPIPCIOLoop::shared();
    Daemon daemon;  // a private runtime directory, so the client reaches nothing else
    TPBenchLoopThread thread;
    ManagerSide side;
    side.delegate.didUpdateLocations = [&](TPLocationManager&, const std::vector<TPLocationRef>& l) {
        side.delivered.fetch_add(static_cast<long>(l.size()));
    };
    thread.perform([&] {
        side.manager = TPLocationManager::init();
        side.manager->setDelegate(&side.delegate);
    });
    TPClientLocation record = kTPClientLocationInvalid;
    record.horizontalAccuracy = 5.0;
    double t = 0;
    thread.perform([&] {
        for (auto _ : state) {
            record.timestamp = ++t;
            TPNameValuePair payload;
            payload.set(kTPClientLocationPayloadLocationsKey, TPData::create(&record, sizeof record));
            payload.set(kTPClientLocationPayloadCountKey, 1);
            payload.set(kTPClientEventKey, kTPConnectionMessageLocation);
            side.manager->onClientEvent(kTPClientEventLocation, payload.getDictionary());
        }
    });
    state.SetItemsProcessed(side.delivered.load());
    side.stop(thread);
}
BENCHMARK(BM_ManagerEventPath);

BENCHMARK_TEMPLATE(BM_PushToDelivery, ClientSide)->Name("BM_PushToDelivery/CClient")->UseRealTime();
BENCHMARK_TEMPLATE(BM_PushToDelivery, ManagerSide)->Name("BM_PushToDelivery/Manager")->UseRealTime();
BENCHMARK_TEMPLATE(BM_BurstThroughput, ClientSide)->Name("BM_BurstThroughput/CClient")->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_BurstThroughput, ManagerSide)->Name("BM_BurstThroughput/Manager")->Arg(8)->UseRealTime();

}  // namespace
