// Decodes arbitrary bytes as a keyed archive of each value type (secure, the
// type's class alone allowed) and as a sequential archive of each type that
// has one. Whatever decodes must describe itself, copy, and survive a trip
// through its archive unchanged. Sequential archives must give the same bytes
// again at once; keyed archives from the second trip on (the binary writer
// stores equal numbers once, so they come back shared, which changes the
// object table of the next archive once).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Framework/Terrapos/TPBeacon.h"
#include "Framework/Terrapos/TPHeading.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPRegion.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Archive/TPSequentialArchive.h"

namespace {

const char* const kKeyedClasses[] = {"TPLocation", "TPHeading", "TPRegion", "TPCircularRegion",
                                     "TPBeaconRegion", "TPBeacon", "_TPRangingPeer", "_TPRangingPeerDistance"};
const char* const kSequentialClasses[] = {"TPLocation", "TPHeading", "TPRegion",
                                          "TPCircularRegion", "TPBeaconRegion", "TPBeacon"};

void exercise(const TPObjectRef& object) {
    (void)object->description();
    (void)object->hash();
    TPObjectRef copy = object->copy();
    if (!copy) std::abort();
    if (auto location = TPCast<TPLocation>(object)) {
        (void)location->shortDescription();
        (void)location->iso6709Notation();
        (void)location->distanceFromLocation(location);
    } else if (auto heading = TPCast<TPHeading>(object)) {
        (void)heading->shortDescription();
    } else if (auto beaconRegion = TPCast<TPBeaconRegion>(object)) {
        (void)beaconRegion->peripheralDataWithMeasuredPower(nullptr);
        (void)beaconRegion->proximityUUID();
    } else if (auto region = TPCast<TPRegion>(object)) {
        (void)region->containsCoordinate({0, 0});
        if (!region->isEqual(*copy)) std::abort();
    }
}

// A decoded object archives again, that archive decodes to an object that
// describes itself the same way, and its archive is stable from then on.
void keyedRoundTrip(const std::string& name, const TPObjectRef& object) {
    std::vector<uint8_t> first;
    if (!TPKeyedArchiver::archivedData(object, first)) std::abort();
    TPObjectRef again = TPValueTypeUnarchive(name, first.data(), first.size(), nullptr);
    if (!again || again->description() != object->description()) std::abort();
    std::vector<uint8_t> second, third;
    if (!TPKeyedArchiver::archivedData(again, second)) std::abort();
    TPObjectRef last = TPValueTypeUnarchive(name, second.data(), second.size(), nullptr);
    if (!last || !TPKeyedArchiver::archivedData(last, third) || third != second) std::abort();
}

void sequentialRoundTrip(const std::string& name, const TPObjectRef& object) {
    TPSequentialArchiver archiver;
    if (!archiver.encodeObject(object)) std::abort();
    std::vector<uint8_t> first = archiver.data();
    TPObjectRef again = TPValueTypeUnarchiveSequential(name, first.data(), first.size(), nullptr);
    if (!again || again->description() != object->description()) std::abort();
    TPSequentialArchiver second;
    second.encodeObject(again);
    if (second.data() != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* name : kKeyedClasses) {
        std::string error;
        TPObjectRef object = TPValueTypeUnarchive(name, data, size, &error);
        if (!object) {
            if (error.empty()) std::abort();  // a failure says why
            continue;
        }
        exercise(object);
        keyedRoundTrip(name, object);
    }
    for (const char* name : kSequentialClasses) {
        std::string error;
        TPObjectRef object = TPValueTypeUnarchiveSequential(name, data, size, &error);
        if (!object) {
            if (error.empty()) std::abort();
            continue;
        }
        exercise(object);
        sequentialRoundTrip(name, object);
    }
    return 0;
}
