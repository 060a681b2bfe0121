#include "Tools/terrapos/TPToolCommands.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Client/TPClient.h"
#include "Daemon/Core/TPConnectionClient.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPGeocoder.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPPlacemark.h"
#include "Framework/Terrapos/TPRegion.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "Framework/Terrapos/TPSystemFunctionsObjects.h"
#include "MiG/TPMigRoutines.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigSimulation.h"
#include "MiG/TPMigStubs.h"
#include "MiG/TPSystemFunctions.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Log/TPSystemLog.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/RunLoop/TPRunLoop.h"
#include "System/Time/TPClock.h"
#include "Tools/terrapos/TPToolDaemonWatch.h"
#include "Tools/terrapos/TPToolGPX.h"
#include "Tools/terrapos/TPToolOutput.h"

namespace {

// The identity the tool registers with: an application of its own, so that
// it can be authorized like any other ("terrapos authorize … on").
constexpr char kToolBundleIdentifier[] = "com.orvane.terrapos";

// How long a client waits for the daemon's registration answer.
constexpr double kRegistrationWait = 5.0;
// How long one fix, a geocoding answer or a flush may take by default.
constexpr double kDefaultLocateTimeout = 30.0;
constexpr double kGeocodeTimeout = 30.0;
// How long a lost daemon may take to come back before a waiting command
// gives up (a restarting service is back within a few seconds).
constexpr double kDaemonReturnWait = 20.0;
// A one-shot locate that got only fixes older than --max-age waits this much
// longer for a fresh one: a live source delivers its next fix within about
// a second.
constexpr double kStaleGrace = 2.0;
// A large file is a mistake, not a track.
constexpr size_t kMaxInputFileBytes = 64u << 20;

// ---- Process state: the log sink and the interruption flag ----

std::atomic<bool> gInterrupted{false};

void onSignal(int) {
    gInterrupted.store(true);
    // The run loop notices at its next pass (it never sleeps long).
}

void installSignalHandlers() {
    struct sigaction action{};
    action.sa_handler = onSignal;
    // A second Ctrl-C ends the process at once, should the clean ending hang.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writes to a closed pipe fail with EPIPE, which the output handles.
    signal(SIGPIPE, SIG_IGN);
}

// The library's log records: shown on stderr with --verbose, otherwise kept
// only so that a step that reports failure through the log (the simulation
// manager does) can be told apart from one that worked.
class LogCollector {
public:
    void install(bool verbose) {
        verbose_ = verbose;
        TPSystemLogSetCaptureSink([this](const TPSystemLogRecord& record) {
            if (verbose_) {
                std::string line = "terrapos: [" + record.category + "] " + record.message;
                if (line.empty() || line.back() != '\n') line += '\n';
                ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
                (void)ignored;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (messages_.size() < 1000) messages_.push_back(record.message);
        });
    }
    // The first kept message that starts with `prefix` after `from`.
    std::string firstStartingWith(const std::string& prefix, size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from; i < messages_.size(); ++i)
            if (messages_[i].rfind(prefix, 0) == 0) return messages_[i];
        return {};
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }

private:
    bool verbose_ = false;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

LogCollector& logCollector() {
    static LogCollector* collector = new LogCollector;  // outlives every library thread
    return *collector;
}

// ---- Reaching the daemon ----

struct Service {
    const char* role;  // for messages: "registration service"
    const char* name;
};

constexpr Service kRegistrationService{"registration service", kTPDaemonRegistrationServiceName};
constexpr Service kSpiService{"spi service", kTPMigSpiServiceName};
constexpr Service kSynchronousService{"synchronous service", kTPMigSynchronousServiceName};
constexpr Service kSimulationService{"simulation service", kTPMigSimulationServiceName};

std::string unreachable(const Service& service, const std::string& why) {
    std::string text = std::string("cannot reach terraposd (") + service.role + " " + service.name + ")";
    if (!why.empty()) text += ": " + why;
    return text;
}

// Whether the service's socket is there, trusted and listening; `why`
// otherwise. This is what tells "no daemon" from "the daemon failed the
// request".
bool serviceSocketPresent(const Service& service, std::string& why) {
    std::string path = TPIPCServicePath(service.name, true);
    if (path.empty()) {
        why = "the runtime directory path is too long";
        return false;
    }
    std::string check;
    errno = 0;
    if (!TPIPCCheckServiceSocket(path, true, check)) {
        why = errno == ENOENT ? "no socket at " + path + " (is terraposd running, with the same --runtime-dir?)"
                              : check;
        return false;
    }
    if (TPToolSocketListening(path) == TPToolListening::No) {
        why = "nothing listens at " + path + " (terraposd has stopped and left its socket behind)";
        return false;
    }
    return true;
}

// The message for an RPC that failed: unreachable when the socket is gone,
// else the daemon's failure of `step`.
int rpcFailure(const Service& service, const std::string& step) {
    std::string why;
    if (!serviceSocketPresent(service, why))
        return TPToolOutput::fail(step + ": " + unreachable(service, why), kTPToolExitNoDaemon);
    return TPToolOutput::fail(step + ": terraposd did not answer on its " + service.role + " " + service.name);
}

// One mapping from the RetCode of a daemon routine to the tool's message and
// exit status; `code` is not 0.
int daemonRefusal(const Service& service, const std::string& step, int code, const std::string& what) {
    char text[160];
    switch (code) {
        case kTPDaemonRpcNotPermitted:
            snprintf(text, sizeof text, "not permitted: terraposd refuses %s to uid %u", what.c_str(),
                     static_cast<unsigned>(geteuid()));
            return TPToolOutput::fail(step + ": " + text, kTPToolExitNotPermitted);
        case kTPDaemonRpcIOError:
            return TPToolOutput::fail(step + ": terraposd could not save the change (see its log)");
        case kTPDaemonRpcInvalidArgument:
        case kTPMigBadArguments:
            return TPToolOutput::fail(step + ": terraposd refused the request's arguments", kTPToolExitRefused);
        case kTPDaemonRpcUnavailable:
            return TPToolOutput::fail(step + ": location services are switched off");
        case kTPDaemonRpcNotFound: return TPToolOutput::fail(step + ": terraposd has nothing to answer");
        default: break;
    }
    std::string why;
    if (!serviceSocketPresent(service, why))
        return TPToolOutput::fail(step + ": " + unreachable(service, why), kTPToolExitNoDaemon);
    snprintf(text, sizeof text, ": terraposd failed the request (result %d)", code);
    return TPToolOutput::fail(step + text);
}

// How a wait on the main run loop ended.
enum class WaitEnd { Done, Deadline, Interrupted, ReaderGone, DaemonGone };

// Runs the main run loop until `done` holds, the deadline passes, the user
// interrupts, the reader of stdout goes away, or (with a watch) a lost
// daemon stays away too long.
template <class Done>
WaitEnd runMainUntil(Done done, double seconds, TPToolDaemonWatch* watch = nullptr) {
    TPAbsoluteTime deadline = TPAbsoluteTimeGetCurrent() + seconds;
    auto loop = TPRunLoop::main();
    for (;;) {
        if (done()) return WaitEnd::Done;
        if (TPToolOutput::readerGone() || TPToolOutput::writeFailed()) return WaitEnd::ReaderGone;
        if (gInterrupted.load()) return WaitEnd::Interrupted;
        if (watch) {
            watch->poll();
            if (watch->gaveUp()) return WaitEnd::DaemonGone;
        }
        if (TPAbsoluteTimeGetCurrent() > deadline) return WaitEnd::Deadline;
        loop->runOnce(0.1);
    }
}

// ---- The C client session (locate, monitor) ----

struct ClientEvents {
    TPClientRef client = nullptr;
    TPToolDaemonWatch* watch = nullptr;
    bool registered = false;
    std::vector<TPClientLocation> fixes;
    std::string fatal;  // set when the daemon refused us
    int fatalStatus = kTPToolExitFailure;
    struct RegionEvent {
        std::string identifier;
        int event = -1;  // 0 entry, 1 exit
        bool hasLocation = false;
        TPClientLocation location{};
    };
    std::vector<RegionEvent> regionEvents;
    struct RegionState {
        std::string identifier;
        int state = 0;  // 1 inside, 2 outside, 0 unknown
    };
    std::vector<RegionState> regionStates;
};

// Runs on the main run loop (the client was created there); reads each
// event's data at once, before a later message replaces it.
void clientCallback(TPClientRef client, TPClientEvent event, void* info) {
    auto* events = static_cast<ClientEvents*>(info);
    switch (event) {
        case kTPClientEventRegistration:
            events->registered = true;
            if (events->watch) events->watch->registered();
            break;
        case kTPClientEventInterrupted:
            if (events->watch) events->watch->interrupted();
            break;
        case kTPClientEventLocation: {
            TPClientLocation record;
            if (!TPClientGetLocation(client, &record)) break;
            if (events->watch) events->watch->fixArrived();
            // The same record again (a replay across a reconnection) is not news.
            if (!events->fixes.empty() && std::memcmp(&events->fixes.back(), &record, sizeof record) == 0) break;
            events->fixes.push_back(record);
            break;
        }
        case kTPClientEventAuthorizationStatus: {
            int status = -1;
            if (TPClientGetAuthorizationStatus(client, &status) &&
                (status == kTPClientAuthorizationStatusDenied || status == kTPClientAuthorizationStatusRestricted)) {
                events->fatal = std::string("not authorized: terraposd denies location to ") + kToolBundleIdentifier +
                                " (allow it with: terrapos authorize " + kToolBundleIdentifier + " on)";
                events->fatalStatus = kTPToolExitNotPermitted;
            }
            break;
        }
        case kTPClientEventError: {
            TPClientError error{};
            // Code 1 is "denied"; others (location unknown) are passing states.
            if (TPClientGetError(client, &error) && error.error == 1) {
                events->fatal = "not authorized: terraposd denied the request (error 1)";
                events->fatalStatus = kTPToolExitNotPermitted;
            }
            break;
        }
        case kTPClientEventRegion: {
            ClientEvents::RegionEvent e;
            TPClientRegion region{};
            TPClientLocation location = kTPClientLocationInvalid;
            int kind = -1;
            if (TPClientGetRegionEvent(client, &region, &kind, &location)) {
                region.identifier[kTPClientRegionStringSize - 1] = '\0';
                e.identifier = region.identifier;
                e.event = kind;
                e.location = location;
                e.hasLocation = location.horizontalAccuracy >= 0.0;
                events->regionEvents.push_back(e);
            }
            break;
        }
        case kTPClientEventRegionState: {
            TPClientRegion region{};
            int state = 0;
            if (TPClientGetRegionState(client, &region, &state)) {
                region.identifier[kTPClientRegionStringSize - 1] = '\0';
                events->regionStates.push_back({region.identifier, state});
            }
            break;
        }
        case kTPClientEventRegionError: {
            TPClientRegion region{};
            TPClientError error{};
            if (TPClientGetRegionError(client, &region, &error)) {
                region.identifier[kTPClientRegionStringSize - 1] = '\0';
                events->fatal = std::string("terraposd cannot monitor region \"") + region.identifier + "\" (error " +
                                std::to_string(error.error) + ")";
            } else {
                events->fatal = "terraposd cannot monitor the region";
            }
            events->fatalStatus = kTPToolExitRefused;
            break;
        }
        default:
            break;
    }
}

// A client registered with the daemon, released on destruction (on the
// main thread, where it was created), with a watch on the daemon.
class ClientSession {
public:
    ClientSession() : watch_(TPIPCServicePath(kRegistrationService.name, true), kDaemonReturnWait) {
        events_.watch = &watch_;
    }
    ~ClientSession() {
        if (events_.client) {
            TPClientRelease(events_.client);
            events_.client = nullptr;
        }
    }
    ClientEvents& events() { return events_; }
    TPClientRef client() const { return events_.client; }
    TPToolDaemonWatch& watch() { return watch_; }

