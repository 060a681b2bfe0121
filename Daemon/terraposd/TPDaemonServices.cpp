/*
 * Runs the location engine together with the simulation service and the tiles manager, and answers
 * commands about them by name. Session events from the registration service go straight to the
 * engine, while simulation changes arrive on a queue of their own and are reposted to the daemon's
 * queue in the same order. start() brings up the engine, the simulation and the tiles manager in
 * that order and undoes its work on failure; stop() takes them down in reverse. command() replies
 * with a dictionary that carries either results or an "Error" text.
 */
#include "Daemon/terraposd/TPDaemonServices.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Client/TPClientRecords.h"
#include "Daemon/terraposd/TPDaemonAccess.h"
#include "Daemon/terraposd/TPRegistrationService.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"

namespace {
// A failed command is answered with this dictionary rather than with null, because null from
// command() means that the name is unknown.
TPDictionaryRef errorReply(const std::string& text) {
    auto reply = TPDictionary::create();
    reply->set("Error", TPStr(text));
    return reply;
}

// Only the socket's owner (the daemon's user), root and the administrators'
// group may connect: 0660 with that group, else 0600.
void restrictSocket(const std::string& path) {
    gid_t group = 0;
    const bool haveGroup = TPDaemonAdministratorsGroup(group);
    // An owner of -1 tells chown to leave the owner as it is, so just the group changes.
    if (haveGroup && chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot give %s to the administrators' group: %s\n", path.c_str(),
                     std::strerror(errno));
    if (chmod(path.c_str(), haveGroup ? 0660 : 0600) != 0)
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot restrict %s: %s\n", path.c_str(), std::strerror(errno));
}

TPDictionaryRef countReply(const char* key, size_t count) {
    auto reply = TPDictionary::create();
    reply->set(key, TPNumber::createInt64(static_cast<int64_t>(count)));
    return reply;
}

// Reads one tiles area from a request and returns false on a missing or wrongly typed field. The
// area may be partly filled by then, so the caller must discard it.
bool areaOf(const TPObjectRef& value, TPTilesArea& area) {
    auto dict = TPCast<TPDictionary>(value);
    if (!dict) return false;
    auto code = dict->getAs<TPString>("Code");
    auto available = dict->getAs<TPArray>("Available");
    if (!code || !available || available->items().size() != 4) return false;
    area.code = code->str();
    // The names and the pointers below run in parallel; their order must match.
    const char* keys[] = {"MinLatitude", "MaxLatitude", "MinLongitude", "MaxLongitude"};
    double* fields[] = {&area.minLatitude, &area.maxLatitude, &area.minLongitude, &area.maxLongitude};
    for (size_t i = 0; i < 4; ++i) {
        auto n = dict->getAs<TPNumber>(keys[i]);
        if (!n) return false;
        *fields[i] = n->doubleValue();
    }
    for (size_t i = 0; i < 4; ++i) {
        auto flag = TPCast<TPBoolean>(available->items()[i]);
        if (!flag) return false;
        area.available[i] = flag->value();
    }
    // Equal bounds pass, NaN does not. A box across the 180th meridian, such as 170 to -170, is
    // refused and has to be sent as two areas.
    return area.minLatitude <= area.maxLatitude && area.minLongitude <= area.maxLongitude;
}
}  // namespace

// engine_ is built from the queue_ member, not from the parameter, which has been moved from by
// then. queue_ must therefore stay declared ahead of engine_ in the class.
TPDaemonServices::TPDaemonServices(std::shared_ptr<TPDispatchQueue> queue, TPRegistrationService& registration,
                                   TPDaemonConfig config)
    : queue_(std::move(queue)),
      simulationQueue_(TPDispatchQueue::create("com.orvane.terraposd.simulation")),
      engine_(queue_, registration, std::move(config)) {
    TPRegistrationService::SessionObserver observer;
    observer.onMessage = [this](TPDaemonSession& session, const std::string& name) {
        engine_.sessionMessage(session, name);
    };
    observer.onClosed = [this](uint64_t id) { engine_.sessionClosed(id); };
    registration.setSessionObserver(std::move(observer));
}

TPDaemonServices::~TPDaemonServices() { stop(); }

