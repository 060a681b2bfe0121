// Deferred updates and automatic pausing: the event handlers the dispatcher
// names, the did-become-active observer and the companion's pausing state.
#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"

// Until deferred updates and pausing are requested by the manager, these
// events carry nothing it acts on; they are dropped.
void TPLocationManager::onClientEventAutopauseStatus(const TPDictionaryRef&) {}
void TPLocationManager::onClientEventBatch(const TPDictionaryRef&) {}
void TPLocationManager::onClientEventInterrupted(const TPDictionaryRef&) {}
void TPLocationManager::onDidBecomeActive() {}

void TPLocationManagerInternal::setPausesLocationUpdatesAutomatically(int32_t pauses) {
    fPausesLocationUpdatesAutomatically = pauses;
    TPClientSetPausesLocationUpdatesAutomatically(fClient, pauses != 0);
}

void TPLocationManagerInternal::stopUpdatingLocationAutoPaused() {
    fPaused = true;
    TPClientStopLocationUpdatesAutoPaused(fClient);
}
