#include "Daemon/terraposd/TPRegionEngine.h"

#include "System/File/TPAtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "Client/TPClientMessages.h"
#include "Client/TPClientRecords.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/IPC/TPIPCPaths.h"

namespace {
// State file layout: {"Version": 1, "Clients": {identity: [region store...]}},
// each region store holding the protocol's region keys plus these two.
constexpr const char* kFileVersionKey = "Version";
constexpr const char* kFileClientsKey = "Clients";
constexpr const char* kFileStateKey = "State";
constexpr const char* kFileLastFixTimeKey = "LastFixTime";
constexpr int kFileVersion = 1;

constexpr const char* kPrivatePrefix = "session:";

bool validCoordinate(double latitude, double longitude) {
    return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90.0 &&
           std::fabs(longitude) <= 180.0;
}

bool readFile(const std::string& path, std::vector<uint8_t>& out, bool& missing) {
    missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        return false;
    }
    uint8_t buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
        if (out.size() > (16u << 20)) {  // far beyond any real state file
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// The shared atomic replace: no planted file at a predictable temporary name
// is ever written through, and the directory is synced after the rename.
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
    if (TPAtomicFileWrite(path, bytes.data(), bytes.size(), 0600)) return true;
    why = path + ": " + std::strerror(errno);
    return false;
}

// The request's region keys, without the subscribe flag: what a refusal echoes.
TPNameValuePair regionKeysOf(const TPNameValuePair& request) {
    TPNameValuePair out(request.getDictionary());
    out.clear(kTPConnectionMessageSubscribeKey, -1);
    return out;
}
}  // namespace

TPRegionEngine::TPRegionEngine(std::string statePath) : statePath_(std::move(statePath)) {}

std::string TPRegionEngine::identityOf(const std::string& bundleIdentifier, const std::string& bundlePath) {
    return bundleIdentifier.empty() ? bundlePath : bundleIdentifier;
}

double TPRegionEngine::hysteresisMargin(double radius) { return std::clamp(radius * 0.1, 5.0, 100.0); }

bool TPRegionEngine::isPrivateIdentity(const std::string& identity) {
    return identity.compare(0, std::strlen(kPrivatePrefix), kPrivatePrefix) == 0;
}

// ---- Persistence ----

std::string TPRegionEngine::defaultStatePath() {
    std::string base;
    if (const char* state = getenv("XDG_STATE_HOME"); state && state[0] == '/')
        base = state;
    else if (const char* home = getenv("HOME"); home && home[0] == '/')
        base = std::string(home) + "/.local/state";
    if (base.empty()) return std::string();
    const std::string directory = base + "/terraposd";
    if (!TPIPCEnsureDirectory(directory, 0700)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: cannot create %s: %s\n", directory.c_str(), std::strerror(errno));
        return std::string();
    }
    return directory + "/regions.plist";
}

bool TPRegionEngine::load(std::string& why) {
    clients_.clear();
    if (statePath_.empty()) return true;
    std::vector<uint8_t> bytes;
    bool missing = false;
    if (!readFile(statePath_, bytes, missing)) {
        if (missing) return true;
        why = statePath_ + ": cannot be read";
        return false;
    }
    TPNameValuePair file;
    int version = 0;
    if (!file.deserialize(bytes) || !file.get(kFileVersionKey, version) || version != kFileVersion) {
        // Moved aside, not overwritten by the next save, so it can be looked at.
        const std::string aside = statePath_ + ".corrupt";
        why = statePath_ + ": not a region state file";
        if (rename(statePath_.c_str(), aside.c_str()) == 0) why += " (moved to " + aside + ")";
        return false;
    }
    TPNameValuePair clients;
    if (!file.get(kFileClientsKey, clients)) return true;
    std::vector<std::string> identities;
    clients.getKeys(identities);
    size_t skipped = 0;
    for (const auto& identity : identities) {
        if (identity.empty() || isPrivateIdentity(identity)) continue;
        long n = clients.count(identity.c_str());
        Client client;
        for (long i = 0; i < n; ++i) {
            TPNameValuePair stored;
            Region region;
            std::string ignored;
            int state = kStateUnknown;
            if (!clients.get(identity.c_str(), stored, n > 1 ? static_cast<int>(i) : -1) ||
                !readRegion(stored, region, ignored) || client.regions.size() >= kMaxRegionsPerClient) {
                ++skipped;
                continue;
            }
            if (stored.get(kFileStateKey, state) && (state == kStateInside || state == kStateOutside))
                region.state = static_cast<State>(state);
            double lastFixTime = 0;
            if (stored.get(kFileLastFixTimeKey, lastFixTime) && std::isfinite(lastFixTime))
                region.lastFixTime = lastFixTime;
            client.regions[region.identifier] = std::move(region);
        }
        if (!client.regions.empty()) clients_[identity] = std::move(client);
    }
    if (skipped)
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: %zu unreadable stored regions skipped\n", skipped);
    return true;
}