    // Creates the client and waits for the registration answer, and for a
    // daemon that went away meanwhile to come back (within `limit` in all).
    // The exit status on failure (after its message), else 0.
    int open(const std::string& step, double wait, double limit) {
        std::string why;
        if (!serviceSocketPresent(kRegistrationService, why))
            return TPToolOutput::fail(step + ": " + unreachable(kRegistrationService, why), kTPToolExitNoDaemon);
        TPClientContext context{};
        context.info = &events_;
        events_.client = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &clientCallback, &context,
                                                                    kToolBundleIdentifier, nullptr);
        if (!events_.client) return TPToolOutput::fail(step + ": cannot create a location client");
        auto answered = [&] { return events_.registered || !events_.fatal.empty(); };
        WaitEnd end = runMainUntil(answered, wait, &watch_);
        if (end == WaitEnd::Deadline && watch_.lost() && limit > wait)
            end = runMainUntil(answered, std::min(limit - wait, watch_.returnWait() + 1.0), &watch_);
        if (end == WaitEnd::Interrupted) return kTPToolExitInterrupted;
        if (int rc = lostDaemonStatus(step, end); rc >= 0) return rc;
        if (end != WaitEnd::Done)
            return TPToolOutput::fail(step + ": " + unreachable(kRegistrationService, "no registration answer"),
                                      kTPToolExitNoDaemon);
        if (!events_.fatal.empty()) return TPToolOutput::fail(step + ": " + events_.fatal, events_.fatalStatus);
        return 0;
    }

