/*
 * Turns calls on a manager object into messages to the daemon's simulation service and hands the
 * result of each send to one helper, which logs a failure. Delivery settings are stored first and
 * sent second, so a stored value does not show that the daemon received it. A scenario name
 * becomes a path, then a file URL, then a path again, and only that path is sent. Locations, cells
 * and scan results are archived to bytes first, and nothing is sent when archiving fails.
 */
#include "Framework/Terrapos/TPSimulationManager.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include "Framework/Terrapos/TPLocation.h"
#include "MiG/TPMigSimulation.h"
#include "Shared/Foundation/TPDataDirectory.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Log/TPSystemLog.h"
#include "System/Time/TPClock.h"


// These strings are the dictionary keys themselves, so changing a text changes the data that
// callers build. The extern declarations in the included header give the constants external
// linkage; without them a namespace-scope const would be local to this file.
const char* const TPSimulationWifiAccessPointMacAddress = "TPSimulationWifiAccessPointMacAddress";
const char* const TPSimulationWifiAccessPointRssi = "TPSimulationWifiAccessPointRssi";
const char* const TPSimulationWifiAccessPointMode = "TPSimulationWifiAccessPointMode";
const char* const TPSimulationWifiAccessPointChannel = "TPSimulationWifiAccessPointChannel";
const char* const TPSimulationWifiAccessPointAge = "TPSimulationWifiAccessPointAge";

namespace {

// The plain process log: one line, no category.
void plainLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void plainLog(const char* format, ...) {
    // Created on the first call and never deleted, so logging still works while static objects are
    // being destroyed at exit.
    static const TPSystemLog* log = new TPSystemLog("", "");
    char text[2048];
    va_list args;
    va_start(args, format);
    // Text longer than 2047 bytes is cut off here, because vsnprintf keeps the last byte of the
    // buffer for the terminator.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log->write(TPSystemLogType::Default, text);
}

// Shared by selectScenario() and loadScenarioFromURL(), so a refused scenario name logs the same
// line as a URL that is not a file URL.
const char kNotFileURL[] = "Selected location simulation scenario is not a file URL";

// Sends and logs `failure` when the send did not succeed.
void check(int rc, const char* failure) {
    // The send has already run as the caller's argument, so only its result arrives here, with 0
    // meaning success. The text goes through "%s" so that a percent sign in it is never read as a
    // format.
    if (rc != 0) plainLog("%s", failure);
}

// Returns -1 for a character that is not a hex digit, which the caller must test before combining
// two digits.
int fromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file URL ("file:///p", "file://localhost/p", "file:/p"),
// percent-decoded, without query or fragment; false for anything else.
bool filePathOfURL(const std::string& url, std::string& path) {
    if (url.size() < 5) return false;
    // The scheme matches in either case, so "FILE:/p" is accepted. The cast matters because
    // tolower() is undefined for negative char values.
    for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != "file:"[i]) return false;
    std::string rest = url.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        size_t slash = rest.find('/', 2);
        if (slash == std::string::npos) return false;
        std::string host = rest.substr(2, slash - 2);
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!host.empty() && host != "localhost") return false;
        rest = rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return false;
    // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of
    // the file name instead of ending the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out += rest[i];
            continue;
        }
        // Both digits must exist: in "/a%4" the percent sign is at index 2 of 4 characters, so the
        // URL is refused, while "/a%41" has 5 and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= rest.size()) return false;
        int hi = fromHex(rest[i + 1]), lo = fromHex(rest[i + 2]);
        if (hi < 0 || lo < 0) return false;
        char c = static_cast<char>(hi * 16 + lo);
        // An encoded NUL is refused because the path is later used as a C string, which would end
        // at that byte.
        if (c == '\0') return false;
        out += c;
        i += 2;
    }
    // The output is assigned only on success, so a refused URL leaves the caller's string
    // untouched.
    path = std::move(out);
    return true;
}

