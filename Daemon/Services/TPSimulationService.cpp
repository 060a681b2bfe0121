/*
 * Applies simulation messages from other processes to one state record guarded by a mutex. A port
 * message enters through handleReceived, which decodes it and calls handle; handle reads files and
 * archives without the lock, changes the state under it and calls the observer after releasing it.
 * One-way messages cannot be answered, so noteRefusal keeps the failure code for the sender and
 * takeRefusal hands it out with that sender's next message that expects a reply.
 */
#include "Daemon/Services/TPSimulationService.h"

#include "Daemon/Services/TPSimulationScenario.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "MiG/TPMigCodec.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Archive/TPKeyedArchive.h"

namespace {

// The classes a cell or Wi-Fi archive may hold: property-list values only.
const std::vector<std::string>& plistClasses() {
    // Built once on first use, with thread-safe initialization, so returning a reference is
    // enough.
    static const std::vector<std::string> classes = {"TPDictionary", "TPArray", "TPString", "TPNumber",
                                                     "TPData",       "TPDate",  "TPBoolean"};
    return classes;
}

// The data comes from another process, so each caller names the classes it accepts and treats a
// null result as a refusal.
TPObjectRef decodeArchive(const std::vector<uint8_t>& data, const std::vector<std::string>& classes,
                          std::string* errorOut) {
    return TPKeyedUnarchiver::unarchivedObjectOfClasses(classes, data.data(), data.size(), errorOut);
}

}  // namespace

std::shared_ptr<TPSimulationService> TPSimulationService::create() {
    TPEnsureValueTypeArchiveClassesRegistered();
    // Made as a shared_ptr because listen() refers to the service through a weak_ptr.
    return std::make_shared<TPSimulationService>(Token{});
}

int32_t TPSimulationService::handle(const TPMigSimRequest& request, const TPPortPeer& peer) {
    // The check is copied out and called without the lock, so a check that itself calls state()
    // does not wait for a mutex its own thread holds.
    AccessCheck access;
    {
        TPLockGuard lock(mutex_);
        access = access_;
    }
    // Before anything is read on the sender's behalf (a scenario file).
    if (access && !access(request.id, peer)) return kTPSimulationNotPermitted;
    // Payloads are read before the lock: a scenario file or an archive may be
    // large, and state() must not wait for it.
    std::vector<TPClientLocation> locations;
    TPObjectRef object;
    std::string why;
    switch (request.id) {
        case kTPSimLoadScenario:
            // The ids come from the port peer, not from the message, so a sender cannot name
            // another user.
            if (!TPSimulationScenarioReadFile(request.string, peer.uid, peer.gid, locations, &why)) {
                TP_LOG_ERROR_NEW(kTPLogCategoryLocation, "Simulation: refused scenario from pid %d: %s",
                                 static_cast<int>(peer.pid), why.c_str());
                return kTPMigBadArguments;
            }
            break;
        case kTPSimAppendLocations: {
            TPArrayRef array =
                TPCast<TPArray>(decodeArchive(request.data, {"TPArray", "TPLocation"}, &why));
            // Null covers a failed decode and a root of another class. In the latter case `why`
            // may be empty, hence the fallback text.
            if (!array) {
                TP_LOG_ERROR_NEW(kTPLogCategoryLocation, "Simulation: refused simulated locations from pid %d: %s",
                                 static_cast<int>(peer.pid), why.empty() ? "not an array" : why.c_str());
                return kTPMigBadArguments;
            }
            for (const TPObjectRef& item : array->items()) {
                auto location = TPCast<TPLocation>(item);
                // One wrong item refuses the whole message. The items gathered so far sit in a
                // local vector, so the state has not been touched.
                if (!location) {
                    TP_LOG_ERROR_NEW(kTPLogCategoryLocation,
                                     "Simulation: refused simulated locations from pid %d: not a location",
                                     static_cast<int>(peer.pid));
                    return kTPMigBadArguments;
                }
                locations.push_back(location->clientLocation());
            }
            break;
        }
        case kTPSimAppendCells:
        case kTPSimAppendWifiScanResults:
            // Any of the listed classes may be the root; the shape of the value is not examined.
            object = decodeArchive(request.data, plistClasses(), &why);
            if (!object) {
                TP_LOG_ERROR_NEW(kTPLogCategoryLocation, "Simulation: refused %s from pid %d: %s",
                                 request.id == kTPSimAppendCells ? "simulated cells" : "simulated Wi-Fi scan results",
                                 static_cast<int>(peer.pid), why.c_str());
                return kTPMigBadArguments;
            }
            break;
        // The remaining ids need no payload work. An unknown id passes here and is refused by the
        // second switch.
        default: break;
    }

    Observer observer;
    TPSimulationState snapshot;
    {
        TPLockGuard lock(mutex_);
        TPSimulationState& s = state_;
        switch (request.id) {
            case kTPSimLoadScenario:
                s.scenarioPath = request.string;
                // Copied, not moved: the same vector is needed below for the observer's snapshot.
                s.locations = locations;
                break;
            case kTPSimSetLocationDeliveryBehavior: s.locationDeliveryBehavior = request.integer; break;
            case kTPSimSetLocationDistance: s.locationDistance = request.real; break;
            case kTPSimSetLocationInterval: s.locationInterval = request.real; break;
            case kTPSimSetLocationSpeed: s.locationSpeed = request.real; break;
            case kTPSimSetLocationRepeatBehavior: s.locationRepeatBehavior = request.integer; break;
            case kTPSimClearLocations: s.locations.clear(); break;
            case kTPSimAppendLocations: s.locations.insert(s.locations.end(), locations.begin(), locations.end()); break;
            case kTPSimStartLocationSimulation: s.locationSimulationRunning = true; break;
            case kTPSimStopLocationSimulation: s.locationSimulationRunning = false; break;
            case kTPSimClearCells: s.cells.clear(); break;
            case kTPSimAppendCells: s.cells.push_back(object); break;
            case kTPSimStartCellSimulation: s.cellSimulationRunning = true; break;
            case kTPSimStopCellSimulation: s.cellSimulationRunning = false; break;
            // Keeps the low 8 bits, so 0x1ff is stored as 0xff and a negative value also ends up
            // within 0 to 255.
            case kTPSimSetCellRegistrationStatus: s.cellRegistrationStatus = request.integer & 0xff; break;
            case kTPSimAppendWifiScanResults: s.wifiScanResults.push_back(object); break;
            case kTPSimStartWifiSimulation: s.wifiSimulationRunning = true; break;
            case kTPSimStopWifiSimulation: s.wifiSimulationRunning = false; break;
            case kTPSimSetWifiPower: s.wifiPower = request.integer & 0xff; break;
            case kTPSimFlush: break;
            // Returns ahead of the counter and the observer, so an unknown id is neither counted
            // nor reported.
            default: return kTPMigBadId;
        }
        ++messages_;
        s.locationCount = s.locations.size();
        observer = observer_;
        if (observer) {
            // Everything but the list, and of the list what this message added.
            std::vector<TPClientLocation> all = std::move(s.locations);
            // Copied while the list is moved out, so the cost does not grow with the locations.
            // With 5000 stored and one more appended, the snapshot ends up with 1 location and a
            // locationCount of 5001.
            snapshot = s;
            // Put back before the lock is released, so state() cannot see the emptied list.
            s.locations = std::move(all);
            if (request.id == kTPSimLoadScenario || request.id == kTPSimAppendLocations)
                snapshot.locations = std::move(locations);
        }
    }
    TP_LOG_INFO(kTPLogCategoryLocation, "Simulation: applied message %d from pid %d", request.id,
                static_cast<int>(peer.pid));
    // Runs without the lock, so an observer may call state(). It still runs before handleReceived
    // answers, so a slow observer delays the flush reply.
    if (observer) observer(request, snapshot);
    return 0;
}

