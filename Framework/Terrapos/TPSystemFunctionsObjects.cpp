/*
 * Each function converts its objects to plain call arguments, makes one blocking daemon call and
 * turns the reply into an object or a bool, so failures look like a null or false answer.
 */
#include "Framework/Terrapos/TPSystemFunctionsObjects.h"

#include <cstring>

#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Archive/TPKeyedArchive.h"

TPTimeZoneRef TPTimeZoneAtLocation(const TPLocationRef& location) {
    if (!location) return nullptr;
    const TPClientLocation record = location->clientLocation();
    TPMigLocationRecord sent{};
    // The record travels as raw bytes, so its layout must match what the daemon expects and it
    // must fit in the buffer.
    std::memcpy(sent.data(), &record, sizeof record);
    std::string name;
    if (RpcTimeZoneAtLocation(TPGetSpiServicePort(), sent, &name) != 0) return nullptr;
    return TPTimeZone::timeZoneWithName(name);
}

bool TPStartStopAdvertisingBeacon(const TPBeaconRegionRef& region, const TPNumberRef& power) {
    const int32_t powerValue = power ? static_cast<int32_t>(power->int64Value()) : -1;
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "TPStartStopAdvertisingBeacon beacon: %s, power: %d\n",
                 region ? region->description().c_str() : "(null)", powerValue);
    if (!region) return false;
    std::vector<uint8_t> archive;
    // Archiving comes before the call, so a failure here never reaches the daemon.
    if (!TPKeyedArchiver::archivedData(region, archive)) return false;
    int32_t answer = 0;
    if (RpcStartStopAdvertisingBeacon(TPGetSynchronousServicePort(), archive, powerValue, &answer) != 0) return false;
    return answer == 1;
}
