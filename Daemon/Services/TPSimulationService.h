// The daemon's simulation service ("com.orvane.terraposd.desktop.simulation"):
// decodes the one-way simulation messages and keeps the simulation state
// they set. The daemon hosts it on a port server (listen()) and reads the
// state, or watches every change through the observer, to drive its
// location source; this class simulates nothing itself.
//
// What each message does to the state:
//   load scenario       reads the scenario file (TPSimulationScenario.h) for
//                       the sender; on success the path is kept and the
//                       file's locations replace the simulated locations
//   delivery behavior   kept as sent (0 or 1; the library sends 0 for
//                       anything else)
//   distance, interval, speed, repeat behavior
//                       kept as sent
//   clear / append locations
//                       empty the list / append the archived locations
//   start / stop        the running flag of each simulation
//   clear / append cells, registration status, Wi-Fi scans, Wi-Fi power
//                       kept (the archived objects as decoded values)
//   flush               nothing; answered with RetCode 0, or with the
//                       RetCode of the first one-way message from the same
//                       sender (pid and uid) refused since its previous
//                       flush, so that a sender can learn that e.g. its
//                       scenario was refused
// A message that does not decode, or an archive that does not, changes
// nothing and is logged (one-way messages have no one to answer but the
// sender's next flush).
//
// Ordering: the port server hands the messages of one connection to handle()
// in the order they were sent, one at a time on its queue, so when flush is
// answered every message sent before it on that connection has been applied.
//
// Thread rule: handle() and handleReceived() on the service's queue only;
// state(), setObserver() and messageCount() from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "MiG/TPMigSimulation.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Port/TPPortServer.h"
#include "System/Value/TPValue.h"

class TPDispatchQueue;

struct TPSimulationState {
    // Location simulation.
    std::string scenarioPath;                       // the last scenario loaded, empty when none
    int32_t locationDeliveryBehavior = 0;
    double locationDistance = -1.0;                 // metres between intermediate locations
    double locationInterval = -1.0;                 // seconds between deliveries
    double locationSpeed = -1.0;                    // m/s
    int32_t locationRepeatBehavior = 0;
    std::vector<TPClientLocation> locations;        // the locations to play, in order
    size_t locationCount = 0;                       // locations.size() of the whole list
    bool locationSimulationRunning = false;
    // Cell simulation.
    std::vector<TPObjectRef> cells;                 // one decoded dictionary per append
    int32_t cellRegistrationStatus = 0;             // 0 ... 255
    bool cellSimulationRunning = false;
    // Wi-Fi simulation.
    std::vector<TPObjectRef> wifiScanResults;       // one decoded object per append
    int32_t wifiPower = 0;                          // 0 ... 255
    bool wifiSimulationRunning = false;
};

// The RetCode of a message its sender may not send (the daemon's "not
// permitted").
inline constexpr int32_t kTPSimulationNotPermitted = 1;

class TPSimulationService : public std::enable_shared_from_this<TPSimulationService> {
public:
    // Called after every applied message with the message and the new state,
    // on the service's queue. The state passed holds, in `locations`, only
    // the locations that message added (a loaded scenario's, or the appended
    // ones; none for other messages), and the whole list's length in
    // `locationCount`: a track delivered one location per message then costs
    // linear time, not a copy of the whole list per location.
    using Observer = std::function<void(const TPMigSimRequest& request, const TPSimulationState& state)>;

    static std::shared_ptr<TPSimulationService> create();

    // Applies one decoded message from `peer`; returns the RetCode (0, or
    // kTPMigBadArguments when its payload was refused).
    int32_t handle(const TPMigSimRequest& request, const TPPortPeer& peer);
    // Decodes, applies and (flush) answers one received message.
    void handleReceived(TPPortReceived& received);
    // Serves the service name on `queue` (privileged directory by default).
    static std::unique_ptr<TPPortServer> listen(const std::shared_ptr<TPSimulationService>& service,
                                                std::shared_ptr<TPDispatchQueue> queue, bool privileged = true);

    TPSimulationState state() const;
    void setObserver(Observer observer);
    // Who may send messages: called with each decoded message's id and its
    // sender before anything is applied; a message it refuses changes
    // nothing and is answered (when it asks) with kTPSimulationNotPermitted. Null:
    // everyone. Set before listen().
    using AccessCheck = std::function<bool(int32_t id, const TPPortPeer& peer)>;
    void setAccessCheck(AccessCheck check);
    // Messages applied so far (refused ones not counted).
    uint64_t messageCount() const;

    struct Token {};
    explicit TPSimulationService(Token) {}

private:
    mutable TPStdMutex mutex_;
    TPSimulationState state_ TP_GUARDED_BY(mutex_);
    Observer observer_ TP_GUARDED_BY(mutex_);
    AccessCheck access_ TP_GUARDED_BY(mutex_);
    uint64_t messages_ TP_GUARDED_BY(mutex_) = 0;
    // Refusals not yet answered by a flush, per sender; bounded, the oldest
    // sender's forgotten first.
    static constexpr size_t kMaxPendingRefusals = 64;
    struct PendingRefusal {
        pid_t pid;
        uid_t uid;
        int32_t code;
    };
    std::vector<PendingRefusal> refusals_ TP_GUARDED_BY(mutex_);
    void noteRefusal(const TPPortPeer& peer, int32_t code);
    int32_t takeRefusal(const TPPortPeer& peer);
};