// The extension of the last path component ("" when none).
std::string pathExtension(const std::string& path) {
    // Only the last component is searched, so a dot in a directory name does not count.
    // "a.b.plist" gives "plist", while ".plist" gives "" because a leading dot marks a hidden
    // file, not an extension.
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return last.substr(dot + 1);
}

// A scenario name may name only a file directly in the scenario directory.
bool isAcceptableScenarioName(const std::string& name) {
    if (name.empty()) return false;
    // Two dots are refused anywhere in the name, so "a..b" fails too. A single dot is allowed.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;
    return true;
}

// True unless `path` exists and resolves (through symlinks) outside `dir`.
bool staysInside(const std::string& dir, const std::string& path) {
    char resolvedDir[PATH_MAX], resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return true;  // does not exist: the existence check reports it
    if (!realpath(dir.c_str(), resolvedDir)) return false;
    std::string d = resolvedDir;
    // The added slash makes the prefix end at a component boundary; without it a sibling such as
    // "SimulationScenarios2" would match. The root directory already ends in a slash.
    if (d != "/") d += '/';
    return std::string(resolved).compare(0, d.size(), d) == 0;
}

// Maps the archiver's bool to 0 or -1, the same convention that the send results follow.
int archive(const TPObjectRef& object, std::vector<uint8_t>& out) {
    return TPKeyedArchiver::archivedData(object, out) ? 0 : -1;
}

}  // namespace

// The constructor is public because make_shared has to call it; the Token argument marks it as
// meant for this factory.
TPSimulationManagerRef TPSimulationManager::init() { return std::make_shared<TPSimulationManager>(Token{}); }

// ---- Delivery settings ----

void TPSimulationManager::setLocationDeliveryBehavior(int behavior) {
    // The value is stored as given, so after a call with 7 the getter returns 7 although 0 was
    // sent.
    locationDeliveryBehavior_ = behavior;
    int sent = behavior;
    if (behavior != 0 && behavior != 1) {
        plainLog("TPSimulation: Unrecognized location delivery behavior!");
        sent = 0;
    }
    check(TPMigSimSendInt32(TPGetSimulationServicePort(), kTPSimSetLocationDeliveryBehavior, sent),
          "TPSimulation: Couldn't set location delivery behavior!");
}

void TPSimulationManager::setLocationDistance(double distance) {
    locationDistance_ = distance;
    check(TPMigSimSendDouble(TPGetSimulationServicePort(), kTPSimSetLocationDistance, distance),
          "TPSimulation: Couldn't set intermediate location distance!");
}

void TPSimulationManager::setLocationInterval(double interval) {
    locationInterval_ = interval;
    check(TPMigSimSendDouble(TPGetSimulationServicePort(), kTPSimSetLocationInterval, interval),
          "TPSimulation: Couldn't set location interval!");
}

void TPSimulationManager::setLocationSpeed(double speed) {
    locationSpeed_ = speed;
    check(TPMigSimSendDouble(TPGetSimulationServicePort(), kTPSimSetLocationSpeed, speed),
          "TPSimulation: Couldn't set location travelling speed!");
}

void TPSimulationManager::setLocationRepeatBehavior(int behavior) {
    // Unlike the delivery behavior, this value is sent without a range check.
    locationRepeatBehavior_ = behavior;
    check(TPMigSimSendInt32(TPGetSimulationServicePort(), kTPSimSetLocationRepeatBehavior, behavior),
          "TPSimulation: Couldn't set location repeat behavior!");
}

// ---- Scenarios ----

std::string TPSimulationManager::scenariosPath() {
    std::string root = TPDataDirectory();
    // A relative or empty setting is ignored and the data directory stays in use. The variable is
    // read on each call, so a later change takes effect at once.
    if (const char* setting = std::getenv("TERRAPOS_SCENARIO_ROOT"); setting && setting[0] == '/') root = setting;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Trailing slashes are already gone, so "/data//" gives "/data/SimulationScenarios". A root of
    // "/" is replaced by an empty string to avoid a double slash.
    return (root == "/" ? "" : root) + "/SimulationScenarios";
}