    // The status of a wait that ended without its result while following
    // the daemon: it was lost (3), or nothing is wrong with it (-1).
    int lostDaemonStatus(const std::string& step, WaitEnd end) {
        char text[160];
        if (end == WaitEnd::DaemonGone) {
            snprintf(text, sizeof text, "%s: terraposd did not come back within %g s", step.c_str(),
                     watch_.returnWait());
            return TPToolOutput::fail(text, kTPToolExitNoDaemon);
        }
        if (watch_.lost() && (end == WaitEnd::Deadline || end == WaitEnd::Interrupted))
            return TPToolOutput::fail(step + ": ended while terraposd was away", kTPToolExitNoDaemon);
        return -1;
    }

private:
    TPToolDaemonWatch watch_;
    ClientEvents events_;
};

// ---- locate ----

int runLocate(const TPToolInvocation& inv, const TPToolOutput& out) {
    double timeout = inv.timeout.value_or(inv.follow ? 1e9 : kDefaultLocateTimeout);
    ClientSession session;
    if (int rc = session.open("locate", std::min(timeout, kRegistrationWait), timeout)) return rc;
    ClientEvents& events = session.events();
    if (!TPClientStartLocationUpdates(session.client(), -1, kTPClientDistanceFilterNone))
        return TPToolOutput::fail("locate: cannot send the location request to terraposd");
    size_t seen = 0;
    long printed = 0;
    long wanted = inv.follow ? inv.count.value_or(0) : 1;  // 0: no limit
    double newestStaleAge = -1.0;                         // of the last fix refused by --max-age
    bool notedStale = false;
    TPAbsoluteTime staleDeadline = 0.0;  // one fix: when to stop waiting for a fresh one
    auto finished = [&] {
        for (; seen < events.fixes.size(); ++seen) {
            const TPClientLocation& fix = events.fixes[seen];
            const double now = TPAbsoluteTimeGetCurrent();
            const double age = TPToolFixAge(fix, now);
            if (inv.maxAge && age > *inv.maxAge) {
                newestStaleAge = age;
                if (!inv.follow && staleDeadline == 0.0) staleDeadline = now + kStaleGrace;
                if (inv.follow && !notedStale) {
                    char text[160];
                    snprintf(text, sizeof text, "skipping fixes older than --max-age %g s (this one is %.1f s old)",
                             *inv.maxAge, age);
                    TPToolOutput::note(text);
                    notedStale = true;
                }
                continue;
            }
            notedStale = false;
            newestStaleAge = -1.0;
            if (!out.location(fix, now)) return true;
            ++printed;
            if (wanted > 0 && printed >= wanted) return true;
        }
        if (staleDeadline != 0.0 && TPAbsoluteTimeGetCurrent() > staleDeadline) return true;
        return !events.fatal.empty();
    };
    WaitEnd end = runMainUntil(finished, timeout, &session.watch());
    TPClientStopLocationUpdates(session.client());
    if (!events.fatal.empty()) return TPToolOutput::fail("locate: " + events.fatal, events.fatalStatus);
    if (TPToolOutput::writeFailed()) return kTPToolExitFailure;
    if (TPToolOutput::readerGone()) return kTPToolExitSuccess;
    if (wanted > 0 && printed >= wanted) return kTPToolExitSuccess;
    if (int rc = session.lostDaemonStatus("locate", end); rc >= 0) return rc;
    if (end == WaitEnd::Interrupted) return inv.follow || printed > 0 ? kTPToolExitSuccess : kTPToolExitInterrupted;
    char text[200];
    if (newestStaleAge >= 0.0 && printed == 0) {
        snprintf(text, sizeof text,
                 "locate: the newest fix is %.1f s old, older than --max-age %g s (is the location source still "
                 "delivering?)",
                 newestStaleAge, *inv.maxAge);
        return TPToolOutput::fail(text);
    }
    if (inv.follow && printed > 0 && wanted == 0) return kTPToolExitSuccess;
    snprintf(text, sizeof text, "locate: no location from terraposd within %g s", timeout);
    return TPToolOutput::fail(text + std::string(printed ? "" : " (does the daemon have a location source?)"));
}

// ---- monitor ----

int runMonitor(const TPToolInvocation& inv, const TPToolOutput& out) {
    TPRegionRef region = TPRegion::initCircularRegionWithCenter({inv.latitude, inv.longitude}, inv.radius,
                                                                TPStr(inv.identifier));
    if (!region) return TPToolOutput::fail("monitor: the library refuses this region", kTPToolExitRefused);
    TPClientRegion record = region->clientRegion();
    record.notifyOnEntry = true;
    record.notifyOnExit = true;
    double timeout = inv.timeout.value_or(1e9);
    ClientSession session;
    if (int rc = session.open("monitor", std::min(timeout, kRegistrationWait), timeout)) return rc;
    if (!TPClientStartMonitoringRegion(session.client(), &record))
        return TPToolOutput::fail("monitor: terraposd does not offer region monitoring (request refused)",
                                  kTPToolExitRefused);
    {
        char text[256];
        snprintf(text, sizeof text, "Monitoring \"%s\": %s, %s radius %.0f m\n", inv.identifier.c_str(),
                 TPToolDegrees(inv.latitude).c_str(), TPToolDegrees(inv.longitude).c_str(), inv.radius);
        out.text(text);
    }
    ClientEvents& events = session.events();
    size_t eventsSeen = 0, statesSeen = 0;
    long transitions = 0;
    auto finished = [&] {
        for (; statesSeen < events.regionStates.size(); ++statesSeen) {
            const auto& s = events.regionStates[statesSeen];
            if (s.identifier != inv.identifier) continue;
            const char* name = s.state == 1 ? "inside" : s.state == 2 ? "outside" : "unknown";
            auto d = TPDictionary::create();
            d->set("event", TPStr("state"));
            d->set("identifier", TPStr(s.identifier));
            d->set("state", TPStr(name));
            if (!out.result(d, "State of \"" + s.identifier + "\": " + name + "\n")) return true;
        }
        for (; eventsSeen < events.regionEvents.size(); ++eventsSeen) {
            const auto& e = events.regionEvents[eventsSeen];
            if (e.identifier != inv.identifier || (e.event != 0 && e.event != 1)) continue;
            const char* kind = e.event == 0 ? "enter" : "exit";
            const double now = TPAbsoluteTimeGetCurrent();
            auto d = TPDictionary::create();
            d->set("event", TPStr(kind));
            d->set("identifier", TPStr(e.identifier));
            std::string text = std::string(e.event == 0 ? "Entered" : "Exited") + " \"" + e.identifier + "\"";
            if (e.hasLocation) {
                d->set("location", TPToolLocationObject(e.location, now));
                text += " at " + TPToolLocationText(e.location, now);
            } else {
                text += "\n";
            }
            if (!out.result(d, text)) return true;
            ++transitions;
            if (inv.count && transitions >= *inv.count) return true;
        }
        return !events.fatal.empty();
    };
    WaitEnd end = runMainUntil(finished, timeout, &session.watch());
    TPClientStopMonitoringRegion(session.client(), &record);
    if (!events.fatal.empty()) return TPToolOutput::fail("monitor: " + events.fatal, events.fatalStatus);
    if (TPToolOutput::writeFailed()) return kTPToolExitFailure;
    if (TPToolOutput::readerGone()) return kTPToolExitSuccess;
    if (inv.count && transitions >= *inv.count) return kTPToolExitSuccess;
    if (int rc = session.lostDaemonStatus("monitor", end); rc >= 0) return rc;
    if (end == WaitEnd::Done || end == WaitEnd::Interrupted) return kTPToolExitSuccess;
    char text[160];
    if (inv.count) {
        snprintf(text, sizeof text, "monitor: timed out after %g s with %ld of %ld region events", timeout,
                 transitions, *inv.count);
        return TPToolOutput::fail(text);
    }
    if (transitions == 0) {
        snprintf(text, sizeof text, "monitor: timed out after %g s without a region event for \"%s\"", timeout,
                 inv.identifier.c_str());
        return TPToolOutput::fail(text);
    }
    return kTPToolExitSuccess;
}

// ---- geocode, reverse ----

std::string str(const TPStringRef& s) { return s ? s->str() : std::string(); }

TPDictionaryRef placemarkObject(const TPPlacemarkRef& p) {
    auto d = TPDictionary::create();
    auto put = [&](const char* key, const TPStringRef& value) {
        if (value) d->set(key, value);
    };
    put("name", p->name());
    put("street", p->fullThoroughfare());
    put("locality", p->locality());
    put("subLocality", p->subLocality());
    put("administrativeArea", p->administrativeArea());
    put("subAdministrativeArea", p->subAdministrativeArea());
    put("postalCode", p->postalCode());
    put("country", p->country());
    put("countryCode", p->ISOcountryCode());
    if (auto lines = p->formattedAddressLines()) d->set("formattedAddressLines", lines);
    if (auto location = p->location()) {
        TPLocationCoordinate2D c = location->coordinate();
        d->set("latitude", TPNumber::createDouble(c.latitude));
        d->set("longitude", TPNumber::createDouble(c.longitude));
    }
    if (auto zone = p->timeZone()) d->set("timeZone", TPStr(zone->name()));
    return d;
}

std::string placemarkText(const TPPlacemarkRef& p) {
    std::vector<std::string> parts;
    if (auto lines = p->formattedAddressLines(); lines && !lines->empty()) {
        for (const auto& item : lines->items())
            if (auto s = TPCast<TPString>(item)) parts.push_back(s->str());
    } else {
        parts = {str(p->name()), str(p->locality()), str(p->administrativeArea()), str(p->country())};
    }
    std::string line = TPToolJoinParts(parts);
    if (auto code = p->ISOcountryCode()) line += " (" + code->str() + ")";
    std::string text = line.empty() ? "(unnamed place)" : line;
    if (auto location = p->location()) {
        TPLocationCoordinate2D c = location->coordinate();
        text += "\n  " + TPToolDegrees(c.latitude) + ", " + TPToolDegrees(c.longitude);
    }
    if (auto zone = p->timeZone()) text += "  " + zone->name();
    return text + "\n";
}

// Runs one geocoder request on the main run loop and prints its places.
int runGeocoder(const std::string& step, const std::string& what, const TPToolOutput& out,
                const std::function<void(const TPGeocoderRef&, TPGeocodeCompletionHandler)>& start) {
    TPGeocoderRef geocoder = TPGeocoder::init();
    if (!geocoder) return TPToolOutput::fail(step + ": cannot create a geocoder");
    bool answered = false;
    TPPlacemarks places;
    TPErrorRef error;
    start(geocoder, [&](const TPPlacemarks& p, const TPErrorRef& e) {
        answered = true;
        places = p;
        error = e;
    });
    if (runMainUntil([&] { return answered; }, kGeocodeTimeout) != WaitEnd::Done) {
        geocoder->cancelGeocode();
        if (gInterrupted.load()) return kTPToolExitInterrupted;
        return TPToolOutput::fail(step + ": the map service did not answer within 30 s");
    }
    if (error || places.empty()) {
        long code = error ? error->code() : kTPGeocoderErrorCodeNoResult;
        if (code == kTPGeocoderErrorCodeNetwork)
            return TPToolOutput::fail(step + ": the map service failed (is the gazetteer installed? "
                                             "TERRAPOS_GAZETTEER names its file)");
        return TPToolOutput::fail(step + ": no place found for " + what);
    }
    for (const auto& place : places)
        if (place) out.result(placemarkObject(place), placemarkText(place));
    return kTPToolExitSuccess;
}

int runGeocode(const TPToolInvocation& inv, const TPToolOutput& out) {
    return runGeocoder("geocode", "\"" + inv.text + "\"", out,
                       [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) {
                           g->geocodeAddressString(inv.text, std::move(h));
                       });
}

int runReverse(const TPToolInvocation& inv, const TPToolOutput& out) {
    TPLocationRef location = TPLocation::initWithLatitude(inv.latitude, inv.longitude);
    if (!location) return TPToolOutput::fail("reverse: the library refuses this coordinate");
    return runGeocoder("reverse", TPToolDegrees(inv.latitude) + ", " + TPToolDegrees(inv.longitude), out,
                       [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) {
                           g->reverseGeocodeLocation(location, std::move(h));
                       });
}

// ---- simulate ----

bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = std::strerror(errno);
        return false;
    }
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    if (size < 0) {
        why = "cannot read it";
        return false;
    }
    if (static_cast<uint64_t>(size) > kMaxInputFileBytes) {
        why = "larger than 64 MiB";
        return false;
    }
    file.seekg(0);
    bytes.resize(static_cast<size_t>(size));
    if (size > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        why = "cannot read it";
        return false;
    }
    return true;
}