bool TPRegionEngine::save(std::string& why) const {
    if (statePath_.empty()) return true;
    TPNameValuePair clients;
    for (const auto& [identity, client] : clients_) {
        if (isPrivateIdentity(identity)) continue;
        for (const auto& [identifier, region] : client.regions) {
            TPNameValuePair stored;
            writeRegionKeys(region, stored);
            stored.set(kFileStateKey, static_cast<int>(region.state));
            stored.set(kFileLastFixTimeKey, region.lastFixTime);
            // insert() keeps one region as a single value and several as an array.
            clients.insert(identity.c_str(), stored);
        }
    }
    TPNameValuePair file;
    file.set(kFileVersionKey, kFileVersion);
    file.set(kFileClientsKey, clients);
    TPNameValuePair::Data bytes;
    if (!file.serializeBinary(bytes)) {
        why = "the region state cannot be serialized";
        return false;
    }
    return writeFileAtomically(statePath_, bytes, why);
}

void TPRegionEngine::changed() {
    std::string why;
    if (!save(why)) TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: cannot save the state: %s\n", why.c_str());
}

// ---- Sessions ----

void TPRegionEngine::attachSession(uint64_t session, const std::string& identity) {
    sessions_[session] = identity.empty() ? kPrivatePrefix + std::to_string(session) : identity;
}

void TPRegionEngine::detachSession(uint64_t session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    std::string identity = it->second;
    sessions_.erase(it);
    if (isPrivateIdentity(identity)) clients_.erase(identity);
}

std::string TPRegionEngine::identityOfSession(uint64_t session) const {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? kPrivatePrefix + std::to_string(session) : it->second;
}

std::vector<uint64_t> TPRegionEngine::sessionsOf(const std::string& identity) const {
    std::vector<uint64_t> out;
    for (const auto& [session, id] : sessions_)
        if (id == identity) out.push_back(session);
    return out;
}

// ---- Regions ----

void TPRegionEngine::writeRegionKeys(const Region& region, TPNameValuePair& out) {
    out.set(kTPConnectionMessageNameKey, region.identifier);
    out.set(kTPConnectionMessageNotifyOnEntryKey, region.notifyOnEntry);
    out.set(kTPConnectionMessageNotifyOnExitKey, region.notifyOnExit);
    out.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(kTPClientRegionTypeCircular));
    out.set(kTPConnectionMessageLatitudeKey, region.latitude);
    out.set(kTPConnectionMessageLongitudeKey, region.longitude);
    out.set(kTPConnectionMessageRadiusKey, region.radius);
    out.set(kTPConnectionMessageDesiredAccuracyKey, region.desiredAccuracy);
}

bool TPRegionEngine::readRegion(const TPNameValuePair& payload, Region& out, std::string& why) {
    int type = -1;
    if (!payload.get(kTPConnectionMessageRegionTypeKey, type)) {
        why = "no region type";
        return false;
    }
    if (type == kTPClientRegionTypeBeacon) {
        why = "beacon regions are not supported on this platform";
        return false;
    }
    if (type != kTPClientRegionTypeCircular) {
        why = "unsupported region type " + std::to_string(type);
        return false;
    }
    Region region;
    if (!payload.get(kTPConnectionMessageNameKey, region.identifier) || region.identifier.empty()) {
        why = "no identifier";
        return false;
    }
    if (region.identifier.size() >= kTPClientRegionStringSize) {
        why = "identifier too long";
        return false;
    }
    payload.get(kTPConnectionMessageNotifyOnEntryKey, region.notifyOnEntry);
    payload.get(kTPConnectionMessageNotifyOnExitKey, region.notifyOnExit);
    if (!payload.get(kTPConnectionMessageLatitudeKey, region.latitude) ||
        !payload.get(kTPConnectionMessageLongitudeKey, region.longitude) ||
        !validCoordinate(region.latitude, region.longitude)) {
        why = "no valid centre";
        return false;
    }
    if (!payload.get(kTPConnectionMessageRadiusKey, region.radius) || !std::isfinite(region.radius) ||
        region.radius < 0) {
        why = "no valid radius";
        return false;
    }
    if (region.radius > kMaximumRadius) {
        why = "radius above the largest region";
        return false;
    }
    double accuracy = -1.0;
    if (payload.get(kTPConnectionMessageDesiredAccuracyKey, accuracy) && std::isfinite(accuracy))
        region.desiredAccuracy = accuracy;
    out = std::move(region);
    return true;
}

