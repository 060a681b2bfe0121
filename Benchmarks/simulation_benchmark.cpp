// Simulated locations through a real terraposd, one location per message as
// the simulation manager (and `terrapos simulate`) sends a track: the time to
// append N points and have the daemon confirm them (flush). The cost per
// point should not grow with N: the daemon handles each append in time
// independent of the points before it.
//
// terraposd: $TERRAPOSD or the build tree's Daemon/terraposd/terraposd.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Benchmarks/TPBenchDaemon.h"
#include "Client/TPClientRecords.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "MiG/TPMigSimulation.h"
#include "System/IPC/TPIPCIOLoop.h"

namespace {

void BM_SimulateAppendPoints(benchmark::State& state) {
    TPIPCIOLoop::shared();
    TPBenchDaemon daemon("tp-sim-bench", {"--fixed", "48.2,16.37,5"});
    TPSimulationServicePortCacheClear();
    auto manager = TPSimulationManager::init();
    const int64_t points = state.range(0);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        manager->clearSimulatedLocations();
        for (int64_t i = 0; i < points; ++i) {
            TPClientLocation record = kTPClientLocationInvalid;
            record.coordinate = {48.0 + static_cast<double>(i % 1000) * 1e-4, 16.0};
            record.horizontalAccuracy = 5.0;
            record.timestamp = 700000000.0 + static_cast<double>(i);
            manager->appendSimulatedLocation(TPLocation::initWithClientLocation(record));
        }
        manager->flush();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["per_point_us"] = seconds * 1e6 / static_cast<double>(points * state.iterations());
    TPSimulationServicePortCacheClear();
}
BENCHMARK(BM_SimulateAppendPoints)->Arg(5000)->Arg(10000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
