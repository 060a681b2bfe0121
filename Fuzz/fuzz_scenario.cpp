// Scenario-file bytes through the simulation service's scenario reader: what
// it accepts must be a list of valid locations that writes back and reads
// again as the same list.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Daemon/Services/TPSimulationScenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<TPClientLocation> locations;
    std::string error;
    if (!TPSimulationScenarioParse(data, size, locations, &error)) {
        if (error.empty()) __builtin_trap();  // every refusal says why
        return 0;
    }
    if (locations.empty() || locations.size() > kTPScenarioMaxLocations) __builtin_trap();
    for (const TPClientLocation& r : locations) {
        double lat = r.coordinate.latitude, lon = r.coordinate.longitude;
        if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180)) __builtin_trap();
        if (!(r.horizontalAccuracy > 0) || !std::isfinite(r.horizontalAccuracy)) __builtin_trap();
        if (r.type < 1 || r.type > 255) __builtin_trap();
    }
    for (TPPropertyListFormat format : {TPPropertyListFormat::Binary, TPPropertyListFormat::XML}) {
        std::vector<uint8_t> bytes;
        if (!TPSimulationScenarioWrite(locations, format, bytes, &error)) __builtin_trap();
        std::vector<TPClientLocation> again;
        if (!TPSimulationScenarioParse(bytes.data(), bytes.size(), again, &error)) __builtin_trap();
        if (again.size() != locations.size()) __builtin_trap();
        if (std::memcmp(again.data(), locations.data(), locations.size() * sizeof(TPClientLocation)) != 0)
            __builtin_trap();
    }
    return 0;
}