// Waits until the simulation service has handled everything this process
// sent; its answer is the RetCode of the first message it refused since the
// previous flush (0: all accepted).
int flushSimulation() { return TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimFlush); }

// What the library itself refused (it reports only through the log) since
// `logMark`; empty when nothing.
std::string libraryRefusal(size_t logMark) {
    std::string failure = logCollector().firstStartingWith("TPSimulation", logMark);
    if (failure.empty()) failure = logCollector().firstStartingWith("Selected location simulation", logMark);
    if (failure.empty()) failure = logCollector().firstStartingWith("Path to location simulation", logMark);
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
    return failure;
}

// Why the daemon may have refused a scenario, as far as the tool can tell
// from the bytes it read itself; the daemon's log has the exact entry.
std::string scenarioFault(const std::vector<uint8_t>& bytes) {
    std::string why;
    TPObjectRef root = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &why);
    if (!root) return "not a property list (" + why + ")";
    TPArrayRef list = TPCast<TPArray>(root);
    if (auto dict = TPCast<TPDictionary>(root)) list = dict->getAs<TPArray>("Locations");
    if (!list) return "neither a list of locations nor a dictionary with \"Locations\"";
    if (list->empty()) return "it holds no locations";
    return "not a valid scenario (terraposd's log names the faulty location)";
}