TPDaemonOutboundMessage TPRegionEngine::refusal(uint64_t session, const TPNameValuePair& request,
                                                const char* why) const {
    std::string name;
    request.get(kTPConnectionMessageNameKey, name);
    TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: session %llu: refusing region '%s': %s\n",
                   static_cast<unsigned long long>(session), name.c_str(), why);
    TPDaemonOutboundMessage message{session, kTPConnectionMessageRegionMonitoringError, regionKeysOf(request)};
    message.payload.set(kTPConnectionMessageErrorKey, kErrorRegionRefused);
    return message;
}

std::vector<TPDaemonOutboundMessage> TPRegionEngine::handleMonitoring(uint64_t session,
                                                                      const TPNameValuePair& payload) {
    bool subscribe = false;
    payload.get(kTPConnectionMessageSubscribeKey, subscribe);
    if (subscribe) return addRegion(session, payload);
    removeRegion(session, payload);
    return {};
}

std::vector<TPDaemonOutboundMessage> TPRegionEngine::addRegion(uint64_t session, const TPNameValuePair& payload) {
    Region region;
    std::string why;
    if (!readRegion(payload, region, why)) return {refusal(session, payload, why.c_str())};
    const std::string identity = identityOfSession(session);
    Client& client = clients_[identity];
    auto existing = client.regions.find(region.identifier);
    if (existing == client.regions.end() && client.regions.size() >= kMaxRegionsPerClient) {
        if (client.regions.empty()) clients_.erase(identity);
        return {refusal(session, payload, "too many regions for this client")};
    }
    if (existing != client.regions.end() && existing->second.latitude == region.latitude &&
        existing->second.longitude == region.longitude && existing->second.radius == region.radius) {
        region.state = existing->second.state;
        region.lastFixTime = existing->second.lastFixTime;
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Regions: %s monitors '%s' (%.6f, %.6f, %.1f m)\n", identity.c_str(),
                  region.identifier.c_str(), region.latitude, region.longitude, region.radius);
    TPDaemonOutboundMessage message{session, kTPConnectionMessageRegionMonitoringSetupCompleted, {}};
    writeRegionKeys(region, message.payload);
    client.regions[region.identifier] = std::move(region);
    changed();
    return {std::move(message)};
}

void TPRegionEngine::removeRegion(uint64_t session, const TPNameValuePair& payload) {
    std::string identifier;
    payload.get(kTPConnectionMessageNameKey, identifier);
    const std::string identity = identityOfSession(session);
    auto client = clients_.find(identity);
    if (client == clients_.end() || client->second.regions.erase(identifier) == 0) return;
    if (client->second.regions.empty()) clients_.erase(client);
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Regions: %s stops monitoring '%s'\n", identity.c_str(),
                  identifier.c_str());
    changed();
}

std::vector<TPDaemonOutboundMessage> TPRegionEngine::requestState(uint64_t session, const TPNameValuePair& payload) {
    Region asked;
    std::string why;
    if (!readRegion(payload, asked, why)) return {refusal(session, payload, why.c_str())};
    State state = kStateUnknown;
    Region answer = asked;
    auto client = clients_.find(identityOfSession(session));
    const Region* monitored = nullptr;
    if (client != clients_.end()) {
        auto it = client->second.regions.find(asked.identifier);
        if (it != client->second.regions.end()) monitored = &it->second;
    }
    if (monitored && monitored->state != kStateUnknown) {
        state = monitored->state;
        answer = *monitored;
    } else if (haveLastFix_) {
        // Not yet decided (or not monitored): the plain containment rule on
        // the last fix, without changing any monitored state.
        state = decide(monitored ? *monitored : asked, kStateUnknown, lastFix_);
        if (monitored) answer = *monitored;
    }
    TPDaemonOutboundMessage message{session, kTPConnectionMessageRegionState, {}};
    writeRegionKeys(answer, message.payload);
    message.payload.set(kTPConnectionMessageStatusKey, static_cast<int>(state));
    return {std::move(message)};
}

