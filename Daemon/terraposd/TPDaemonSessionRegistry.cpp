/*
 * Keeps track of which services each session runs and which regions each entry monitors, and
 * reports service times to TPDaemonState. Session messages pass through noteSubscription() to
 * startLocked() and stopLocked(), which count the users of a service per entry, so that the state
 * hears of the first start and the last stop only. A session has to be registered first, as starts
 * without an entry are dropped. Registrations made through the agent wait in agent_ until a
 * matching session adopts them. mutex_ guards these tables, and the functions ending in Locked
 * expect it to be held.
 */
#include "Daemon/terraposd/TPDaemonSessionRegistry.h"

#include <atomic>
#include <cstring>

#include "Protocol/TPClientTypes.h"
#include "Protocol/TPProtocolNames.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Time/TPClock.h"

namespace {
constexpr const char* kBeaconRegionsKey = kTPConnectionMessageBeaconRegionKey;
constexpr const char* kCircularRegionsKey = kTPConnectionMessageCircularRegionKey;
constexpr size_t kMaxAgentMessages = 32;

// The order here is the order of the names in technologiesInUse().
constexpr TPDaemonState::Service kServices[] = {TPDaemonState::Service::Location, TPDaemonState::Service::Fence,
                                                TPDaemonState::Service::Significant, TPDaemonState::Service::Range,
                                                TPDaemonState::Service::BeaconRegion};

// Not owned: null until install() is called, and again once the installed registry is destroyed.
// Callers test installed() for null.
std::atomic<TPDaemonSessionRegistry*> gInstalled{nullptr};
}  // namespace

void TPDaemonSessionRegistry::install(TPDaemonSessionRegistry* registry) { gInstalled.store(registry); }
TPDaemonSessionRegistry* TPDaemonSessionRegistry::installed() { return gInstalled.load(); }

// An empty `clock` selects the system's absolute time. The service times passed to the state all
// come from this one clock.
TPDaemonSessionRegistry::TPDaemonSessionRegistry(TPDaemonState& state, std::function<double()> clock)
    : state_(state),
      clock_(clock ? std::move(clock) : std::function<double()>([] { return TPAbsoluteTimeGetCurrent(); })),
      agentMessages_(TPArray::create()),
      regions_(TPDictionary::create()) {}

// Clears the global only if it still points to this registry; one installed in the meantime stays
// in place.
TPDaemonSessionRegistry::~TPDaemonSessionRegistry() {
    TPDaemonSessionRegistry* self = this;
    gInstalled.compare_exchange_strong(self, nullptr);
}

// ---- Sessions ----

void TPDaemonSessionRegistry::noteClientRegistered(uint64_t session, const TPDaemonIdentity& identity) {
    const std::string& identifier = identity.identifier;
    const std::string& path = identity.path;
    std::string key = TPDaemonState::entryKey(identity.uid, identifier, path);
    TPLockGuard lock(mutex_);
    double now = clock_();
    // A session that registers again under another name stops what it ran
    // under the old one.
    auto it = running_.find(session);
    if (it != running_.end() && it->second.entry != key) {
        // A copy, because stopLocked() erases from the set being walked. Registering again under
        // the same key skips this block, and the running services go on without a break.
        auto sources = it->second.sources;
        for (const auto& [service, source] : sources) stopLocked(session, static_cast<Service>(service), source, now);
    }
    // Without a key there is nothing to file times under, so the session is forgotten, and its
    // later starts are ignored until it registers with a name.
    if (key.empty()) {
        running_.erase(session);
        return;
    }
    running_[session].entry = key;
    state_.noteEntryRegistered(key, identifier, path);
}

// Works on two levels: the session's set of (service, source) pairs, and active_, the number of
// such pairs per entry and service. If two sessions of one entry both start Location, the count
// goes 0 to 1, which notes the start, then 1 to 2, which notes nothing.
void TPDaemonSessionRegistry::startLocked(uint64_t session, Service service, const std::string& source, double now) {
    auto it = running_.find(session);
    if (it == running_.end() || it->second.entry.empty()) return;
    // A repeated start from the same source is not counted again, so a single stop is enough to
    // end it.
    if (!it->second.sources.insert({static_cast<int>(service), source}).second) return;
    const std::string& entryName = it->second.entry;
    // A new key begins at 0, and the test sees the value from before the increment, so only the
    // first user gets past it.
    if (active_[{entryName, static_cast<int>(service)}]++ != 0) return;
    state_.noteServiceTime(entryName, service, true, now);
}