int simulationFailure(const std::string& step, int code, const std::string& refused) {
    if (code == kTPMigBadArguments && !refused.empty())
        return TPToolOutput::fail(step + ": terraposd refused " + refused, kTPToolExitRefused);
    return daemonRefusal(kSimulationService, step, code, "location simulation");
}

int listScenarios(const TPToolOutput& out) {
    TPSimulationManagerRef manager = TPSimulationManager::init();
    const std::string directory = TPSimulationManager::scenariosPath();
    errno = 0;
    TPArrayRef names = manager->availableScenarios();
    if (!names)
        return TPToolOutput::fail("simulate --list: cannot list " + directory + ": " +
                                  (errno ? std::strerror(errno) : "unknown error"));
    std::vector<std::string> sorted;
    for (const auto& item : names->items())
        if (auto s = TPCast<TPString>(item)) sorted.push_back(s->str());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    auto list = TPArray::create();
    std::string text;
    for (const auto& name : sorted) {
        list->append(TPStr(name));
        text += name + "\n";
    }
    auto d = TPDictionary::create();
    d->set("directory", TPStr(directory));
    d->set("scenarios", list);
    if (sorted.empty()) text = "No scenarios installed in " + directory + "\n";
    out.result(d, text);
    return kTPToolExitSuccess;
}

