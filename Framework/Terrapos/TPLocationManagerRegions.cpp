// Region monitoring events. The handlers exist so that the dispatcher has an
// entry for every event; region monitoring itself (its requests, the region
// value decoding and the delegate calls) is built on top of them.
#include "Framework/Terrapos/TPLocationManager.h"

// Until region monitoring is in place the manager makes no region requests,
// so no region event is expected; one that arrives is dropped.
void TPLocationManager::onClientEventRegion(const TPDictionaryRef&) {}
void TPLocationManager::onClientEventRegionState(const TPDictionaryRef&) {}
void TPLocationManager::onClientEventRegionError(const TPDictionaryRef&) {}
void TPLocationManager::onClientEventRegionResponseDelayed(const TPDictionaryRef&) {}
void TPLocationManager::onClientEventRegionSetupCompleted(const TPDictionaryRef&) {}