TPArrayRef TPSimulationManager::availableScenarios() const {
    DIR* dir = opendir(scenariosPath().c_str());
    if (!dir) {
        plainLog("Couldn't get list of location simulation scenarios");
        return nullptr;
    }
    TPArrayRef names = TPArray::create();
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        size_t dot = name.rfind('.');
        // Only the last extension is removed, and a name with just a leading dot stays whole.
        // Entries are not filtered by extension, so "a.plist" and "a.txt" both appear as "a".
        if (dot != std::string::npos && dot != 0) name.resize(dot);
        if (TPStringRef s = TPString::create(name)) names->append(s);
    }
    closedir(dir);
    return names;
}

std::string TPSimulationManager::fileURLWithPath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The bytes are read as unsigned so that values from 0x80 up are valid for isalnum() and give
    // table indexes from 0 to 15. A space, 0x20, becomes "%20", and 0xC3 becomes "%C3". Slashes
    // stay, as they separate components.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            url += static_cast<char>(c);
        else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

void TPSimulationManager::selectScenario(const std::string& name) {
    const std::string dir = scenariosPath();
    const std::string path = dir + "/" + name + ".plist";
    // The name is checked first, and the file system is consulted only when it passes. The second
    // check catches a link inside the directory that leads out of it.
    if (!isAcceptableScenarioName(name) || !staysInside(dir, path)) {
        plainLog("%s", kNotFileURL);
        return;
    }
    // Encoding lets characters such as "%", "?" and "#" in a name survive the parsing that
    // follows: "50%" travels as "50%25" and is decoded back.
    loadScenarioFromURL(fileURLWithPath(path));
}

// The checks run in order of existence, extension and length; the first that fails logs its line
// and nothing is sent.
void TPSimulationManager::loadScenarioFromURL(const std::string& url) {
    std::string path;
    if (!filePathOfURL(url, path)) {
        plainLog("%s", kNotFileURL);
        return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        plainLog("Selected location simulation scenario does not exist");
        return;
    }
    // The comparison is case-sensitive, so "Drive.PLIST" is refused.
    if (pathExtension(path) != "plist") {
        plainLog("Selected location simulation scenario is not a property list");
        return;
    }
    // The added 1 counts the terminating NUL, so a path of 1023 bytes passes and one of 1024 does
    // not.
    if (path.size() + 1 > 1024) {
        plainLog("Path to location simulation scenario is too long");
        return;
    }
    check(TPMigSimSendString(TPGetSimulationServicePort(), kTPSimLoadScenario, path),
          "TPSimulation: Couldn't load location simulation scenario!");
}

// ---- Locations ----

void TPSimulationManager::clearSimulatedLocations() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimClearLocations),
          "TPSimulation: Couldn't clear simulated locations!");
}

void TPSimulationManager::appendSimulatedLocation(const TPObjectRef& object) {
    if (!object) return;
    auto location = TPCast<TPLocation>(object);
    if (!location) {
        plainLog("TPSimulation: Object passed to appendSimulatedLocation is not a TPLocation!");
        return;
    }
    // The defaults are filled into this local record, from which a new TPLocation is built for
    // sending. Only an exact 0 replaces lifespan and accuracy, so negative values there are kept,
    // while a timestamp of 0 or below becomes the current time.
    TPClientLocation r = location->clientLocation();
    if (r.type == 0) r.type = 1;
    if (r.timestamp <= 0) r.timestamp = TPAbsoluteTimeGetCurrent();
    if (r.lifespan == 0.0) r.lifespan = -1.0;
    if (r.horizontalAccuracy == 0.0) r.horizontalAccuracy = 5.0;
    // The message carries an array even for one location, so each call sends a single-element
    // array.
    TPArrayRef array = TPArray::create({TPLocation::initWithClientLocation(r)});
    std::vector<uint8_t> data;
    if (archive(array, data) != 0) {
        plainLog("Unable to archive object: %s", array->description().c_str());
        plainLog("TPSimulation: Couldn't serialize simulated locations to append!\n");
        return;
    }
    check(TPMigSimSendData(TPGetSimulationServicePort(), kTPSimAppendLocations, data),
          "TPSimulation: Couldn't append simulated locations!");
}