int stopSimulation(const TPToolOutput& out) {
    std::string why;
    if (!serviceSocketPresent(kSimulationService, why))
        return TPToolOutput::fail("simulate --stop: " + unreachable(kSimulationService, why), kTPToolExitNoDaemon);
    TPSimulationManager::init()->stopLocationSimulation();
    if (int code = flushSimulation()) return simulationFailure("simulate --stop", code, "");
    auto d = TPDictionary::create();
    d->set("stopped", TPBoolean::create(true));
    out.result(d, "Location simulation stopped\n");
    return kTPToolExitSuccess;
}

// FILE as given, or the installed scenario of that name.
bool resolveScenario(const std::string& given, std::string& path, std::string& why) {
    char resolved[PATH_MAX];
    if (realpath(given.c_str(), resolved)) {
        path = resolved;
        return true;
    }
    why = std::strerror(errno);
    if (given.find('/') != std::string::npos) return false;
    std::string installed = TPSimulationManager::scenariosPath() + "/" + given + ".plist";
    struct stat st;
    if (stat(installed.c_str(), &st) != 0 || !realpath(installed.c_str(), resolved)) return false;
    path = resolved;
    return true;
}

int runSimulate(const TPToolInvocation& inv, const TPToolOutput& out) {
    if (inv.listScenarios) return listScenarios(out);
    if (inv.stopSimulation) return stopSimulation(out);
    std::string path, why;
    if (!resolveScenario(inv.path, path, why)) return TPToolOutput::fail("simulate: " + inv.path + ": " + why);
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, why)) return TPToolOutput::fail("simulate: " + inv.path + ": " + why);
    bool gpx = TPToolDetectFileKind(bytes.data(), bytes.size()) == TPToolFileKind::GPX;
    std::vector<TPToolTrackPoint> points;
    if (gpx && !TPToolReadGPX(bytes.data(), bytes.size(), points, why))
        return TPToolOutput::fail("simulate: " + inv.path + ": " + why, kTPToolExitRefused);
    if (!serviceSocketPresent(kSimulationService, why))
        return TPToolOutput::fail("simulate: " + unreachable(kSimulationService, why), kTPToolExitNoDaemon);

    // Loaded first and confirmed before the start, so that a refused file
    // neither stops a running simulation nor starts one with nothing to play.
    TPSimulationManagerRef manager = TPSimulationManager::init();
    size_t logMark = logCollector().size();
    if (gpx) {
        manager->clearSimulatedLocations();
        for (const auto& p : points) {
            TPDateRef when = p.time ? TPDate::create(*p.time) : TPDate::now();
            TPLocationRef location = TPLocation::initWithCoordinate({p.latitude, p.longitude}, p.elevation.value_or(0.0),
                                                                    5.0, p.elevation ? 5.0 : -1.0, when);
            if (location) manager->appendSimulatedLocation(location);
        }
    } else {
        manager->loadScenarioFromURL(TPSimulationManager::fileURLWithPath(path));
    }
    if (std::string refused = libraryRefusal(logMark); !refused.empty())
        return TPToolOutput::fail("simulate: " + inv.path + ": " + refused, kTPToolExitRefused);
    const std::string what = (gpx ? "the track " : "scenario ") + path;
    if (int code = flushSimulation())
        return simulationFailure("simulate", code, what + ": " + (gpx ? "its points" : scenarioFault(bytes)));
    manager->startLocationSimulation();
    if (int code = flushSimulation()) return simulationFailure("simulate", code, "to start " + what);
    if (std::string refused = libraryRefusal(logMark); !refused.empty())
        return TPToolOutput::fail("simulate: " + refused);

    auto d = TPDictionary::create();
    d->set("file", TPStr(path));
    d->set("kind", TPStr(gpx ? "gpx" : "scenario"));
    if (gpx) d->set("points", TPNumber::createInt64(static_cast<int64_t>(points.size())));
    d->set("started", TPBoolean::create(true));
    std::string text = gpx ? "Simulating " + std::to_string(points.size()) + " points from " + path + "\n"
                           : "Simulating the scenario " + path + "\n";
    out.result(d, text);
    return kTPToolExitSuccess;
}

