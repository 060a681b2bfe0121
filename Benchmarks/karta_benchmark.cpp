// The offline map service against the real gazetteer: opening (mapping and
// checking) the data file, raw nearest-place look-ups, full reverse geocodes
// (with the map item and its address) and forward geocodes of place names.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "Karta/KRTGazetteer.h"
#include "Karta/KRTMapService.h"

namespace {

// The path is worked out on the first call and kept, so later calls cost the timed loop in
// BM_KartaOpen no more than a reference.
const std::string& path() {
    static const std::string p = karta::Gazetteer::defaultPath();
    return p;
}

// The second number in statm is the resident size in pages. With 4096-byte pages the factor is 4,
// so 1000 pages give 4000 KiB. A file that cannot be opened or parsed gives 0.
long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Points near real places (within ~20 km), as reverse requests mostly are.
std::vector<KRTCoordinate> queries(const karta::Gazetteer& g, size_t n) {
    // The fixed seed gives the same points on every run over the same data, so the nearest and
    // reverse timings cover identical queries.
    std::mt19937 rng(42);
    // Both bounds are inclusive, hence the minus one; the gazetteer must hold at least one place,
    // or the subtraction wraps round.
    std::uniform_int_distribution<size_t> pick(0, g.places().size() - 1);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    std::vector<KRTCoordinate> out;
    for (size_t i = 0; i < n; ++i) {
        const auto& p = g.place(static_cast<uint32_t>(pick(rng)));
        // Coordinates are stored in millionths of a degree: 48858222 becomes 48.858222. Clamping
        // keeps the shifted point in range, so 179.9 + 0.2 ends at 180 and does not wrap to the
        // other side.
        out.push_back({std::clamp(p.latitudeE6 * 1e-6 + jitter(rng), -90.0, 90.0),
                       std::clamp(p.longitudeE6 * 1e-6 + jitter(rng), -180.0, 180.0)});
    }
    return out;
}

void BM_KartaOpen(benchmark::State& state) {
    long before = residentKiB(), after = before;
    for (auto _ : state) {
        std::string why;
        auto g = karta::Gazetteer::open(path(), &why);
        if (!g) {
            state.SkipWithError(why.c_str());
            return;
        }
        // Taken while g is still open, so the pages it has touched are counted; g is released at
        // the end of each iteration and the next one opens the file again.
        after = residentKiB();
        benchmark::DoNotOptimize(g);
    }
    state.counters["rss_growth_KiB"] = double(after - before);
    state.counters["rss_KiB"] = double(after);
}
BENCHMARK(BM_KartaOpen)->Unit(benchmark::kMillisecond);

void BM_KartaNearest(benchmark::State& state) {
    auto g = karta::Gazetteer::open(path());
    if (!g) return state.SkipWithError("no gazetteer");
    auto qs = queries(*g, 4096);
    size_t i = 0;
    karta::Gazetteer::Neighbor out[16];
    for (auto _ : state) {
        // The mask works as a modulo because 4096 is a power of two: index 4096 returns to 0. It
        // must change together with the query count.
        const auto& q = qs[i++ & 4095];
        benchmark::DoNotOptimize(g->nearest(karta::Gazetteer::Tree::Places, q.latitude, q.longitude,
                                            kKRTReverseMaxMeters, out, 16));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KartaNearest);

void BM_KartaReverseGeocode(benchmark::State& state) {
    auto service = KRTMapService::serviceWithGazetteerAtPath(path());
    auto g = service->gazetteer();
    if (!g) return state.SkipWithError("no gazetteer");
    auto qs = queries(*g, 4096);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(service->reverseGeocode(qs[i++ & 4095], nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KartaReverseGeocode);

void BM_KartaForwardGeocode(benchmark::State& state) {
    auto service = KRTMapService::serviceWithGazetteerAtPath(path());
    if (!service->gazetteer()) return state.SkipWithError("no gazetteer");
    // Mixes plain names, names with a region or country, lower case, an accented name and a
    // cut-off one. The reported time is an average over these twelve, so changing the list changes
    // the result.
    const std::vector<std::string> texts = {"Paris",          "zurich",        "Springfield, USA", "London, UK",
                                            "São Paulo",      "tokyo, japan",  "Berlin, Germany",  "Paris, TX, USA",
                                            "Lagos, Nigeria", "Melbourne",     "Springfiel",       "Kyiv"};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(service->forwardGeocode(texts[i++ % texts.size()], 5, nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KartaForwardGeocode);

}  // namespace
