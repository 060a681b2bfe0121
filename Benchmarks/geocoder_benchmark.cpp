// Geocoding end to end through TPGeocoder against the map service below it,
// in one program and on the same requests, so that the geocoder's own cost
// (request bookkeeping, placemarks, getting the answer to the main thread)
// reads as a ratio even on a loaded machine:
//  - BM_MapService*: the service's synchronous look-up, as karta_benchmark;
//  - BM_Geocoder*: one request through a geocoder made on the main thread,
//    whose run loop the benchmark's thread runs until the handler has run;
//  - BM_*PerServiceCost: both, alternately on the same requests, reporting
//    the mean time of each and their ratio (counter "ratio").
// A process using the library always has other threads (the geocoder's hint
// thread, dispatch workers, the client's queues), and from the first one on,
// reference counts and the allocator take their thread-safe paths; one is
// started before anything is measured, so that the service's rows run under
// the conditions the geocoder's do. karta_benchmark measures the service in a
// process that never had a second thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "Framework/Terrapos/TPGeocoder.h"
#include "Karta/KRTGazetteer.h"
#include "System/RunLoop/TPRunLoop.h"

namespace {

const bool gHadAnotherThread = [] {
    std::thread([] {}).join();
    return true;
}();

// Points within ~20 km of real places, as reverse requests mostly are.
std::vector<KRTCoordinate> points(size_t n) {
    auto g = KRTMapService::sharedService()->gazetteer();
    std::vector<KRTCoordinate> out;
    if (!g) return out;
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, g->places().size() - 1);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    for (size_t i = 0; i < n; ++i) {
        const auto& p = g->place(static_cast<uint32_t>(pick(rng)));
        out.push_back({std::clamp(p.latitudeE6 * 1e-6 + jitter(rng), -90.0, 90.0),
                       std::clamp(p.longitudeE6 * 1e-6 + jitter(rng), -180.0, 180.0)});
    }
    return out;
}

const std::vector<std::string>& names() {
    static const std::vector<std::string> texts = {"Paris",          "zurich",        "Springfield, USA", "London, UK",
                                                   "São Paulo",      "tokyo, japan",  "Berlin, Germany",  "Paris, TX, USA",
                                                   "Lagos, Nigeria", "Melbourne",     "München, Bayern",  "Kyiv"};
    return texts;
}

// Runs the main run loop until the request's handler has run.
template <class Request>
void answer(const TPGeocoderRef& geocoder, Request&& request, size_t* placemarks) {
    bool done = false;
    request(geocoder, [&](const TPPlacemarks& result, const TPErrorRef&) {
        *placemarks += result.size();
        done = true;
    });
    while (!done) TPRunLoop::main()->runOnce(1.0);
}

void reverseThroughGeocoder(const TPGeocoderRef& geocoder, KRTCoordinate c, size_t* placemarks) {
    TPLocationRef where = TPLocation::initWithLatitude(c.latitude, c.longitude);
    answer(geocoder, [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) { g->reverseGeocodeLocation(where, h); },
           placemarks);
}

void forwardThroughGeocoder(const TPGeocoderRef& geocoder, const std::string& text, size_t* placemarks) {
    answer(geocoder, [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) { g->geocodeAddressString(text, h); },
           placemarks);
}

size_t itemsOf(const KRTMapServiceTicket::Outcome& o) { return o.results.size() + o.refinedResults.size(); }

bool haveGazetteer(benchmark::State& state) {
    if (KRTMapService::sharedService()->gazetteer()) return true;
    state.SkipWithError("no gazetteer");
    return false;
}

void perRequest(benchmark::State& state, size_t answers) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["answers/request"] = benchmark::Counter(static_cast<double>(answers) / state.iterations());
}

void BM_MapServiceReverse(benchmark::State& state) {
    if (!haveGazetteer(state)) return;
    std::vector<KRTCoordinate> qs = points(4096);
    auto service = KRTMapService::sharedService();
    size_t i = 0, items = 0;
    for (auto _ : state) items += itemsOf(service->reverseGeocode(qs[i++ & 4095], service->defaultTraits()));
    perRequest(state, items);
}
BENCHMARK(BM_MapServiceReverse)->UseRealTime();