// ---- status, authorize, timezone, ping ----

int runStatus(const TPToolInvocation&, const TPToolOutput& out) {
    bool enabled = false;
    if (!TPInternalGetLocationServicesEnabled(&enabled))
        return rpcFailure(kSynchronousService, "status: location services enabled");
    TPDictionaryRef apps = TPCopyAppsUsingLocation();
    if (!apps) return rpcFailure(kSynchronousService, "status: applications using location");
    TPArrayRef technologies = TPCopyTechnologiesInUse();
    if (!technologies) return rpcFailure(kSynchronousService, "status: technologies in use");

    auto d = TPDictionary::create();
    d->set("locationServicesEnabled", TPBoolean::create(enabled));
    d->set("appsUsingLocation", apps);
    d->set("technologiesInUse", technologies);
    std::string text = std::string("Location services: ") + (enabled ? "enabled" : "disabled") + "\n";
    text += "Applications using location:";
    if (apps->empty()) text += " none";
    text += "\n";
    for (const auto& [name, value] : apps->entries()) text += "  " + name + "\n";
    text += "Technologies in use:";
    if (technologies->empty()) text += " none";
    for (const auto& item : technologies->items()) {
        auto s = TPCast<TPString>(item);
        text += " " + (s ? s->str() : (item ? item->description() : std::string("?")));
    }
    text += "\n";
    out.result(d, text);
    return kTPToolExitSuccess;
}

