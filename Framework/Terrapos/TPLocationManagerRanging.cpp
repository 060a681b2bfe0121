// Peer ranging: the event handlers the dispatcher names and the companion's
// ranging state, which the manager's teardown cancels.
#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"

// Until peer ranging requests are made by the manager, no ranging result is
// expected; one that arrives is dropped.
void TPLocationManager::onClientEventPeerRanging(const TPDictionaryRef&) {}
void TPLocationManager::onClientEventPeerRangingError(const TPDictionaryRef&) {}

void TPLocationManagerInternal::cancelRangingRequest() {
    fRequestingRanging = false;
    fUpdatingRanging = false;
    if (fRangingRequestTimer) {
        TPClientCancelTimer(fClient, fRangingRequestTimer);
        fRangingRequestTimer.reset();
    }
}