// The reverse of startLocked(): with two users the count goes 2 to 1 silently, then 1 to 0, which
// removes the key and notes the stop time.
void TPDaemonSessionRegistry::stopLocked(uint64_t session, Service service, const std::string& source, double now) {
    auto it = running_.find(session);
    if (it == running_.end()) return;
    // A stop with no matching start ends here. Without this check it would take away the count of
    // another source that is still running.
    if (it->second.sources.erase({static_cast<int>(service), source}) == 0) return;
    auto count = active_.find({it->second.entry, static_cast<int>(service)});
    if (count != active_.end() && --count->second != 0) return;
    if (count != active_.end()) active_.erase(count);
    state_.noteServiceTime(it->second.entry, service, false, now);
}

void TPDaemonSessionRegistry::noteServiceStarted(uint64_t session, Service service, const std::string& source) {
    TPLockGuard lock(mutex_);
    // The clock is read with the lock held, so the times are taken in the order in which the
    // changes are made.
    startLocked(session, service, source, clock_());
}

void TPDaemonSessionRegistry::noteServiceStopped(uint64_t session, Service service, const std::string& source) {
    TPLockGuard lock(mutex_);
    stopLocked(session, service, source, clock_());
}

// Regions are filed by entry and not by session, so sessions with the same entry share one set.
// Closing a session stops its region services but leaves the regions stored; only an unsubscribe
// removes them.
void TPDaemonSessionRegistry::regionLocked(uint64_t session, const TPNameValuePair& payload, double now) {
    auto it = running_.find(session);
    if (it == running_.end() || it->second.entry.empty()) return;
    std::string name;
    int type = -1;
    bool subscribe = false;
    // All three values are required; a payload lacking one changes nothing.
    if (!payload.get(kTPConnectionMessageNameKey, name) || !payload.get(kTPConnectionMessageRegionTypeKey, type) ||
        !payload.get(kTPConnectionMessageSubscribeKey, subscribe))
        return;
    if (type != kTPClientRegionTypeBeacon && type != kTPClientRegionTypeCircular) return;
    const bool beacon = type == kTPClientRegionTypeBeacon;
    const Service service = beacon ? Service::BeaconRegion : Service::Fence;
    auto& regions = regions_;
    auto mine = regions->getAs<TPDictionary>(it->second.entry);
    // The entry's dictionary is created on its first subscribe only. An unsubscribe for an entry
    // that has none returns just below, without leaving empty dictionaries behind.
    if (!mine && subscribe) {
        mine = TPDictionary::create();
        mine->set(kBeaconRegionsKey, TPDictionary::create());
        mine->set(kCircularRegionsKey, TPDictionary::create());
        regions->set(it->second.entry, mine);
    }
    if (!mine) return;
    auto byName = mine->getAs<TPDictionary>(beacon ? kBeaconRegionsKey : kCircularRegionsKey);
    if (!byName) {
        byName = TPDictionary::create();
        mine->set(beacon ? kBeaconRegionsKey : kCircularRegionsKey, byName);
    }
    if (subscribe) {
        size_t total = 0;
        for (const char* k : {kBeaconRegionsKey, kCircularRegionsKey})
            if (auto d = mine->getAs<TPDictionary>(k)) total += d->count();
        // The limit covers beacon and circular regions together. At the limit a name already
        // stored under the same kind can still be replaced, while a new name is refused before it
        // is stored or its service started.
        if (!byName->contains(name) && total >= kMaxRegionsPerEntry) {
            TP_LOG_WARNING(kTPLogCategoryGeneric, "Not keeping region %s of %s: %zu regions already\n", name.c_str(),
                           it->second.entry.c_str(), total);
            return;
        }
        // The stored region is the request without its subscription flag.
        auto store = payload.getDictionary() ? payload.getDictionary()->deepCopy() : TPDictionary::create();
        // The flag is removed from a deep copy, so the payload kept by the session still has it.
        store->remove(kTPConnectionMessageSubscribeKey);
        byName->set(name, store);
        // The region's name is the source. With regions A and B of one kind the service runs until
        // both are removed, and subscribing to A again does not count twice.
        startLocked(session, service, name, now);
    } else {
        byName->remove(name);
        stopLocked(session, service, name, now);
    }
}