// No running flag is kept here, so a repeated start sends the message again.
void TPSimulationManager::startLocationSimulation() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimStartLocationSimulation),
          "TPSimulation: Couldn't start location simulation!");
}

void TPSimulationManager::stopLocationSimulation() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimStopLocationSimulation),
          "TPSimulation: Couldn't stop location simulation!");
}

// ---- Cells ----

void TPSimulationManager::clearSimulatedCells() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimClearCells),
          "TPSimulation: Couldn't clear simulated cells!");
}

void TPSimulationManager::setSimulatedCell(const TPObjectRef& cell) {
    if (!cell) return;
    // Dictionary keys are strings here: the current absolute time, as the
    // shortest text that reads back as the same double.
    char key[64];
    // Seventeen significant digits are enough to restore any double exactly, and the longest such
    // text, about 24 characters, fits the buffer.
    snprintf(key, sizeof key, "%.17g", TPAbsoluteTimeGetCurrent());
    TPDictionaryRef entry = TPDictionary::create();
    entry->set(key, cell);
    std::vector<uint8_t> data;
    if (archive(entry, data) != 0) {
        plainLog("TPSimulation: Couldn't serialize simulated cells to append!\n");
        return;
    }
    check(TPMigSimSendData(TPGetSimulationServicePort(), kTPSimAppendCells, data),
          "TPSimulation: Couldn't append simulated cells!");
}

void TPSimulationManager::startCellSimulation() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimStartCellSimulation),
          "TPSimulation: Couldn't start cell simulation!");
}

void TPSimulationManager::stopCellSimulation() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimStopCellSimulation),
          "TPSimulation: Couldn't stop cell simulation!");
}

void TPSimulationManager::setSimulatedCellRegistrationStatus(int status) {
    // Only the low 8 bits are sent: 256 arrives as 0 and -1 as 255.
    check(TPMigSimSendInt32(TPGetSimulationServicePort(), kTPSimSetCellRegistrationStatus, status & 0xff),
          "TPSimulation: Couldn't set cell registration status!");
}

// ---- Wi-Fi ----

void TPSimulationManager::setWifiScanResults(const TPObjectRef& results) {
    if (!results) return;
    std::vector<uint8_t> data;
    if (archive(results, data) != 0) {
        plainLog("TPSimulation: Couldn't serialize simulated Wifi scan results to append!\n");
        return;
    }
    check(TPMigSimSendData(TPGetSimulationServicePort(), kTPSimAppendWifiScanResults, data),
          "TPSimulation: Couldn't append simulated Wifi scan results!");
}

void TPSimulationManager::startWifiSimulation() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimStartWifiSimulation),
          "TPSimulation: Couldn't start Wifi simulation!");
}

void TPSimulationManager::stopWifiSimulation() {
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimStopWifiSimulation),
          "TPSimulation: Couldn't stop Wifi simulation!");
}

void TPSimulationManager::setSimulatedWifiPower(int power) {
    // Cut to the low 8 bits like the cell registration status, so a power of 256 would be sent as
    // 0.
    check(TPMigSimSendInt32(TPGetSimulationServicePort(), kTPSimSetWifiPower, power & 0xff),
          "TPSimulation: Couldn't set Wifi power!");
}

void TPSimulationManager::flush() {
    // A failure is only logged, so the caller cannot tell from the return that the wait did not
    // succeed.
    check(TPMigSimSendNone(TPGetSimulationServicePort(), kTPSimFlush), "TPSimulation: Couldn't flush!");
}