// errorOut must not be null. If the engine fails to start, nothing else has been set up; later
// failures call stop() to undo the earlier steps.
bool TPDaemonServices::start(std::string* errorOut) {
    if (!engine_.start(errorOut)) return false;

    simulation_ = TPSimulationService::create();
    // The observer runs on the simulation queue in message order; the engine
    // takes each change on the daemon's queue in that same order.
    std::weak_ptr<TPDispatchQueue> weakQueue = queue_;
    // The queue is held weakly, so the observer does not keep it alive; once it is gone, changes
    // are dropped.
    simulation_->setObserver([this, weakQueue](const TPMigSimRequest& request, const TPSimulationState& state) {
        auto queue = weakQueue.lock();
        if (!queue) return;
        // Request and state are copied into the block, because it runs after the observer has
        // returned and the references may no longer hold.
        queue->async([this, request, state] { engine_.simulationChanged(request, state); });
    });
    // The simulation replaces every user's location: administrators only,
    // at the service's entry point and on its socket.
    simulation_->setAccessCheck([](int32_t id, const TPPortPeer& peer) {
        return TPDaemonCheckAccess(id, "simulation message", peer);
    });
    simulationServer_ = TPSimulationService::listen(simulation_, simulationQueue_);
    if (!simulationServer_) {
        *errorOut = std::string("cannot offer ") + kTPMigSimulationServiceName + ": " + std::strerror(errno);
        // The error text is complete before this call, which may change errno.
        stop();
        return false;
    }
    // The path exists once listen() has succeeded. The access check was set before that, so it
    // already applies to a peer that connects before the mode is changed.
    restrictSocket(simulationServer_->path());

    tiles_ = TPTilesManagerService::create(queue_);
    TPErrorRef error;
    // A null service leaves error unset, hence the fallback text.
    if (!tiles_ || !tiles_->start(true, &error)) {
        *errorOut = std::string("cannot offer the tiles manager: ") + (error ? error->description() : "unknown error");
        stop();
        return false;
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Serving %s and the tiles manager\n", kTPMigSimulationServiceName);
    return true;
}

// Tolerates a partly finished start() and repeated calls, since the services are tested for null
// before use.
void TPDaemonServices::stop() {
    if (tiles_) tiles_->stop();
    tiles_.reset();
    if (simulationServer_) simulationServer_->stop();
    simulationServer_.reset();
    // The observer is removed before the queue is drained, so no further changes are posted once
    // the wait ends. simulation_ itself is kept, and "SimulationState" still answers after a stop.
    if (simulation_) simulation_->setObserver(nullptr);
    // Changes already posted to the daemon's queue find the engine stopped.
    simulationQueue_->sync([] {});
    engine_.stop();
}

// Dispatches on the command name. Malformed requests get an "Error" reply; an unknown name gets
// null, so the caller can tell the two apart.
TPDictionaryRef TPDaemonServices::command(const std::string& name, const TPDictionaryRef& request) {
    if (name == "PushLocation") {
        auto record = request->getAs<TPData>("Record");
        // The length must match exactly, because the bytes are copied straight over the structure
        // below.
        if (!record || record->length() != sizeof(TPClientLocation))
            return errorReply("Record is not a 140-byte location record");
        TPClientLocation fix;
        std::memcpy(&fix, record->bytes(), sizeof fix);
        uint64_t id = 0;
        if (TPObjectRef value = request->get("Session")) {
            auto number = TPCast<TPNumber>(value);
            // Zero stands for a request without "Session", so an explicit 0 is refused and cannot
            // be mistaken for it. Real numbers are refused too, even whole ones such as 5.0.
            if (!number || number->isReal() || !number->getUInt64(id) || id == 0)
                return errorReply("Session is not a session id");
        }
        return countReply("Sent", engine_.push(fix, id));
    }
    if (name == "LocationStatus") return engine_.status();
    if (name == "SimulationState") {
        if (!simulation_) return errorReply("the simulation service is not running");
        // One copy of the state supplies the flags and sizes, so they belong together. The message
        // count is read separately and may be newer.
        TPSimulationState state = simulation_->state();
        auto reply = TPDictionary::create();
        reply->set("Running", TPBoolean::create(state.locationSimulationRunning));
        reply->set("Locations", TPNumber::createInt64(static_cast<int64_t>(state.locations.size())));
        reply->set("Cells", TPNumber::createInt64(static_cast<int64_t>(state.cells.size())));
        reply->set("WifiScans", TPNumber::createInt64(static_cast<int64_t>(state.wifiScanResults.size())));
        reply->set("CellRunning", TPBoolean::create(state.cellSimulationRunning));
        reply->set("WifiRunning", TPBoolean::create(state.wifiSimulationRunning));
        reply->set("Messages", TPNumber::createInt64(static_cast<int64_t>(simulation_->messageCount())));
        return reply;
    }
    if (name == "SetTilesAreas") {
        if (!tiles_) return errorReply("the tiles manager is not running");
        auto list = request->getAs<TPArray>("Areas");
        if (!list) return errorReply("missing Areas");
        std::vector<TPTilesArea> areas;
        for (const auto& item : list->items()) {
            TPTilesArea area{};
            // One bad entry refuses the whole list before setAreas() is reached, so the previous
            // areas stay in force.
            if (!areaOf(item, area)) return errorReply("an area needs Code, the four bounds and four Available flags");
            areas.push_back(area);
        }
        // Counted before the change is applied: the reply gives the registrations present at that
        // moment, not confirmed deliveries.
        size_t notified = tiles_->registrationCount("notification.app.availability.changed");
        tiles_->setAreas(std::move(areas));
        return countReply("Notified", notified);
    }
    return nullptr;
}
