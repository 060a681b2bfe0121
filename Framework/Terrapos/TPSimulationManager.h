// TPSimulationManager: drives the daemon's location, cell and Wi-Fi
// simulation. Every operation is one message to the daemon's simulation
// service (MiG/TPMigSimulation.h), one-way except flush(), which waits for the
// daemon. The manager keeps only the last values it was given; failures are
// written as one plain line to the process's standard log and are not
// reported to the caller.
//
// Scenarios. The scenario directory is <root>/SimulationScenarios, where the
// root is the setting TERRAPOS_SCENARIO_ROOT (an absolute path) or, without
// it, the data directory (Shared/Foundation/TPDataDirectory.h), where the
// installed sample scenarios are. A scenario named N is the
// property-list file N.plist in it (the file format is described in
// Daemon/Services/TPSimulationScenario.h); the daemon reads the file, the
// manager only passes its path. selectScenario() refuses a name that could
// choose a file outside the directory.
//
// Thread rule: the object has no lock; use one manager from one thread at a
// time. Sends return once the message is queued; flush() blocks the calling
// thread until the daemon has answered.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <memory>
#include <string>

#include "System/Value/TPValue.h"

// Keys of the access-point dictionaries passed to setWifiScanResults().
TP_EXPORT extern const char* const TPSimulationWifiAccessPointMacAddress;
TP_EXPORT extern const char* const TPSimulationWifiAccessPointRssi;
TP_EXPORT extern const char* const TPSimulationWifiAccessPointMode;
TP_EXPORT extern const char* const TPSimulationWifiAccessPointChannel;
TP_EXPORT extern const char* const TPSimulationWifiAccessPointAge;

class TPSimulationManager;
using TPSimulationManagerRef = std::shared_ptr<TPSimulationManager>;

class TP_EXPORT TPSimulationManager final : public TPObject {
public:
    static TPSimulationManagerRef init();

    // ---- Delivery settings (stored, then sent) ----
    int locationDeliveryBehavior() const { return locationDeliveryBehavior_; }
    // 0 and 1 are sent as given; any other value is stored but 0 is sent.
    void setLocationDeliveryBehavior(int behavior);
    double locationDistance() const { return locationDistance_; }
    void setLocationDistance(double distance);
    double locationInterval() const { return locationInterval_; }
    void setLocationInterval(double interval);
    double locationSpeed() const { return locationSpeed_; }
    void setLocationSpeed(double speed);
    int locationRepeatBehavior() const { return locationRepeatBehavior_; }
    void setLocationRepeatBehavior(int behavior);

    // ---- Scenarios ----
    static std::string scenariosPath();
    // Entry names of the scenario directory without their extension, in
    // listing order; null when the directory cannot be listed.
    TPArrayRef availableScenarios() const;
    std::string localizedNameForScenario(const std::string& name) const { return name; }
    void selectScenario(const std::string& name);
    // `url` is a URL text, e.g. "file:///path/Drive.plist".
    void loadScenarioFromURL(const std::string& url);
    // The file URL of an absolute path (percent-encoded).
    static std::string fileURLWithPath(const std::string& path);

    // ---- Locations ----
    void clearSimulatedLocations();
    // Ignores none; logs anything that is not a TPLocation.
    void appendSimulatedLocation(const TPObjectRef& location);
    void startLocationSimulation();
    void stopLocationSimulation();

    // ---- Cells ----
    void clearSimulatedCells();
    void setSimulatedCell(const TPObjectRef& cell);
    void startCellSimulation();
    void stopCellSimulation();
    void setSimulatedCellRegistrationStatus(int status);

    // ---- Wi-Fi ----
    void setWifiScanResults(const TPObjectRef& results);
    void startWifiSimulation();
    void stopWifiSimulation();
    void setSimulatedWifiPower(int power);

    // Blocks until the daemon has handled every message sent before.
    void flush();

    std::string className() const override { return "TPSimulationManager"; }

    struct Token {};
    explicit TPSimulationManager(Token) {}

private:
    int locationDeliveryBehavior_ = 0;
    double locationDistance_ = -1.0;
    double locationInterval_ = -1.0;
    double locationSpeed_ = -1.0;
    int locationRepeatBehavior_ = 0;
};
