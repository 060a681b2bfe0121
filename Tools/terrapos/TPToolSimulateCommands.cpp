// simulate: a scenario or GPX track handed to the simulation service, the
// list of installed scenarios, and stopping a simulation.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "MiG/TPMigMessages.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigSimulation.h"
#include "MiG/TPMigStubs.h"
#include "System/File/TPReadFile.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Tools/terrapos/TPToolCommands.h"
#include "Tools/terrapos/TPToolGPX.h"
#include "Tools/terrapos/TPToolOutput.h"
#include "Tools/terrapos/TPToolSession.h"

namespace tp_tool {

namespace {
// A large file is a mistake, not a track.
constexpr size_t kMaxInputFileBytes = 64u << 20;

// Resolves and reads a scenario or GPX file, hands it to the simulation manager, and turns the
// outcome into a message and exit status. The manager's calls return nothing that is used here, so
// refusals are gathered from two places: log records kept since a mark, for the library, and a
// flush, for the daemon. Listing and stopping branch off before any file is touched. Otherwise the
// order is load, check the log, flush, start, flush, check the log; a flush reports refusals since
// the previous one, so the flush in between ties a refusal to loading or to starting.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string* errorOut) {
    int errnum = 0;
    const TPReadFileError error = TPReadRegularFile(path.c_str(), kMaxInputFileBytes, bytes, &errnum);
    if (error == TPReadFileError::None) return true;
    *errorOut = error == TPReadFileError::TooLarge ? std::string("larger than 64 MiB")
                                                   : TPReadFileErrorText(error, errnum, kMaxInputFileBytes);
    return false;
}

// Waits until the simulation service has handled everything this process
// sent; its answer is the RetCode of the first message it refused since the
// previous flush (0: all accepted).
int flushSimulation() { return TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimFlush); }

// What the library itself refused (it reports only through the log) since
// `logMark`; empty when nothing.
std::string libraryRefusal(size_t logMark) {
    // The prefixes are tried in turn, so a "TPSimulation" record wins even over an earlier record
    // of the other two kinds. Records before logMark are not considered.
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
    // A dictionary root fails the array cast above, so its "Locations" entry takes the place of
    // that null; an array root is kept as it is.
    if (auto dict = TPCast<TPDictionary>(root)) list = dict->getAs<TPArray>("Locations");
    if (!list) return "neither a list of locations nor a dictionary with \"Locations\"";
    if (list->empty()) return "it holds no locations";
    // Reached when the outer shape is right, so the fault must lie in an entry, which this
    // function does not inspect.
    return "not a valid scenario (terraposd's log names the faulty location)";
}

// `refused` completes the sentence "terraposd refused …": with "to start scenario /a/b.plist" the
// user reads "simulate: terraposd refused to start scenario /a/b.plist". An empty `refused`, as
// stopSimulation passes, or any code other than bad arguments takes the general mapping.
int simulationFailure(const std::string& step, int code, const std::string& refused) {
    if (code == kTPMigBadArguments && !refused.empty())
        return TPToolOutput::fail(step + ": terraposd refused " + refused, kTPToolExitRefused);
    return daemonRefusal(kSimulationService, step, code, "location simulation");
}

int listScenarios(const TPToolOutput& out) {
    TPSimulationManagerRef manager = TPSimulationManager::init();
    const std::string directory = TPSimulationManager::scenariosPath();
    // Cleared so that a null list without a system error reads "unknown error" rather than the
    // text of some earlier failure.
    errno = 0;
    TPArrayRef names = manager->availableScenarios();
    if (!names)
        return TPToolOutput::fail("simulate --list: cannot list " + directory + ": " +
                                  (errno ? std::strerror(errno) : "unknown error"));
    std::vector<std::string> sorted;
    for (const auto& item : names->items())
        if (auto s = TPCast<TPString>(item)) sorted.push_back(s->str());
    std::sort(sorted.begin(), sorted.end());
    // unique drops only neighbouring duplicates, so it depends on the sort just before it.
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
    // Only the text changes; the dictionary still carries an empty "scenarios" list.
    if (sorted.empty()) text = "No scenarios installed in " + directory + "\n";
    out.result(d, text);
    return kTPToolExitSuccess;
}

int stopSimulation(const TPToolOutput& out) {
    std::string why;
    if (!serviceSocketPresent(kSimulationService, &why))
        return TPToolOutput::fail("simulate --stop: " + unreachable(kSimulationService, why), kTPToolExitNoDaemon);
    TPSimulationManager::init()->stopLocationSimulation();
    // The stop request itself gives no answer, so success may be reported only after this flush
    // returns 0.
    if (int code = flushSimulation()) return simulationFailure("simulate --stop", code, "");
    auto d = TPDictionary::create();
    d->set("stopped", TPBoolean::create(true));
    out.result(d, "Location simulation stopped\n");
    return kTPToolExitSuccess;
}

