// Geocoding end to end through TPGeocoder: each iteration makes one request,
// which hops to the geocoder's queue, is submitted on the main thread, looked
// up on the ticket's queue, turned into placemarks on the geocoder's queue
// and answered on the main thread, which the benchmark's thread runs.
// Compare with karta_benchmark's direct look-ups for the cost of the hops.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Framework/Terrapos/TPGeocoder.h"
#include "Karta/KRTGazetteer.h"
#include "System/RunLoop/TPRunLoop.h"

namespace {

// Points within ~20 km of real places, as reverse requests mostly are.
std::vector<TPLocationRef> queries(size_t n) {
    auto g = KRTMapService::sharedService()->gazetteer();
    std::vector<TPLocationRef> out;
    if (!g) return out;
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, g->places().size() - 1);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    for (size_t i = 0; i < n; ++i) {
        const auto& p = g->place(static_cast<uint32_t>(pick(rng)));
        out.push_back(TPLocation::initWithLatitude(std::clamp(p.latitudeE6 * 1e-6 + jitter(rng), -90.0, 90.0),
                                                   std::clamp(p.longitudeE6 * 1e-6 + jitter(rng), -180.0, 180.0)));
    }
    return out;
}

// Runs the main run loop until the request's handler has run.
template <class Request>
bool answer(const TPGeocoderRef& geocoder, Request&& request, size_t* placemarks) {
    bool done = false;
    request(geocoder, [&](const TPPlacemarks& result, const TPErrorRef&) {
        *placemarks += result.size();
        done = true;
    });
    while (!done) TPRunLoop::main()->runOnce(1.0);
    return true;
}

void BM_GeocoderReverse(benchmark::State& state) {
    std::vector<TPLocationRef> points = queries(4096);
    if (points.empty()) {
        state.SkipWithError("no gazetteer");
        return;
    }
    TPGeocoderRef geocoder = TPGeocoder::init();
    size_t i = 0, placemarks = 0;
    for (auto _ : state) {
        const TPLocationRef& where = points[i++ & 4095];
        answer(geocoder, [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) { g->reverseGeocodeLocation(where, h); },
               &placemarks);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["placemarks/request"] = benchmark::Counter(static_cast<double>(placemarks) / state.iterations());
}
BENCHMARK(BM_GeocoderReverse)->UseRealTime();

void BM_GeocoderForward(benchmark::State& state) {
    if (!KRTMapService::sharedService()->gazetteer()) {
        state.SkipWithError("no gazetteer");
        return;
    }
    const char* names[] = {"Paris", "zurich", "Springfield, USA", "São Paulo", "Tokyo, Japan", "Lagos", "Cork, Ireland",
                           "Perth, Australia"};
    TPGeocoderRef geocoder = TPGeocoder::init();
    size_t i = 0, placemarks = 0;
    for (auto _ : state) {
        std::string text = names[i++ % std::size(names)];
        answer(geocoder, [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) { g->geocodeAddressString(text, h); },
               &placemarks);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["placemarks/request"] = benchmark::Counter(static_cast<double>(placemarks) / state.iterations());
}
BENCHMARK(BM_GeocoderForward)->UseRealTime();

}  // namespace
