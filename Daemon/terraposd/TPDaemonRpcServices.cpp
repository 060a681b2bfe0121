/*
 * Answers the daemon's requests on three service names by mapping a routine number to a small
 * function that reads or changes the state, asks the session registry, or uses the map service or
 * the log. start() opens the listeners with servers from makeServer(), which takes bodies from
 * bodyFor() wrapped by guardedBody(). A request thus passes the access check, then its body, and
 * leaves as a return code plus values in the reply outputs. State and registry are held by
 * reference and must outlive the listeners; stop() closes the listeners first and then drains the
 * queue.
 */
#include "Daemon/terraposd/TPDaemonRpcServices.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "Daemon/terraposd/TPDaemonAccess.h"
#include "Daemon/terraposd/TPDaemonIdentity.h"
#include "Daemon/terraposd/TPDaemonSessionRegistry.h"
#include "Daemon/terraposd/TPDaemonState.h"
#include "Daemon/terraposd/TPRegionServices.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "Karta/KRTMapService.h"
#include "Protocol/TPProtocolNames.h"
#include "Shared/Logging/TPLog.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {
// Consulted by TPDaemonTimeZoneAt() after the map service has named no zone.
constexpr const char* kZoneTablePath = "/usr/share/zoneinfo/zone1970.tab";

using Outputs = TPMigReplyOutputs;
using Request = TPMigRequest;

int32_t xmlOutput(const TPObjectRef& value, Outputs& out) {
    if (!value) return 0;  // no data
    std::string why;
    if (!TPPropertyListCreateData(value, TPPropertyListFormat::XML, out.data, &why)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot encode an RPC answer: %s\n", why.c_str());
        return kTPDaemonRpcIOError;
    }
    return 0;
}

// Turns the state's success flag into a return code, so a change that could not be stored reaches
// the caller as an I/O error.
int32_t written(bool ok) { return ok ? 0 : kTPDaemonRpcIOError; }

// Parses bytes sent by a caller under limits on size, nesting and tree. Callers in this file treat
// a null result as malformed input.
TPObjectRef parsePlist(const std::vector<uint8_t>& bytes) {
    TPPropertyListLimits limits;
    limits.maxInputBytes = TPDaemonState::kMaxDefaultBytes * 4;
    // Nesting is capped because the value comes from another process and is walked again when it
    // is stored or copied.
    limits.maxDepth = 64;
    limits.tree = TPValueTreeLimits::message();  // a caller's value, stored and copied later
    return TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr, limits);
}

// The bundle a query is about: the names it gives, else (neither given) the
// caller itself, as a session that registered without a name is: its checked
// executable. False when it names nothing and the executable is unknown.
bool bundleOf(const Request& r, std::string& identifier, std::string& path) {
    identifier = r.stringAt(0);
    path = r.stringAt(1);
    // One given name is enough; the other stays empty and is passed on that way.
    if (!identifier.empty() || !path.empty()) return true;
    path = TPDaemonPeerExecutable(TPDaemonSnapshotPeer(r.peer.pid));
    return !path.empty();
}

// Reads a double at a byte offset of a raw record. The copy avoids a misaligned access, since the
// bytes need not be aligned for a double. The offset must leave eight bytes inside the record;
// nothing here checks that.
double readDouble(const TPMigLocationRecord& r, size_t offset) {
    double v;
    std::memcpy(&v, r.data() + offset, sizeof v);
    return v;
}

// Counterpart of readDouble(), with the same requirement on the offset.
void writeDouble(TPMigLocationRecord& r, size_t offset, double v) { std::memcpy(r.data() + offset, &v, sizeof v); }

// Great-circle distance in metres between two points in degrees, on a sphere of the Earth's mean
// radius. One degree along a meridian comes to 6371008.8 * pi / 180, about 111195 m. That is
// precise enough to rank places by nearness.
double haversine(double lat1, double lon1, double lat2, double lon2) {
    const double rad = M_PI / 180.0;
    double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    // Rounding can lift the root slightly above 1 for points on opposite sides of the globe, and
    // asin would then give NaN; the cap prevents it.
    return 2 * 6371008.8 * std::asin(std::min(1.0, std::sqrt(a)));
}

