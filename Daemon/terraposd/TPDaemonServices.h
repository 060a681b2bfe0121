// The services terraposd hosts beside the registration service: the
// location engine (sources and delivery, TPLocationEngine.h), the
// simulation service (a port server for
// "com.orvane.terraposd.desktop.simulation" on its own serial queue, whose
// changes drive the engine) and the tiles manager
// ("com.orvane.terraposd.desktop.TPTilesManagerClient"; starting it posts
// "com.orvane.terraposd.TPTilesManagerClient.reconnect").
//
// Control commands it adds (tried before the control service's own):
//   "PushLocation"      {"Record" 140 bytes, "Session" optional} → {"Sent"}:
//                       through the engine, so authorization and thinning apply
//   "LocationStatus"    → the engine's status (source, simulation, sessions)
//   "SimulationState"   → {"Running", "Locations", "Cells", "WifiScans",
//                       "CellRunning", "WifiRunning", "Messages"}
//   "SetTilesAreas"     {"Areas": [{"Code", "MinLatitude", "MaxLatitude",
//                       "MinLongitude", "MaxLongitude", "Available" [4 bools]}]}
//                       → {"Notified"}: replaces the tiles data, which
//                       notifies the registered clients
// Unknown commands answer null (the control service goes on).
//
// Thread rule: start() and stop() from any thread other than the daemon's
// queue; command() and the session hooks on the daemon's queue.
#pragma once

#include <memory>
#include <string>

#include "Daemon/Services/TPSimulationService.h"
#include "Daemon/Services/TPTilesManagerService.h"
#include "Daemon/terraposd/TPDaemonConfig.h"
#include "Daemon/terraposd/TPLocationEngine.h"

class TPRegistrationService;

class TPDaemonServices {
public:
    TPDaemonServices(std::shared_ptr<TPDispatchQueue> queue, TPRegistrationService& registration,
                     TPDaemonConfig config);
    ~TPDaemonServices();
    TPDaemonServices(const TPDaemonServices&) = delete;
    TPDaemonServices& operator=(const TPDaemonServices&) = delete;

    // The source, then the simulation and tiles services. False with `errorOut`
    // naming the step that failed (everything started is stopped again).
    bool start(std::string* errorOut);
    void stop();

    TPLocationEngine& engine() { return engine_; }
    // A control command; null when it is not one of these.
    TPDictionaryRef command(const std::string& name, const TPDictionaryRef& request);

private:
    const std::shared_ptr<TPDispatchQueue> queue_;
    const std::shared_ptr<TPDispatchQueue> simulationQueue_;
    TPLocationEngine engine_;
    std::shared_ptr<TPSimulationService> simulation_;
    std::unique_ptr<TPPortServer> simulationServer_;
    std::shared_ptr<TPTilesManagerService> tiles_;
};