void TPDaemonSessionRegistry::noteSubscription(uint64_t session, const std::string& name,
                                               const TPNameValuePair& payload) {
    TPLockGuard lock(mutex_);
    double now = clock_();
    if (name == kTPConnectionMessageRegionMonitoring) {
        regionLocked(session, payload, now);
        return;
    }
    Service service = Service::Location;
    bool on = false;
    if (name == kTPConnectionMessageLocation || name == kTPConnectionMessageSignificantLocationChange ||
        name == kTPConnectionMessagePeerRanging) {
        // A message without the flag leaves the service as it is, neither started nor stopped.
        if (!payload.get(kTPConnectionMessageSubscribeKey, on)) return;
        service = name == kTPConnectionMessageLocation        ? Service::Location
                  : name == kTPConnectionMessagePeerRanging   ? Service::Range
                                                                : Service::Significant;
    } else if (name == kTPConnectionMessageRanging) {
        // Ranging carries its flag as an integer, where any value other than 0 means on. It shares
        // the Range service with peer ranging, but the source is the message name, so ending one
        // of them leaves the other running.
        int subscribe = 0;
        if (!payload.get(kTPConnectionMessageSubscribeKey, subscribe)) return;
        service = Service::Range;
        on = subscribe != 0;
    } else {
        // Other messages run no service and leave the tables untouched.
        return;
    }
    if (on)
        startLocked(session, service, name, now);
    else
        stopLocked(session, service, name, now);
}

void TPDaemonSessionRegistry::noteSessionMessage(uint64_t session, const std::string& name,
                                                 const TPNameValuePair& payload) {
    if (name == kTPConnectionMessageRegistration) return;
    noteSubscription(session, name, payload);
}

void TPDaemonSessionRegistry::noteMessageSent(const std::string& name, const TPNameValuePair& payload) {
    if (name != kTPConnectionMessageLocation) return;
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    // At least one whole record is needed; this also keeps `count - 1` below from wrapping around.
    if (!payload.get("Locations", bytes, length) || length < sizeof(TPClientLocation)) return;
    TPClientLocation location;
    // Records are packed one after the other; the newest is the last.
    size_t count = length / sizeof(TPClientLocation);
    // The division drops a partial record at the end: a payload of two and a half records gives a
    // count of 2, and the second is copied. The copy is bytewise because the payload need not be
    // aligned for the structure.
    std::memcpy(&location, bytes + (count - 1) * sizeof(TPClientLocation), sizeof location);
    noteLocationSent(location);
}

void TPDaemonSessionRegistry::noteLocationSent(const TPClientLocation& fix) { state_.setLastLocation(fix); }

// Each source is stopped singly, so a service that another session of the same entry also uses
// keeps running. A session that never got an entry is not in running_ and needs nothing.
void TPDaemonSessionRegistry::noteSessionClosed(uint64_t session) {
    TPLockGuard lock(mutex_);
    auto it = running_.find(session);
    if (it == running_.end()) return;
    double now = clock_();
    auto sources = it->second.sources;
    for (const auto& [service, source] : sources) stopLocked(session, static_cast<Service>(service), source, now);
    running_.erase(session);
}

// ---- Agent registrations ----

void TPDaemonSessionRegistry::noteAgentRegistration(const std::string& uuid, const TPDaemonPeerProcess& process,
                                                    uid_t uid, const std::string& path) {
    TPLockGuard lock(mutex_);
    // Bounded: the oldest registrations that no session took go first.
    if (agent_.size() >= kMaxAgentRegistrations) agent_.erase(agent_.begin());
    // A second registration with the same UUID replaces the first.
    agent_[uuid] = {process, uid, path};
}

// Compares the pid alone, so true does not promise that adoptAgentRegistration() will succeed,
// which checks much more.
bool TPDaemonSessionRegistry::hasAgentRegistration(int32_t pid) const {
    TPLockGuard lock(mutex_);
    for (const auto& [uuid, registration] : agent_)
        if (registration.process.pid == pid) return true;
    return false;
}

std::optional<TPDaemonIdentity> TPDaemonSessionRegistry::adoptAgentRegistration(uint64_t session,
                                                                                const std::string& uuid,
                                                                                const TPDaemonPeerProcess& process,
                                                                                uid_t uid) {
    TPDaemonIdentity identity;
    {
        // The lock ends with this block, because noteClientRegistered() below takes the same mutex
        // itself.
        TPLockGuard lock(mutex_);
        auto it = agent_.find(uuid);
        // Only the process that asked the agent (same pid, start and running
        // image, same uid) may take its registration.
        if (uuid.empty() || it == agent_.end() || it->second.process.pid != process.pid ||
            it->second.process.startTime != process.startTime || it->second.process.inode != process.inode ||
            it->second.process.device != process.device || it->second.uid != uid)
            return std::nullopt;
        identity.uid = uid;
        identity.path = it->second.path;
        // Removed once its path is copied, so a registration serves one session only. The adopted
        // identity has a path but no bundle identifier.
        agent_.erase(it);
    }
    noteClientRegistered(session, identity);
    return identity;
}