// One ISO 6709 coordinate of zone.tab: ±DDMM or ±DDMMSS (latitude), ±DDDMM
// or ±DDDMMSS (longitude).
bool parseIso6709(const std::string& text, size_t degreeDigits, double& out) {
    // The length alone tells the two forms apart: with two degree digits, 5 characters mean
    // minutes and 7 mean seconds too. The check also guarantees that the sign and the substrings
    // below exist.
    if (text.size() != 1 + degreeDigits + 2 && text.size() != 1 + degreeDigits + 4) return false;
    if (text[0] != '+' && text[0] != '-') return false;
    // With digits alone after the sign, the std::stod calls below cannot throw.
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    double degrees = std::stod(text.substr(1, degreeDigits));
    double minutes = std::stod(text.substr(1 + degreeDigits, 2));
    double seconds = text.size() > 1 + degreeDigits + 2 ? std::stod(text.substr(1 + degreeDigits + 2, 2)) : 0.0;
    // The sign is applied to the sum, not to the degrees, so "-0030" becomes -0.5 and does not
    // lose its sign with the zero degrees. "+404251" gives 40 + 42/60 + 51/3600, about 40.7142.
    out = (degrees + minutes / 60.0 + seconds / 3600.0) * (text[0] == '-' ? -1.0 : 1.0);
    return true;
}

// The principal location of one zone, in signed degrees with north and east positive, and the
// zone's name.
struct ZoneEntry {
    double latitude, longitude;
    std::string name;
};

// Reads a tab-separated zone table into memory. Comment lines, short lines and lines with
// malformed coordinates are skipped one by one, so a bad line does not cost the rest of the table.
// A file that cannot be opened gives an empty list.
std::vector<ZoneEntry> readZoneTable(const std::string& path) {
    std::vector<ZoneEntry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) fields.push_back(field);
        // Country codes, coordinates and zone name are required; the comments column after them
        // may be absent.
        if (fields.size() < 3) continue;
        const std::string& coordinates = fields[1];
        // The search starts at 1 to pass over the latitude's own sign and stop at the longitude's.
        // For "+404251-0740023" the split is 7, giving "+404251" and "-0740023".
        size_t split = coordinates.find_first_of("+-", 1);
        if (split == std::string::npos) continue;
        ZoneEntry e;
        if (!parseIso6709(coordinates.substr(0, split), 2, e.latitude) ||
            !parseIso6709(coordinates.substr(split), 3, e.longitude))
            continue;
        e.name = fields[2];
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace

// Scans the whole table for the smallest distance. The result is empty when the table has no
// usable entry.
std::string TPDaemonTimeZoneFromZoneTable(const std::string& tablePath, double latitude, double longitude) {
    // The lock covers the file read and the scan as well as the lookup, so concurrent callers
    // neither load a table twice nor see the map while it changes.
    static std::mutex mutex;
    static std::map<std::string, std::vector<ZoneEntry>> tables;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tables.find(tablePath);
    // A table is read once per path and kept for the life of the process, so later edits to the
    // file are not seen. An unreadable file is remembered as an empty table.
    if (it == tables.end()) it = tables.emplace(tablePath, readZoneTable(tablePath)).first;
    const ZoneEntry* best = nullptr;
    double bestDistance = INFINITY;
    for (const ZoneEntry& e : it->second) {
        double d = haversine(latitude, longitude, e.latitude, e.longitude);
        // The strict comparison keeps the earlier entry when two are equally far. A NaN distance
        // fails it too, so NaN coordinates end with no match.
        if (d < bestDistance) {
            bestDistance = d;
            best = &e;
        }
    }
    return best ? best->name : std::string();
}

// Asks the map service first and falls back to the zone table. Coordinates out of range give an
// empty string before either is consulted.
std::string TPDaemonTimeZoneAt(double latitude, double longitude) {
    if (!TPLocationCoordinate2DIsValid({latitude, longitude})) return std::string();
    KRTMapServiceRef service = KRTMapService::sharedService();
    if (service) {
        KRTCoordinate coordinate;
        coordinate.latitude = latitude;
        coordinate.longitude = longitude;
        auto outcome = service->reverseGeocode(coordinate, service->defaultTraits());
        // Results are tried in order, and the first with a non-empty zone name wins; a result
        // lacking a zone does not end the search.
        for (const auto& item : outcome.results)
            if (item && item->timeZone() && !item->timeZone()->name().empty()) return item->timeZone()->name();
    }
    return TPDaemonTimeZoneFromZoneTable(kZoneTablePath, latitude, longitude);
}

