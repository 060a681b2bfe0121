// Cost of the geodesy routines: the two distance methods, snapping, and dead
// reckoning with a calculator whose cached reference is reused (a run of
// nearby fixes) or invalidated on every call (fixes far apart), plus the
// shared, locked calculator behind TPClientLocationPropagate under contention.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#ifdef TP_HAVE_GEOGRAPHICLIB
#include <GeographicLib/Geodesic.hpp>
#endif

#include "Framework/Terrapos/Geodesy/TPDistanceCalc.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {

void BM_DistanceShortSpan(benchmark::State& state) {
    double lat = 51.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TPCommonGetDistance(true, lat, -0.1, 51.51, -0.12));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DistanceShortSpan);

// Long spans between coordinates drawn once at start-up (more than 3 degrees
// apart, so the spherical branch runs): the compiler can fold none of the
// trigonometry, and the branch predictor sees the real spread of inputs.
struct Span {
    double lat1, lon1, lat2, lon2;
};
const std::vector<Span>& longSpans() {
    static const std::vector<Span> spans = [] {
        std::vector<Span> out;
        std::mt19937_64 random(2026);
        std::uniform_real_distribution<double> lat(-85.0, 85.0), lon(-180.0, 180.0);
        while (out.size() < 4096) {
            Span s{lat(random), lon(random), lat(random), lon(random)};
            if (std::fabs(s.lat1 - s.lat2) > 3.0) out.push_back(s);
        }
        return out;
    }();
    return spans;
}

void BM_DistanceLongSpan(benchmark::State& state) {
    const bool highPrecision = state.range(0) != 0;
    const std::vector<Span>& spans = longSpans();
    size_t i = 0;
    for (auto _ : state) {
        const Span& s = spans[i++ & (spans.size() - 1)];
        benchmark::DoNotOptimize(TPCommonGetDistance(highPrecision, s.lat1, s.lon1, s.lat2, s.lon2));
    }
}
BENCHMARK(BM_DistanceLongSpan)->Arg(0)->Arg(1);

void BM_SnapCoordinate(benchmark::State& state) {
    for (auto _ : state) {
        double latitude = 51.50073, longitude = -0.12463;
        TPCommonSnapCoordinate(&latitude, &longitude, 1000.0);
        benchmark::DoNotOptimize(latitude);
        benchmark::DoNotOptimize(longitude);
    }
}
BENCHMARK(BM_SnapCoordinate);

// Arg 0: successive fixes 1e-5 degrees apart (the cache holds); arg 1: fixes
// alternating between two latitudes far apart (re-centres every call).
void BM_CalculatorPropagate(benchmark::State& state) {
    const bool far = state.range(0) != 0;
    TPDistanceCalc calc;
    double lat = 45.0, outLat, outLon;
    int i = 0;
    for (auto _ : state) {
        const double start = far ? ((i++ & 1) ? 45.0 : -30.0) : lat + 1e-5 * (i++ & 255);
        calc.propagate(start, 10.0, 0.0, 1.0, 20.0, 45.0, &outLat, &outLon);
        benchmark::DoNotOptimize(outLat);
        benchmark::DoNotOptimize(outLon);
    }
}
BENCHMARK(BM_CalculatorPropagate)->Arg(0)->Arg(1);

void BM_ClientLocationPropagate(benchmark::State& state) {
    TPClientLocation fix;
    std::memset(&fix, 0, sizeof fix);
    fix.coordinate = {45.0 + 0.001 * state.thread_index(), 10.0};
    fix.speed = 20.0;
    fix.course = 45.0;
    TPClientLocation moved;
    for (auto _ : state) {
        TPClientLocationPropagate(&fix, &moved, 1.0);
        benchmark::DoNotOptimize(moved);
    }
}
BENCHMARK(BM_ClientLocationPropagate)->Threads(1)->Threads(4);


// References measured in the same run: the bare haversine (the cost of the
// trigonometry itself) and the ellipsoidal geodesic solutions of GeographicLib.
double BareHaversine(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = 0.017453292519943295;
    const double dLat = (lat2 - lat1) * kRad, dLon = (lon2 - lon1) * kRad;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * 6367000.0 * std::asin(std::sqrt(a));
}

// The same inputs as BM_DistanceLongSpan, in the same order.
void BM_BareHaversine(benchmark::State& state) {
    const std::vector<Span>& spans = longSpans();
    size_t i = 0;
    for (auto _ : state) {
        const Span& s = spans[i++ & (spans.size() - 1)];
        benchmark::DoNotOptimize(BareHaversine(s.lat1, s.lon1, s.lat2, s.lon2));
    }
}
BENCHMARK(BM_BareHaversine);

#ifdef TP_HAVE_GEOGRAPHICLIB
void BM_GeographicLibInverse(benchmark::State& state) {
    const GeographicLib::Geodesic& geod = GeographicLib::Geodesic::WGS84();
    const std::vector<Span>& spans = longSpans();
    size_t i = 0;
    for (auto _ : state) {
        const Span& s = spans[i++ & (spans.size() - 1)];
        double s12;
        geod.Inverse(s.lat1, s.lon1, s.lat2, s.lon2, s12);
        benchmark::DoNotOptimize(s12);
    }
}
BENCHMARK(BM_GeographicLibInverse);

void BM_GeographicLibDirect(benchmark::State& state) {
    const GeographicLib::Geodesic& geod = GeographicLib::Geodesic::WGS84();
    double lat = 45.0;
    for (auto _ : state) {
        double lat2, lon2;
        benchmark::DoNotOptimize(lat);
        geod.Direct(lat, 10.0, 45.0, 20.0, lat2, lon2);
        benchmark::DoNotOptimize(lat2);
        benchmark::DoNotOptimize(lon2);
    }
}
BENCHMARK(BM_GeographicLibDirect);
#endif

}  // namespace
