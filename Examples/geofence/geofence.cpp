// geofence: reports entering and leaving a circular region, through the C++
// interface. Usage: geofence LAT LON RADIUS [EVENTS [SECONDS]] stops after
// EVENTS region events or SECONDS seconds (default: never).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <terrapos/Terrapos.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: geofence LAT LON RADIUS [EVENTS [SECONDS]]\n");
        return 2;
    }
    TPLocationCoordinate2D center = TPLocationCoordinate2DMake(std::atof(argv[1]), std::atof(argv[2]));
    double radius = std::atof(argv[3]);
    long remaining = argc > 4 ? std::atol(argv[4]) : -1;
    double seconds = argc > 5 ? std::atof(argv[5]) : 0;
    bool failed = false;

    TPLocationManagerDelegate delegate;
    auto report = [&](const char* what, const TPRegionRef& region) {
        std::printf("%s %s\n", what, region->identifier()->str().c_str());
        std::fflush(stdout);
        if (remaining > 0) remaining--;
    };
    delegate.didEnterRegion = [&](TPLocationManager&, const TPRegionRef& region) { report("entered", region); };
    delegate.didExitRegion = [&](TPLocationManager&, const TPRegionRef& region) { report("exited", region); };
    delegate.monitoringDidFailForRegionWithError = [&](TPLocationManager&, const TPRegionRef&,
                                                       const TPErrorRef& error) {
        std::fprintf(stderr, "geofence: monitoring failed: %s\n", error ? error->description().c_str() : "?");
        failed = true;
    };

    // The manager delivers to the run loop of the thread that made it.
    TPLocationManagerRef manager = TPLocationManager::init();
    manager->setDelegate(&delegate);
    TPCircularRegionRef fence = TPCircularRegion::initWithCenter(center, radius, TPString::create("fence"));
    if (!fence) {
        std::fprintf(stderr, "geofence: not a valid region\n");
        return 2;
    }
    manager->startMonitoringForRegion(fence);

    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (remaining != 0 && !failed && (seconds <= 0 || elapsed() < seconds)) TPRunLoopRunFor(0.25);

    manager->stopMonitoringForRegion(fence);
    manager->setDelegate(nullptr);
    return remaining > 0 || failed ? 1 : 0;
}