// Works on a copy, so the caller's record keeps its full precision. Fields other than the two
// coordinates and the horizontal accuracy pass through unchanged.
TPMigLocationRecord TPDaemonReduceAccuracy(const TPMigLocationRecord& record) {
    TPMigLocationRecord out = record;
    // Rounds to the nearest multiple of 0.02: 48.8583 / 0.02 is 2442.915, which rounds to 2443 and
    // gives 48.86. A coordinate moves by at most 0.01 degrees, about 1.1 km of latitude.
    // Non-finite values are passed through.
    auto coarse = [](double v) { return std::isfinite(v) ? std::round(v / 0.02) * 0.02 : v; };
    // Both pairs must be coarsened, or the raw coordinate would still give away the exact
    // position.
    for (size_t offset : {offsetof(TPClientLocation, coordinate), offsetof(TPClientLocation, rawCoordinate)}) {
        writeDouble(out, offset, coarse(readDouble(out, offset)));
        // The longitude is the second double of the pair, eight bytes after the latitude.
        writeDouble(out, offset + 8, coarse(readDouble(out, offset + 8)));
    }
    double accuracy = readDouble(out, offsetof(TPClientLocation, horizontalAccuracy));
    // Raises a finer accuracy to 3000 m, so 10 becomes 3000 while 5000 stays. A negative accuracy
    // is left as it is and not turned into a plausible radius.
    if (accuracy >= 0.0 && accuracy < 3000.0) writeDouble(out, offsetof(TPClientLocation, horizontalAccuracy), 3000.0);
    return out;
}

// Opens no listener; that waits for start(). The queue exists from here on, so stop() may be
// called even if start() never was.
TPDaemonRpcServices::TPDaemonRpcServices(TPDaemonState& state, TPDaemonSessionRegistry& sessions,
                                         std::function<void()> onShutdown)
    : state_(state),
      sessions_(sessions),
      onShutdown_(std::move(onShutdown)),
      queue_(TPDispatchQueue::create("com.orvane.terraposd.rpc")) {}

// Bodies hold references to this object, the state and the registry, so the listeners must be
// closed and the queue drained before the members go away.
TPDaemonRpcServices::~TPDaemonRpcServices() { stop(); }

// Opens the services in table order and gives up at the first failure, closing those already open.
// errorOut must not be null, since a failure writes to it.
bool TPDaemonRpcServices::start(std::string* errorOut) {
    struct Offer {
        const char* name;
        bool privileged;
        TPMigService service;
    };
    // The flag is handed to listen(): the two system-wide services are offered as privileged, the
    // per-user agent is not.
    const Offer offers[] = {{kTPMigSynchronousServiceName, true, TPMigService::Synchronous},
                            {kTPMigSpiServiceName, true, TPMigService::Spi},
                            {kTPMigAgentServiceName, false, TPMigService::Agent}};
    // Installed before the first listener opens, so a request that arrives at once already finds
    // the registry.
    TPDaemonSessionRegistry::install(&sessions_);
    for (const Offer& offer : offers) {
        auto server = TPMigServer::listen(offer.name, offer.privileged, queue_, makeServer(offer.service));
        if (!server) {
            *errorOut = std::string("cannot offer ") + offer.name + ": " + std::strerror(errno);
            // The message is built before this call, because closing the other listeners may
            // change errno.
            stop();
            return false;
        }
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Serving %s at %s\n", offer.name, server->path().c_str());
        servers_.push_back(std::move(server));
    }
    return true;
}