int runAuthorize(const TPToolInvocation& inv, const TPToolOutput& out) {
    if (!TPSystemFunctionCString(TPStr(inv.bundle)))
        return TPToolOutput::fail("authorize: the bundle identifier is too long", kTPToolExitUsage);
    const std::string step = "authorize " + inv.bundle;
    std::string why;
    if (!serviceSocketPresent(kSpiService, why))
        return TPToolOutput::fail(step + ": " + unreachable(kSpiService, why), kTPToolExitNoDaemon);
    // The routine itself, so that the daemon's answer (not permitted, not
    // saved) reaches the user.
    int code = RpcSetLocationAuthorization(TPGetSpiServicePort(), inv.bundle.c_str(), "", inv.authorize ? 1 : 0);
    if (code != 0) return daemonRefusal(kSpiService, step, code, "changing authorizations");
    auto d = TPDictionary::create();
    d->set("bundleIdentifier", TPStr(inv.bundle));
    d->set("authorized", TPBoolean::create(inv.authorize));
    out.result(d, inv.bundle + (inv.authorize ? ": authorized\n" : ": not authorized\n"));
    return kTPToolExitSuccess;
}

int runTimeZone(const TPToolInvocation& inv, const TPToolOutput& out) {
    TPLocationRef location = TPLocation::initWithLatitude(inv.latitude, inv.longitude);
    TPTimeZoneRef zone = location ? TPTimeZoneAtLocation(location) : nullptr;
    if (!zone) {
        std::string why;
        if (!serviceSocketPresent(kSpiService, why))
            return TPToolOutput::fail("timezone: " + unreachable(kSpiService, why), kTPToolExitNoDaemon);
        return TPToolOutput::fail("timezone: terraposd gave no time zone known here for " +
                                  TPToolDegrees(inv.latitude) + ", " + TPToolDegrees(inv.longitude));
    }
    auto d = TPDictionary::create();
    d->set("latitude", TPNumber::createDouble(inv.latitude));
    d->set("longitude", TPNumber::createDouble(inv.longitude));
    d->set("timeZone", TPStr(zone->name()));
    out.result(d, zone->name() + "\n");
    return kTPToolExitSuccess;
}

int runPing(const TPToolInvocation&, const TPToolOutput& out) {
    if (!TPPingDaemon()) return rpcFailure(kSpiService, "ping");
    auto d = TPDictionary::create();
    d->set("ping", TPStr("ok"));
    out.result(d, "terraposd answers\n");
    return kTPToolExitSuccess;
}

}  // namespace

int TPToolRun(const TPToolInvocation& inv) {
    // The same mapping as terraposd's --runtime-dir, so that one directory
    // names one daemon for both.
    if (!inv.runtimeDirectory.empty()) {
        setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", (inv.runtimeDirectory + "/system").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (inv.runtimeDirectory + "/user").c_str(), 1);
    }
    logCollector().install(inv.verbose);
    installSignalHandlers();
    // The main run loop belongs to this thread from here on.
    TPRunLoop::main();
    TPToolOutput out(inv.gpsd ? TPToolFormat::Gpsd : inv.json ? TPToolFormat::Json : TPToolFormat::Text);
    switch (inv.command) {
        case TPToolCommand::Locate: return runLocate(inv, out);
        case TPToolCommand::Monitor: return runMonitor(inv, out);
        case TPToolCommand::Geocode: return runGeocode(inv, out);
        case TPToolCommand::Reverse: return runReverse(inv, out);
        case TPToolCommand::Simulate: return runSimulate(inv, out);
        case TPToolCommand::Status: return runStatus(inv, out);
        case TPToolCommand::Authorize: return runAuthorize(inv, out);
        case TPToolCommand::TimeZone: return runTimeZone(inv, out);
        case TPToolCommand::Ping: return runPing(inv, out);
        case TPToolCommand::None: break;
    }
    fputs(TPToolUsage(TPToolCommand::None).c_str(), stderr);
    return kTPToolExitUsage;
}
