// The daemon's RPC services end to end: RpcGetLocationServicesEnabled (a
// simple query answered from the daemon's state) and TPGetLocationDefault (a
// reply with out-of-line property-list data) against a real terraposd
// process, with 1, 4 and 16 threads calling at once.
//
// terraposd is found beside this program in the build tree
// (../Daemon/terraposd/terraposd) or at $TERRAPOSD.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "MiG/TPSystemFunctions.h"
#include "System/Log/TPSystemLog.h"
#include "Benchmarks/TPBenchDaemon.h"
#include "Benchmarks/TPBenchRawRoundTrip.h"
#include "Testing/TPDaemonProcess.h"

namespace {

// One daemon for the whole program, started on first use (benchmarks with
// threads share it), stopped at exit.
struct Daemon {
    Daemon() {
        TPServicePortCacheClear();
        if (!TPSetLocationDefault(TPStr("BenchKey"), TPStr("a value of some length"))) std::abort();
    }
    TPBenchDaemon bench{"tp-daemon-rpc-bench"};
};

Daemon& daemon() {
    // Never destroyed (threads of later benchmarks may still use it), but its
    // terraposd is stopped and its directory removed when the program exits.
    static Daemon* d = [] {
        auto* made = new Daemon();
        std::atexit([] {
            daemon().bench.process().stop();
            std::error_code ec;
            std::filesystem::remove_all(daemon().bench.dir(), ec);
        });
        return made;
    }();
    return *d;
}

void BM_RpcGetLocationServicesEnabled(benchmark::State& state) {
    daemon();
    TPPortRef port = TPGetSynchronousServicePort();
    int32_t value = 0;
    for (auto _ : state) {
        if (RpcGetLocationServicesEnabled(port, &value) != 0) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcGetLocationServicesEnabled)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// One call at a time, each beside a raw round trip (Benchmarks/TPBenchRawRoundTrip.h).
void BM_RpcGetLocationServicesEnabledSideBySide(benchmark::State& state) {
    daemon();
    TPPortRef port = TPGetSynchronousServicePort();
    int32_t value = 0;
    TPBenchSideBySideWithRaw(state, [&] { return RpcGetLocationServicesEnabled(port, &value) == 0; });
}
BENCHMARK(BM_RpcGetLocationServicesEnabledSideBySide);

// A routine that goes through the daemon's queue.
void BM_RpcGetAuthorizationStatusSideBySide(benchmark::State& state) {
    daemon();
    TPPortRef port = TPGetSynchronousServicePort();
    int32_t value = 0;
    TPBenchSideBySideWithRaw(state, [&] {
        return RpcGetAuthorizationStatus(port, "com.example.bench", "/usr/bin/bench", &value) == 0;
    });
}
BENCHMARK(BM_RpcGetAuthorizationStatusSideBySide);

void BM_TPGetLocationDefault(benchmark::State& state) {
    daemon();
    auto key = TPStr("BenchKey");
    for (auto _ : state) {
        auto value = TPGetLocationDefault(key);
        if (!value) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TPGetLocationDefault)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