void TPDaemonSessionRegistry::noteAgentMessage(const std::string& uuid, int32_t message, const std::string& path) {
    auto d = TPDictionary::create();
    // Where create() gives null an empty string is stored instead, so the UUID and Path keys are
    // present in every record.
    d->set("UUID", TPString::create(uuid) ? TPString::create(uuid) : TPStr(""));
    d->set("Message", TPNumber::createInt32(message));
    d->set("Path", TPString::create(path) ? TPString::create(path) : TPStr(""));
    TPLockGuard lock(mutex_);
    // Makes room before appending: with 32 records held, the oldest goes and the count is 32
    // again.
    if (agentMessages_->count() >= kMaxAgentMessages) agentMessages_->removeAt(0);
    agentMessages_->append(d);
}

// ---- Answers ----

TPArrayRef TPDaemonSessionRegistry::technologiesInUse() const {
    const bool advertising = state_.beaconAdvertising();
    TPLockGuard lock(mutex_);
    auto out = TPArray::create();
    for (Service service : kServices) {
        bool active = false;
        for (const auto& [session, running] : running_)
            for (const auto& [s, source] : running.sources) active = active || s == static_cast<int>(service);
        if (active) out->append(TPStr(TPDaemonState::serviceKeyPrefix(service)));
    }
    if (advertising) out->append(TPStr("BeaconAdvertising"));
    return out;
}

// The identifier is tried first, and the path only if that finds nothing. The result is null when
// neither has regions, otherwise a deep copy that the caller can read without the lock.
TPDictionaryRef TPDaemonSessionRegistry::monitoredRegions(uid_t uid, const std::string& identifier,
                                                          const std::string& path) const {
    TPLockGuard lock(mutex_);
    TPDictionaryRef mine;
    if (!identifier.empty())
        mine = regions_->getAs<TPDictionary>(TPDaemonState::entryKey(uid, identifier, std::string()));
    if (!mine && !path.empty()) mine = regions_->getAs<TPDictionary>(TPDaemonState::entryKey(uid, std::string(), path));
    return mine ? mine->deepCopy() : nullptr;
}

int32_t TPDaemonSessionRegistry::statusBarIconState() const {
    // The status-bar switches of the two indices entries can have.
    const bool enabled[3] = {false, state_.statusBarIconEnabled(1), state_.statusBarIconEnabled(2)};
    TPLockGuard lock(mutex_);
    for (const auto& [session, running] : running_) {
        const int32_t index = TPDaemonState::statusBarIndex(running.entry);
        // The range is tested before the index reaches the array.
        if (index < 1 || index > 2 || !enabled[index]) continue;
        for (const auto& [service, source] : running.sources) {
            auto s = static_cast<Service>(service);
            // Region monitoring alone does not show the icon; one running location,
            // significant-change or ranging source is enough.
            if (s == Service::Location || s == Service::Significant || s == Service::Range) return 1;
        }
    }
    return 0;
}

// Adds the live tables to the state's own snapshot, as deep copies that later changes do not
// reach.
TPDictionaryRef TPDaemonSessionRegistry::snapshot() const {
    auto out = state_.snapshot();
    TPLockGuard lock(mutex_);
    auto sessions = TPDictionary::create();
    for (const auto& [session, running] : running_) {
        auto d = TPDictionary::create();
        d->set("Entry", TPString::create(running.entry) ? TPString::create(running.entry) : TPStr(""));
        auto services = TPArray::create();
        // One name per source, so a session with two circular regions lists the fence service
        // twice.
        for (const auto& [service, source] : running.sources)
            services->append(TPStr(TPDaemonState::serviceKeyPrefix(static_cast<Service>(service))));
        d->set("Services", services);
        sessions->set(std::to_string(session), d);
    }
    out->set("RunningSessions", sessions);
    out->set("MonitoredRegions", regions_->deepCopy());
    out->set("AgentMessages", agentMessages_->deepCopy());
    return out;
}