// May be called repeatedly: a second call finds no servers and an idle queue. The order matters,
// as closing the listeners first keeps new requests from arriving behind the final wait. It must
// not run on the services' own queue, where it would wait for itself.
void TPDaemonRpcServices::stop() {
    for (auto& server : servers_) server->stop();
    servers_.clear();
    // Requests already queued finish now, not after the state they write is
    // gone or while the process exits in the middle of a write.
    queue_->sync([] {});
    // Withdraws the registry only if it is still this object's, so one installed later by another
    // owner stays in place.
    if (TPDaemonSessionRegistry::installed() == &sessions_) TPDaemonSessionRegistry::install(nullptr);
}

// Builds a server for one service from the shared routine table. The bodies refer back to this
// object and to the state and registry, so the server must not be used after they are gone.
std::shared_ptr<TPMigServer> TPDaemonRpcServices::makeServer(TPMigService service) {
    auto server = std::make_shared<TPMigServer>();
    for (size_t i = 0; i < kTPMigRoutineCount; ++i) {
        const TPMigRoutine& routine = kTPMigRoutines[i];
        if (routine.service != service) continue;
        // A routine without a body is not set on the server at all.
        if (Body body = guardedBody(routine.id)) server->setRoutine(routine.id, std::move(body));
    }
    // Queries that read one value under the state's lock (and the access
    // table, which any thread may read) answer without the queue hop.
    for (int32_t id : {kTPRpcPingDaemon, kTPRpcGetLocationServicesEnabled, kTPRpcGetPrivateMode,
                       kTPRpcGetGestureServiceEnabled})
        server->setRunsInline(id);
    return server;
}

// Wraps the body from bodyFor() in the access check. Null is passed through rather than wrapped,
// because makeServer() relies on it to tell which routines are served.
TPDaemonRpcServices::Body TPDaemonRpcServices::guardedBody(int32_t id) {
    Body body = bodyFor(id);
    if (!body) return nullptr;
    // The one entry point: the access table decides before any body runs.
    return [id, body = std::move(body)](const Request& r, Outputs& out) -> int32_t {
        // The routine pointer may be null, in which case the check gets no name. A refusal returns
        // before the body runs, so the outputs stay untouched.
        if (!TPDaemonCheckAccess(id, r.routine ? r.routine->name : nullptr, r.peer)) return kTPDaemonRpcNotPermitted;
        return body(r, out);
    };
}