// FILE as given, or the installed scenario of that name.
bool resolveScenario(const std::string& given, std::string& path, std::string* errorOut) {
    char resolved[PATH_MAX];
    // An existing path wins over an installed scenario: "city" means ./city if that exists, and
    // city.plist in the scenarios directory otherwise. The resolved path is absolute, so it no
    // longer depends on the tool's working directory.
    if (realpath(given.c_str(), resolved)) {
        path = resolved;
        return true;
    }
    *errorOut = std::strerror(errno);
    // The error text is already set from the path as typed, so a failed lookup below still
    // explains the user's own argument. A name containing a slash is only a path and never reaches
    // the installed scenarios.
    if (given.find('/') != std::string::npos) return false;
    std::string installed = TPSimulationManager::scenariosPath() + "/" + given + ".plist";
    struct stat st;
    if (stat(installed.c_str(), &st) != 0 || !realpath(installed.c_str(), resolved)) return false;
    path = resolved;
    return true;
}

}  // namespace

int runSimulate(const TPToolInvocation& inv, const TPToolOutput& out) {
    if (inv.listScenarios) return listScenarios(out);
    if (inv.stopSimulation) return stopSimulation(out);
    std::string path, why;
    if (!resolveScenario(inv.path, path, &why)) return TPToolOutput::fail("simulate: " + inv.path + ": " + why);
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, &why)) return TPToolOutput::fail("simulate: " + inv.path + ": " + why);
    // The bytes decide the kind, not the file's extension; whatever is not recognised as GPX is
    // handled as a scenario.
    bool gpx = TPToolDetectFileKind(bytes.data(), bytes.size()) == TPToolFileKind::GPX;
    std::vector<TPToolTrackPoint> points;
    if (gpx && !TPToolReadGPX(bytes.data(), bytes.size(), points, &why))
        return TPToolOutput::fail("simulate: " + inv.path + ": " + why, kTPToolExitRefused);
    if (!serviceSocketPresent(kSimulationService, &why))
        return TPToolOutput::fail("simulate: " + unreachable(kSimulationService, why), kTPToolExitNoDaemon);

    // Loaded first and confirmed before the start, so that a refused file
    // neither stops a running simulation nor starts one with nothing to play.
    TPSimulationManagerRef manager = TPSimulationManager::init();
    // Taken before the first manager call, because libraryRefusal searches from here both after
    // loading and after starting.
    size_t logMark = logCollector().size();
    if (gpx) {
        // The points are appended one at a time below, so the list must start out cleared.
        manager->clearSimulatedLocations();
        for (const auto& p : points) {
            // A point without a time is stamped with the moment the loop reaches it.
            TPDateRef when = p.time ? TPDate::create(*p.time) : TPDate::now();
            // Without an elevation the altitude is 0.0 and the argument after the first 5.0
            // becomes -1.0, which keeps a missing height distinct from a real height of zero.
            TPLocationRef location = TPLocation::initWithCoordinate({p.latitude, p.longitude}, p.elevation.value_or(0.0),
                                                                    5.0, p.elevation ? 5.0 : -1.0, when);
            if (location) manager->appendSimulatedLocation(location);
        }
    } else {
        // The manager gets the file's URL, not the bytes read above; for a scenario those serve
        // only to detect the kind and to explain a refusal.
        manager->loadScenarioFromURL(TPSimulationManager::fileURLWithPath(path));
    }
    // Checked before the flush, since a flush answers only for messages that were sent and knows
    // nothing of what the library turned down itself.
    if (std::string refused = libraryRefusal(logMark); !refused.empty())
        return TPToolOutput::fail("simulate: " + inv.path + ": " + refused, kTPToolExitRefused);
    const std::string what = (gpx ? "the track " : "scenario ") + path;
    // scenarioFault parses the file again, but only for a scenario and only once the daemon has
    // refused it.
    if (int code = flushSimulation())
        return simulationFailure("simulate", code, what + ": " + (gpx ? "its points" : scenarioFault(bytes)));
    manager->startLocationSimulation();
    // The flush above already accounted for the load, so a code here belongs to the start.
    if (int code = flushSimulation()) return simulationFailure("simulate", code, "to start " + what);
    // The same mark still works: the earlier check found nothing after it, so a match now was
    // logged since then.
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

}  // namespace tp_tool