void BM_GeocoderReverse(benchmark::State& state) {
    if (!haveGazetteer(state)) return;
    std::vector<KRTCoordinate> qs = points(4096);
    TPGeocoderRef geocoder = TPGeocoder::init();
    size_t i = 0, placemarks = 0;
    for (auto _ : state) reverseThroughGeocoder(geocoder, qs[i++ & 4095], &placemarks);
    perRequest(state, placemarks);
}
BENCHMARK(BM_GeocoderReverse)->UseRealTime();

void BM_MapServiceForward(benchmark::State& state) {
    if (!haveGazetteer(state)) return;
    auto service = KRTMapService::sharedService();
    size_t i = 0, items = 0;
    for (auto _ : state)
        items += itemsOf(service->forwardGeocode(names()[i++ % names().size()], kTPGeocoderMaxForwardResults,
                                                 service->defaultTraits()));
    perRequest(state, items);
}
BENCHMARK(BM_MapServiceForward)->UseRealTime();

void BM_GeocoderForward(benchmark::State& state) {
    if (!haveGazetteer(state)) return;
    TPGeocoderRef geocoder = TPGeocoder::init();
    size_t i = 0, placemarks = 0;
    for (auto _ : state) forwardThroughGeocoder(geocoder, names()[i++ % names().size()], &placemarks);
    perRequest(state, placemarks);
}
BENCHMARK(BM_GeocoderForward)->UseRealTime();

// Both ways of asking, alternately on the same request, each timed on its
// own: load that comes and goes falls on both alike.
template <class Service, class Geocoder>
void alternately(benchmark::State& state, Service&& viaService, Geocoder&& viaGeocoder) {
    using Clock = std::chrono::steady_clock;
    TPGeocoderRef geocoder = TPGeocoder::init();
    Clock::duration serviceTime{}, geocoderTime{};
    size_t i = 0, placemarks = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(viaService(i));
        auto t1 = Clock::now();
        viaGeocoder(geocoder, i, &placemarks);
        auto t2 = Clock::now();
        serviceTime += t1 - t0;
        geocoderTime += t2 - t1;
        ++i;
    }
    double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    double serviceMicros = std::chrono::duration<double, std::micro>(serviceTime).count() / n;
    double geocoderMicros = std::chrono::duration<double, std::micro>(geocoderTime).count() / n;
    state.counters["service_us"] = serviceMicros;
    state.counters["geocoder_us"] = geocoderMicros;
    state.counters["ratio"] = serviceMicros > 0 ? geocoderMicros / serviceMicros : 0.0;
}

void BM_ReversePerServiceCost(benchmark::State& state) {
    if (!haveGazetteer(state)) return;
    std::vector<KRTCoordinate> qs = points(4096);
    auto service = KRTMapService::sharedService();
    alternately(
        state, [&](size_t i) { return itemsOf(service->reverseGeocode(qs[i & 4095], service->defaultTraits())); },
        [&](const TPGeocoderRef& g, size_t i, size_t* placemarks) { reverseThroughGeocoder(g, qs[i & 4095], placemarks); });
}
BENCHMARK(BM_ReversePerServiceCost)->UseRealTime();

void BM_ForwardPerServiceCost(benchmark::State& state) {
    if (!haveGazetteer(state)) return;
    auto service = KRTMapService::sharedService();
    alternately(
        state,
        [&](size_t i) {
            return itemsOf(service->forwardGeocode(names()[i % names().size()], kTPGeocoderMaxForwardResults,
                                                   service->defaultTraits()));
        },
        [&](const TPGeocoderRef& g, size_t i, size_t* placemarks) {
            forwardThroughGeocoder(g, names()[i % names().size()], placemarks);
        });
}
BENCHMARK(BM_ForwardPerServiceCost)->UseRealTime();

}  // namespace