// ---- Locations ----

bool TPRegionEngine::usableFix(const TPClientLocation& location) {
    const double accuracy = location.horizontalAccuracy;
    const TPLocationCoordinate2D coordinate = location.coordinate;
    return std::isfinite(accuracy) && accuracy >= 0 && validCoordinate(coordinate.latitude, coordinate.longitude);
}

TPRegionEngine::State TPRegionEngine::decide(const Region& region, State from, const TPClientLocation& location) {
    const TPLocationCoordinate2D coordinate = location.coordinate;
    double distance =
        TPCommonGetDistance(true, coordinate.latitude, coordinate.longitude, region.latitude, region.longitude);
    if (!std::isfinite(distance)) return from;
    if (from == kStateInside)
        return distance > region.radius + hysteresisMargin(region.radius) ? kStateOutside : kStateInside;
    return distance <= region.radius ? kStateInside : kStateOutside;
}

std::vector<TPDaemonOutboundMessage> TPRegionEngine::onLocation(const TPClientLocation& location) {
    std::vector<TPDaemonOutboundMessage> out;
    if (!usableFix(location)) return out;
    const double timestamp = location.timestamp;
    if (!std::isfinite(timestamp)) return out;
    haveLastFix_ = true;
    lastFix_ = location;
    bool anyChange = false;
    TPNameValuePair locationPayload;
    bool haveLocationPayload = false;
    for (auto& [identity, client] : clients_) {
        std::vector<uint64_t> sessions = sessionsOf(identity);
        if (sessions.empty()) continue;
        for (auto& [identifier, region] : client.regions) {
            if (timestamp < region.lastFixTime) continue;
            State next = decide(region, region.state, location);
            region.lastFixTime = timestamp;
            if (next == region.state) continue;
            anyChange = true;
            const State previous = region.state;
            region.state = next;
            bool entry = next == kStateInside;
            // The first decision reports only an entry.
            if (!entry && previous == kStateUnknown) continue;
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Regions: %s %s '%s'\n", identity.c_str(),
                          entry ? "enters" : "leaves", identifier.c_str());
            if (entry ? !region.notifyOnEntry : !region.notifyOnExit) continue;
            if (!haveLocationPayload) haveLocationPayload = TPClientEncodeLocationPayload(&location, locationPayload);
            TPNameValuePair payload;
            writeRegionKeys(region, payload);
            payload.set(kTPConnectionMessageEventKey, static_cast<int>(entry ? kEventEntry : kEventExit));
            if (haveLocationPayload) payload.set(kTPConnectionMessageLocationKey, locationPayload);
            for (uint64_t session : sessions) out.push_back({session, kTPConnectionMessageRegionMonitoring, payload});
        }
    }
    // Saved before anything is sent, so a restart never reports a transition
    // again. Fixes that change no state are not saved (the last-fix times on
    // disk may lag, which only matters for fixes older than a transition).
    if (anyChange) changed();
    return out;
}

// ---- Queries ----

TPNameValuePair TPRegionEngine::monitoredRegionsDictionary(const std::string& identity) const {
    TPNameValuePair circular;
    auto client = clients_.find(identity);
    if (client != clients_.end())
        for (const auto& [identifier, region] : client->second.regions) {
            TPNameValuePair store;
            writeRegionKeys(region, store);
            circular.set(identifier.c_str(), store);
        }
    TPNameValuePair out;
    out.set(kTPConnectionMessageBeaconRegionKey, TPNameValuePair());
    out.set(kTPConnectionMessageCircularRegionKey, circular);
    return out;
}

std::vector<std::string> TPRegionEngine::identities() const {
    std::vector<std::string> out;
    for (const auto& [identity, client] : clients_) out.push_back(identity);
    return out;
}

size_t TPRegionEngine::regionCount(const std::string& identity) const {
    auto client = clients_.find(identity);
    return client == clients_.end() ? 0 : client->second.regions.size();
}

TPRegionEngine::State TPRegionEngine::stateOf(const std::string& identity, const std::string& identifier) const {
    auto client = clients_.find(identity);
    if (client == clients_.end()) return kStateUnknown;
    auto it = client->second.regions.find(identifier);
    return it == client->second.regions.end() ? kStateUnknown : it->second.state;
}
