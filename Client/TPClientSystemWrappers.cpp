// The system functions as the C client offers them: authorization and one-off
// location queries for a client (or the process defaults), and the client's
// monitored regions as an array of region records.
//
// Thread rule: any thread; each call blocks for one RPC to the daemon.
#include <cstdlib>

#include "Client/TPClientInternal.h"
#include "Protocol/TPProtocolNames.h"
#include "MiG/TPSystemFunctions.h"
#include "Shared/Foundation/TPNameValuePair.h"

namespace {
TPStringRef stringOrNull(const char* text) { return text ? TPStr(text) : nullptr; }
TPStringRef stringOrNull(const std::optional<std::string>& text) { return text ? TPStr(*text) : nullptr; }

// The given identifier and path, or the process defaults when both are null.
void bundleOrDefaults(const char* identifier, const char* path, TPStringRef& id, TPStringRef& bundlePath) {
    // Either argument alone counts as an explicit choice: identifier "x" with a null path gives id
    // "x" and a null bundlePath, and the default path is not mixed in.
    if (identifier || path) {
        id = stringOrNull(identifier);
        bundlePath = stringOrNull(path);
        return;
    }
    std::optional<std::string> defaultIdentifier, defaultPath;
    // Each default may be unset on its own; an unset one becomes a null reference below, so both
    // results can still be null after this.
    TPClientDetail::defaults(defaultIdentifier, defaultPath);
    id = stringOrNull(defaultIdentifier);
    bundlePath = stringOrNull(defaultPath);
}
}  // namespace

extern "C" {

bool TPClientRetrieveAuthorizationStatus(TPClientRef, const char* bundleIdentifier, const char* bundlePath,
                                         TPClientAuthorizationStatus* status) {
    // A null result pointer is refused here, before the strings are built, so such a call costs no
    // round trip.
    if (!status) return false;
    TPStringRef id, path;
    bundleOrDefaults(bundleIdentifier, bundlePath, id, path);
    return TPInternalGetAuthorizationStatus(id, path, status);
}

bool TPClientRetrieveAuthorizationStatusForService(TPClientRef, const char* bundleIdentifier, const char* bundlePath,
                                                   TPClientServiceTypeMask mask,
                                                   TPClientAuthorizationStatus* status) {
    if (!status) return false;
    TPStringRef id, path;
    bundleOrDefaults(bundleIdentifier, bundlePath, id, path);
    // The mask travels as the 64-bit value of its 32 bits, never sign-extended.
    return TPInternalGetAuthorizationStatusForService(id, path, static_cast<uint32_t>(mask), status);
}

bool TPClientRetrieveLocationWithDynamicAccuracyReductionAndAlteredAccessoryLocations(TPClientRef client,
                                                                                      bool dynamicAccuracyReduction,
                                                                                      bool, TPClientLocation* out) {
    if (!out) return false;
    TPStringRef id, path;
    // Without a client both references go to TPGetLocation unset; unlike the authorization calls
    // above, this one does not go through bundleOrDefaults.
    if (client) {
        id = stringOrNull(client->bundleIdentifier);
        path = stringOrNull(client->bundlePath);
    }
    return TPGetLocation(id, path, dynamicAccuracyReduction, out);
}

bool TPClientRetrieveLocation(TPClientRef client, TPClientLocation* out) {
    return TPClientRetrieveLocationWithDynamicAccuracyReductionAndAlteredAccessoryLocations(client, false, false, out);
}

// The records are in one calloc block that passes to the caller on success, to be released with
// free(). On each false return after the argument check, *count is 0 and *records is left as it
// was.
bool TPClientCopyMonitoredRegions(TPClientRef client, TPClientRegion** records, int* count) {
    if (!client || !records || !count) return false;
    *count = 0;
    TPStringRef id, path;
    {
        // The lock covers only the copying of the two strings. It is gone before the blocking
        // daemon call below, so other users of the client do not wait for the reply.
        TPClientLock lock(client);
        id = stringOrNull(client->bundleIdentifier);
        path = stringOrNull(client->bundlePath);
    }
    TPDictionaryRef regions = TPCopyMonitoredRegions(id, path);
    if (!regions) return false;
    TPNameValuePair store(regions);
    TPNameValuePair beacons, circles;
    // A reply may hold just one kind of region. The missing kind becomes an empty store, which
    // adds no names to the total.
    if (!store.get(kTPConnectionMessageBeaconRegionKey, beacons)) beacons = TPNameValuePair();
    if (!store.get(kTPConnectionMessageCircularRegionKey, circles)) circles = TPNameValuePair();
    std::vector<std::string> beaconNames, circleNames;
    beacons.getKeys(beaconNames);
    circles.getKeys(circleNames);
    size_t total = beaconNames.size() + circleNames.size();
    // Having no monitored regions is reported as false with a count of 0, the same as a failed
    // query.
    if (total == 0) return false;
    auto* array = static_cast<TPClientRegion*>(calloc(total, sizeof(TPClientRegion)));
    if (!array) return false;
    size_t i = 0;
    // Beacons fill the array first, then circles, the same two groups that were counted into
    // total: 2 beacons and 3 circles take slots 0-1 and 2-4.
    for (const auto* group : {&beacons, &circles}) {
        std::vector<std::string> names;
        group->getKeys(names);
        for (const std::string& name : names) {
            TPNameValuePair region;
            if (group->get(name.c_str(), region)) TPClientDecodeRegion(region, &array[i]);
            // The index moves on even if the entry could not be read as a region. Its slot then
            // stays zeroed by calloc, and *count still equals total.
            ++i;
        }
    }
    *records = array;
    *count = static_cast<int>(total);
    return true;
}

}  // extern "C"
