// Keyed archives of value types: an array of 1,000 locations encoded to bytes
// and decoded back (secure, as the manager and the daemon decode them), plus
// the same through the sequential archive. Setup stays outside the loop.
#include <benchmark/benchmark.h>

#include <vector>

#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Archive/TPSequentialArchive.h"

namespace {

// Builds the shared input of the four benchmarks from the index alone, so encode and decode runs
// work on equal data. Index 999, for example, gives the coordinate 37.0999, -122.0999 and a date
// of 700000999.
TPArrayRef locations(size_t count) {
    auto array = TPArray::create();
    array->reserve(count);
    for (size_t i = 0; i < count; ++i) {
        double d = static_cast<double>(i);
        array->append(TPLocation::initWithCoordinate({37.0 + d * 1e-4, -122.0 - d * 1e-4}, 10.0 + d, 5.0, 3.0,
                                                     d, 1.5, TPDate::create(700000000.0 + d)));
    }
    return array;
}

void BM_KeyedEncodeLocations(benchmark::State& state) {
    TPArrayRef array = locations(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        // Starting each pass empty keeps the size read after the loop that of one archive, not a
        // sum over passes.
        bytes.clear();
        if (!TPKeyedArchiver::archivedData(array, bytes)) state.SkipWithError("archive failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    // With the argument 1000, each pass counts as 1,000 items, so items per second means locations
    // per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_KeyedEncodeLocations)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_KeyedDecodeLocations(benchmark::State& state) {
    // Registration precedes the decode, which names its classes by string, and stays outside the
    // timed loop.
    TPEnsureValueTypeArchiveClassesRegistered();
    std::vector<uint8_t> bytes;
    TPKeyedArchiver::archivedData(locations(static_cast<size_t>(state.range(0))), bytes);
    for (auto _ : state) {
        // The class list names the container as well as its elements. The result goes out of scope
        // within the pass, so releasing it is timed too.
        TPObjectRef back =
            TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPArray", "TPLocation"}, bytes.data(), bytes.size());
        if (!back) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(back.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyedDecodeLocations)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SequentialEncodeLocations(benchmark::State& state) {
    TPArrayRef array = locations(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new archiver per pass keeps earlier output out of this one; its construction and
        // destruction count towards the time.
        TPSequentialArchiver archiver;
        archiver.encodeObject(array);
        benchmark::DoNotOptimize(archiver.data().size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SequentialEncodeLocations)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SequentialDecodeLocations(benchmark::State& state) {
    TPEnsureValueTypeArchiveClassesRegistered();
    TPSequentialArchiver archiver;
    archiver.encodeObject(locations(static_cast<size_t>(state.range(0))));
    std::vector<uint8_t> bytes = archiver.data();
    for (auto _ : state) {
        // Each pass needs a new coder to begin again at the first byte. One decodeObject matches
        // the single encodeObject above, which wrote the whole array as one object.
        TPSequentialUnarchiver coder(bytes.data(), bytes.size());
        TPObjectRef back = coder.decodeObject();
        if (!back) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(back.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SequentialDecodeLocations)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