// Returns the unguarded body for a routine number. Callers should go through guardedBody(),
// because the bodies below check their arguments and not the caller's right to the routine.
TPDaemonRpcServices::Body TPDaemonRpcServices::bodyFor(int32_t id) {
    // The lambdas capture these references and so bind to the objects themselves, not to locals of
    // this call. They stay valid for as long as the state and registry live.
    TPDaemonState& state = state_;
    TPDaemonSessionRegistry& sessions = sessions_;
    switch (id) {
        // ---- ".spi" ----
        case kTPRpcSetLocationAuthorization:
            return ([&state](const Request& r, Outputs&) -> int32_t {
                const std::string& identifier = r.stringAt(0);
                const std::string& path = r.stringAt(1);
                // Only the low byte counts: 1 passes true to the state, while 256 masks to 0 and
                // passes false.
                int flag = r.int32At(2) & 0xff;
                // A change has to name its bundle. The fallback to the caller's own executable in
                // bundleOf() is for queries and is not used here.
                if (identifier.empty() && path.empty()) return kTPDaemonRpcInvalidArgument;
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Authorization of \"%s\" \"%s\" of uid %u set to %d by pid %d\n",
                              identifier.c_str(), path.c_str(), static_cast<unsigned>(r.peer.uid), flag,
                              static_cast<int>(r.peer.pid));
                return written(state.setAuthorization(r.peer.uid, identifier, path, flag != 0));
            });
        case kTPRpcSetPrivateMode:
            return ([&state](const Request& r, Outputs&) -> int32_t {
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Private mode set to %d by pid %d\n", r.int32At(0),
                              static_cast<int>(r.peer.pid));
                return written(state.setPrivateMode(r.int32At(0)));
            });
        case kTPRpcPingDaemon:
            return [](const Request&, Outputs&) -> int32_t { return 0; };
        case kTPRpcShutdownDaemon:
            return ([this](const Request& r, Outputs&) -> int32_t {
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Shutdown requested by pid %d\n", static_cast<int>(r.peer.pid));
                // This runs on the services' queue, so the callback must not call stop() directly:
                // stop() waits for that same queue and would deadlock. It has to signal another
                // thread and return.
                if (onShutdown_) onShutdown_();
                return 0;
            });
        case kTPRpcDisplayStatistics:
            return ([&state, &sessions](const Request& r, Outputs&) -> int32_t {
                // The entry count covers the calling user, whereas the technologies are asked of
                // the registry without a uid.
                auto apps = state.appsUsingLocation(r.peer.uid);
                auto technologies = sessions.technologiesInUse();
                TP_LOG_STATUS(kTPLogCategoryGeneric,
                              "Statistics: %zu entries, %zu technologies in use, location services %s, private "
                              "mode %d, state file %s\n",
                              apps->count(), technologies->count(), state.locationServicesEnabled() ? "on" : "off",
                              state.privateMode(), state.lastWriteSucceeded() ? "written" : "NOT written");
                return 0;
            });
        case kTPRpcDumpLogs:
            return ([](const Request& r, Outputs&) -> int32_t {
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Log dump requested: %s\n", r.stringAt(0).c_str());
                TPLog::instance().dump();
                return 0;
            });
        case kTPRpcCopyLastLog:
            return ([&state](const Request&, Outputs&) -> int32_t {
                // Buffered lines must reach the file first, or the copy would lack the newest
                // ones.
                TPLog::instance().flush();
                std::string from = TPLog::instance().currentPath();
                // Without an open log there is nothing to copy, and that still counts as success.
                if (from.empty()) {
                    TP_LOG_STATUS(kTPLogCategoryGeneric, "Copy of the last log requested: no log file is open\n");
                    return 0;
                }
                // The copy goes beside the state file, under its name plus ".last.log", and
                // replaces an earlier one.
                std::string to = state.path() + ".last.log";
                std::ifstream in(from, std::ios::binary);
                std::ofstream outFile(to, std::ios::binary | std::ios::trunc);
                outFile << in.rdbuf();
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Copied the last log %s to %s\n", from.c_str(), to.c_str());
                return 0;
            });
        case kTPRpcCopySettingsPlist:
            return ([&sessions](const Request&, Outputs& out) -> int32_t {
                return xmlOutput(sessions.snapshot(), out);
            });
        case kTPRpcTimeZoneAtLocation:
            return [](const Request& r, Outputs& out) -> int32_t {
                const TPMigLocationRecord& record = r.arguments.values.at(0).location;
                double latitude = readDouble(record, offsetof(TPClientLocation, coordinate));
                double longitude = readDouble(record, offsetof(TPClientLocation, coordinate) + 8);
                // Checked here although TPDaemonTimeZoneAt() checks again: that function returns
                // an empty string in both cases, and the caller should be able to tell bad
                // coordinates from a place with no known zone.
                if (!TPLocationCoordinate2DIsValid({latitude, longitude})) return kTPDaemonRpcInvalidArgument;
                out.string = TPDaemonTimeZoneAt(latitude, longitude);
                return out.string.empty() ? kTPDaemonRpcNotFound : 0;
            };

        // ---- ".synchronous" ----
        case kTPRpcGetAppsUsingLocation:
            return [&state](const Request& r, Outputs& out) {
                return xmlOutput(state.appsUsingLocation(r.peer.uid), out);
            };
        case kTPRpcGetTechnologiesInUse:
            return [&sessions](const Request&, Outputs& out) { return xmlOutput(sessions.technologiesInUse(), out); };
        case kTPRpcGetPrivateMode:
            return [&state](const Request&, Outputs& out) -> int32_t {
                out.value = state.privateMode();
                return 0;
            };
        case kTPRpcIsLocationServicesCapable:
            // Capable only when there is something to give: a configured
            // source or a simulation with locations.
            return [this](const Request&, Outputs& out) -> int32_t {
                // With no provider set the answer is 0. The provider is read through this object
                // on each call, so the answer follows the daemon's present sources.
                out.value = capable_ && capable_() ? 1 : 0;
                return 0;
            };
        case kTPRpcSetLocationServicesEnabled:
            return [&state](const Request& r, Outputs&) -> int32_t {
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Location services switched %s by pid %d\n",
                              r.int32At(0) ? "on" : "off", static_cast<int>(r.peer.pid));
                return written(state.setLocationServicesEnabled(r.int32At(0) != 0));
            };
        case kTPRpcGetLocationServicesEnabled:
            return [&state](const Request&, Outputs& out) -> int32_t {
                out.value = state.locationServicesEnabled() ? 1 : 0;
                return 0;
            };
        case kTPRpcSetGestureServiceEnabled:
            return [&state](const Request& r, Outputs&) -> int32_t {
                return written(state.setGestureServiceEnabled(r.int32At(0) != 0));
            };
        case kTPRpcGetGestureServiceEnabled:
            return [&state](const Request&, Outputs& out) -> int32_t {
                out.value = state.gestureServiceEnabled() ? 1 : 0;
                return 0;
            };
        case kTPRpcGetAuthorizationStatus:
        case kTPRpcGetAuthorizationStatusForService:
            // Authorization is per bundle, the same for every service.
            return [&state](const Request& r, Outputs& out) -> int32_t {
                std::string identifier, path;
                // The result is not treated as an error here: if the caller cannot be identified,
                // the state is asked with two empty names and still decides which status to
                // report.
                bundleOf(r, identifier, path);
                out.value = state.authorizationStatus(r.peer.uid, identifier, path);
                return 0;
            };
        case kTPRpcPerformMigration:
            // Migrating amounts to saving the current state.
            return [&state](const Request&, Outputs&) { return written(state.save()); };
        case kTPRpcCopyMonitoredRegions:
            return [&sessions](const Request& r, Outputs& out) -> int32_t {
                std::string identifier, path;
                if (!bundleOf(r, identifier, path)) return kTPDaemonRpcInvalidArgument;
                // The region engine, when the daemon hosts one, owns the
                // regions; the sessions' own record serves otherwise.
                TPDictionaryRef regions;
                if (TPRegionServices* hosted = TPRegionServices::installed())
                    regions = hosted->monitoredRegions(r.peer.uid, identifier, path);
                else
                    regions = sessions.monitoredRegions(r.peer.uid, identifier, path);
                // Without a record the caller gets two empty sections instead of no data, so it
                // can look up both keys without a special case.
                if (!regions) {
                    regions = TPDictionary::create();
                    regions->set(kTPConnectionMessageBeaconRegionKey, TPDictionary::create());
                    regions->set(kTPConnectionMessageCircularRegionKey, TPDictionary::create());
                }
                return xmlOutput(regions, out);
            };
        case kTPRpcGetLocation:
            return [&state](const Request& r, Outputs& out) -> int32_t {
                // The fourth argument must be zero; anything else is refused before the caller is
                // identified.
                if (r.int32At(3) != 0) return kTPDaemonRpcInvalidArgument;
                std::string identifier, path;
                if (!bundleOf(r, identifier, path)) return kTPDaemonRpcInvalidArgument;
                // The order decides which code the caller sees: services switched off comes before
                // missing authorization, and both come before the lack of a fix. An unauthorized
                // caller therefore does not learn whether a location is known.
                if (!state.locationServicesEnabled()) return kTPDaemonRpcUnavailable;
                if (state.authorizationStatus(r.peer.uid, identifier, path) != kTPClientAuthorizationStatusAuthorized)
                    return kTPDaemonRpcNotPermitted;
                auto location = state.lastLocation();
                if (!location) return kTPDaemonRpcNotFound;
                // The reply carries the raw bytes of the structure, so the record must be at least
                // as large as TPClientLocation.
                std::memcpy(out.location.data(), &*location, sizeof *location);
                // The reduction is applied to the reply, so the state's own fix stays precise for
                // the next caller.
                if (r.int32At(2) != 0) out.location = TPDaemonReduceAccuracy(out.location);
                return 0;
            };
        case kTPRpcSetLocationDefault:
            return [&state](const Request& r, Outputs&) -> int32_t {
                const std::string& key = r.stringAt(0);
                if (key.empty()) return kTPDaemonRpcInvalidArgument;
                TPObjectRef value;
                // An empty payload leaves value null and hands that to the state, while bytes that
                // do not parse are refused. The two cases must stay distinct.
                if (!r.arguments.outOfLine.empty()) {
                    value = parsePlist(r.arguments.outOfLine);
                    if (!value) {
                        TP_LOG_ERROR(kTPLogCategoryGeneric, "Location default %s: not a property list\n", key.c_str());
                        return kTPDaemonRpcInvalidArgument;
                    }
                }
                std::string why;
                if (!state.setLocationDefault(key, value, &why)) {
                    TP_LOG_ERROR(kTPLogCategoryGeneric, "Location default %s refused: %s\n", key.c_str(), why.c_str());
                    // The code is chosen by comparing the message text, so this string must match
                    // the state's wording exactly. If the two drift apart, a failed write is
                    // reported as an invalid argument.
                    return why == "cannot write the state file" ? kTPDaemonRpcIOError : kTPDaemonRpcInvalidArgument;
                }
                return 0;
            };
        case kTPRpcGetLocationDefault:
            return [&state](const Request& r, Outputs& out) -> int32_t {
                if (r.stringAt(0).empty()) return kTPDaemonRpcInvalidArgument;
                // If the state returns null for the key, xmlOutput() makes that a success without
                // data, not kTPDaemonRpcNotFound.
                return xmlOutput(state.locationDefault(r.stringAt(0)), out);
            };
        case kTPRpcSetAutopauseState:
            return [&state](const Request& r, Outputs&) -> int32_t {
                auto d = TPCast<TPDictionary>(parsePlist(r.arguments.outOfLine));
                // Gives null for a missing key, a value of another type, or a payload that is no
                // dictionary, so the single test below covers them all.
                auto flag = [&](const char* key) { return d ? d->getAs<TPBoolean>(key) : nullptr; };
                auto other = flag("other"), vehicular = flag("vehicularNavigation"), fitness = flag("fitness");
                // The three flags are accepted together or not at all: a dictionary without
                // "vehicularNavigation" is refused, and the stored state does not change.
                if (!other || !vehicular || !fitness) {
                    TP_LOG_ERROR(kTPLogCategoryGeneric, "Autopause state refused: not {other, vehicularNavigation, "
                                                        "fitness} booleans\n");
                    return kTPDaemonRpcInvalidArgument;
                }
                return written(state.setAutopauseState(other->value(), vehicular->value(), fitness->value()));
            };
        case kTPRpcGetStatusBarIconState:
            return [&sessions](const Request&, Outputs& out) -> int32_t {
                out.value = sessions.statusBarIconState();
                return 0;
            };
        case kTPRpcSetStatusBarIconEnabled:
            return [&state](const Request& r, Outputs&) -> int32_t {
                // Icon numbers run from 0 to 5. The getter below applies the same range, and the
                // two must change together.
                if (r.int32At(0) < 0 || r.int32At(0) > 5) return kTPDaemonRpcInvalidArgument;
                return written(state.setStatusBarIconEnabled(r.int32At(0), r.int32At(1) != 0));
            };
        case kTPRpcGetStatusBarIconEnabled:
            return [&state](const Request& r, Outputs& out) -> int32_t {
                if (r.int32At(0) < 0 || r.int32At(0) > 5) return kTPDaemonRpcInvalidArgument;
                out.value = state.statusBarIconEnabled(r.int32At(0)) ? 1 : 0;
                return 0;
            };
        case kTPRpcSetMapMatchingRouteHint:
            return [&state](const Request& r, Outputs&) -> int32_t {
                const auto& bytes = r.arguments.outOfLine;
                // A segment takes eight bytes: 24 bytes make three segments, 20 are refused. An
                // empty payload passes and stores an empty hint.
                if (bytes.size() % 8 != 0 || bytes.size() > TPDaemonState::kMaxRouteHintSegments * 8) {
                    TP_LOG_ERROR(kTPLogCategoryGeneric, "Route hint refused: %zu bytes\n", bytes.size());
                    return kTPDaemonRpcInvalidArgument;
                }
                std::vector<uint64_t> segments(bytes.size() / 8);
                // Copied as bytes because the payload need not be aligned for 64-bit values; they
                // are taken in the machine's byte order. The test avoids handing memcpy a null
                // pointer for an empty vector.
                if (!segments.empty()) std::memcpy(segments.data(), bytes.data(), bytes.size());
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Route hint of %zu segments\n", segments.size());
                return written(state.setRouteHint(segments));
            };
        case kTPRpcStartStopAdvertisingBeacon:
            return [&state](const Request& r, Outputs& out) -> int32_t {
                int32_t power = r.int32At(1);
                // A power of -1 means stop. The region is not looked at in that case, so it may be
                // missing or malformed.
                if (power == -1) {
                    TP_LOG_STATUS(kTPLogCategoryGeneric, "Beacon advertising stopped\n");
                    out.value = state.setBeaconAdvertising({}, 0) ? 1 : 0;
                    return 0;
                }
                // The region travels as a keyed archive; its shape is checked
                // here, its contents are the advertiser's business.
                auto archive = TPCast<TPDictionary>(parsePlist(r.arguments.outOfLine));
                // Each key must be present with its expected type; a dictionary holding "$objects"
                // but no "$top" fails.
                bool wellFormed = archive && archive->getAs<TPString>("$archiver") &&
                                  archive->getAs<TPArray>("$objects") && archive->getAs<TPDictionary>("$top");
                if (!wellFormed) {
                    TP_LOG_ERROR(kTPLogCategoryGeneric, "Beacon advertising refused: the region is not a keyed archive\n");
                    // For this routine failure travels in the output value, 0 here, while the
                    // return code stays 0.
                    out.value = 0;
                    return 0;
                }
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Beacon advertising started at power %d\n", power);
                // The state receives the original bytes, not the parsed tree, which served the
                // shape check alone.
                out.value = state.setBeaconAdvertising(r.arguments.outOfLine, power) ? 1 : 0;
                return 0;
            };

        // ---- The agent ----
        case kTPAgentRegister:
            return [&sessions](const Request& r, Outputs&) -> int32_t {
                const std::string& uuid = r.stringAt(0);
                if (uuid.empty()) return kTPDaemonRpcInvalidArgument;
                // The client named neither bundle nor path: it is what its
                // process runs, as the kernel tells (checked, TPDaemonIdentity.h).
                TPDaemonPeerProcess process = TPDaemonSnapshotPeer(r.peer.pid);
                std::string why;
                // The same snapshot serves the executable lookup and the registry entry, so both
                // describe one process even if the pid is reused later.
                std::string path = TPDaemonPeerExecutable(process, &why);
                if (path.empty()) {
                    TP_LOG_ERROR(kTPLogCategoryGeneric, "Agent: no executable for pid %d: %s\n",
                                 static_cast<int>(r.peer.pid), why.c_str());
                    return kTPDaemonRpcNotFound;
                }
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Agent: client %s of pid %d uid %u registered as %s\n",
                              uuid.c_str(), static_cast<int>(r.peer.pid), static_cast<unsigned>(r.peer.uid),
                              path.c_str());
                sessions.noteAgentRegistration(uuid, process, r.peer.uid, path);
                return 0;
            };
        case kTPAgentWaitForRegistration:
            return [&sessions](const Request& r, Outputs&) -> int32_t {
                // Answers at once from the registry and does not block; a client that has not
                // registered yet gets kTPDaemonRpcNotFound and may ask again.
                return sessions.hasAgentRegistration(r.peer.pid) ? 0 : kTPDaemonRpcNotFound;
            };
        case kTPAgentLaunchTPAgent:
            return [&sessions](const Request& r, Outputs&) -> int32_t {
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Agent: message %d for client %s (%s)\n", r.int32At(1),
                              r.stringAt(0).c_str(), r.stringAt(2).c_str());
                // The message is logged and recorded with the registry; no process is started
                // here.
                sessions.noteAgentMessage(r.stringAt(0), r.int32At(1), r.stringAt(2));
                return 0;
            };
        // Null marks a routine the daemon does not serve; guardedBody() and makeServer() pass it
        // on and leave the routine unset.
        default:
            return nullptr;
    }
}