void TPSimulationService::noteRefusal(const TPPortPeer& peer, int32_t code) {
    TPLockGuard lock(mutex_);
    for (const PendingRefusal& r : refusals_)
        if (r.pid == peer.pid && r.uid == peer.uid) return;  // the first refusal is the one to answer
    // Entries are added at the back, so the front one is the oldest. Its sender's next flush is
    // then answered without it.
    if (refusals_.size() >= kMaxPendingRefusals) refusals_.erase(refusals_.begin());
    refusals_.push_back({peer.pid, peer.uid, code});
}

int32_t TPSimulationService::takeRefusal(const TPPortPeer& peer) {
    TPLockGuard lock(mutex_);
    for (auto it = refusals_.begin(); it != refusals_.end(); ++it)
        if (it->pid == peer.pid && it->uid == peer.uid) {
            // Read before the erase, which invalidates the iterator. Erasing makes each refusal
            // reportable once.
            const int32_t code = it->code;
            refusals_.erase(it);
            return code;
        }
    return 0;
}

void TPSimulationService::handleReceived(TPPortReceived& received) {
    const TPPortHeader* header = received.message.header();
    // Taken from the raw header, so a message that fails to decode can still be logged and
    // answered under its id; 0 when there is no header.
    const int32_t id = header ? header->id : 0;
    TPMigSimRequest request;
    int rc = TPMigSimDecode(received.message, request);
    received.message.regions.clear();
    if (rc != 0) {
        TP_LOG_ERROR_NEW(kTPLogCategoryLocation, "Simulation: refused message %d from pid %d: %d", id,
                         static_cast<int>(received.peer.pid), rc);
        if (received.expectsReply()) received.reply(TPMigEncodeErrorReply(id, rc));
        else noteRefusal(received.peer, rc);
        return;
    }
    int32_t retCode = handle(request, received.peer);
    if (!request.expectsReply) {
        if (retCode != 0) noteRefusal(received.peer, retCode);
        return;
    }
    // Taken even if this message failed itself. Its own code then wins, and the pending one is
    // gone.
    const int32_t pending = takeRefusal(received.peer);
    if (retCode == 0) retCode = pending;
    if (received.expectsReply()) received.reply(TPMigEncodeErrorReply(id, retCode));
}

std::unique_ptr<TPPortServer> TPSimulationService::listen(const std::shared_ptr<TPSimulationService>& service,
                                                          std::shared_ptr<TPDispatchQueue> queue, bool privileged) {
    if (!service) return nullptr;
    // The handler does not keep the service alive; once the service is destroyed, messages that
    // still arrive are ignored.
    std::weak_ptr<TPSimulationService> weak = service;
    return TPPortServer::create(kTPMigSimulationServiceName, privileged, std::move(queue),
                                [weak](TPPortReceived& received) {
                                    if (auto s = weak.lock()) s->handleReceived(received);
                                });
}

TPSimulationState TPSimulationService::state() const {
    TPLockGuard lock(mutex_);
    return state_;
}

void TPSimulationService::setAccessCheck(AccessCheck check) {
    TPLockGuard lock(mutex_);
    access_ = std::move(check);
}

void TPSimulationService::setObserver(Observer observer) {
    // A message being applied may already have copied the old observer under this lock and will
    // still call it.
    TPLockGuard lock(mutex_);
    observer_ = std::move(observer);
}

uint64_t TPSimulationService::messageCount() const {
    TPLockGuard lock(mutex_);
    return messages_;
}
