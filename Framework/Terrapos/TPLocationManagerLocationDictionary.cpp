// The location-dictionary family: pure functions of one entry of the
// daemon's dictionary of applications using location, for settings and
// status displays. The only shared state is the bundle information cache.
// "Now" is the library's absolute clock, so tests drive the grace periods.
#include <cmath>
#include <optional>
#include <string_view>

#include "Framework/Terrapos/TPLocationManager.h"
#include "System/Time/TPClock.h"

namespace {
// An identifier that starts with this prefix or the next one does not count as an application's
// own; entityType then goes by the entry's path instead.
constexpr std::string_view kBundlePrefix = "com.orvane.terraposd.bundle-";
constexpr std::string_view kExecutablePrefix = "com.orvane.terraposd.executable-";

// Entity types of an entry.
enum EntityType : int {
    kEntityNone = 0,
    kEntityApplication = 1,
    kEntityBundle = 2,
    kEntitySystemService = 3,
    kEntityDeviceLocator = 4,
    kEntityHabitEngine = 5,
    kEntityEmergency = 7,
};

// The five services with their start and stop keys and their mask bits.
struct Service {
    const char* started;
    const char* stopped;
    int mask;
};
constexpr Service kLocation{"LocationTimeStarted", "LocationTimeStopped", 4};
constexpr Service kFence{"FenceTimeStarted", "FenceTimeStopped", 1};
constexpr Service kSignificant{"SignificantTimeStarted", "SignificantTimeStopped", 2};
constexpr Service kRange{"RangeTimeStarted", "RangeTimeStopped", 8};
constexpr Service kBeaconRegion{"BeaconRegionTimeStarted", "BeaconRegionTimeStopped", 16};
constexpr Service kServices[] = {kLocation, kFence, kSignificant, kRange, kBeaconRegion};

// Accepts a number or a date and reads both as absolute seconds, so the two forms compare
// directly. Any other value gives nullopt, which callers treat as "never happened".
std::optional<double> timeOf(const TPDictionary& entry, const char* key) {
    TPObjectRef value = entry.get(key);
    if (auto number = TPCast<TPNumber>(value)) return number->doubleValue();
    if (auto date = TPCast<TPDate>(value)) return date->absoluteTime();
    return std::nullopt;
}

bool flag(const TPDictionary& entry, const char* key) {
    auto value = entry.getAs<TPBoolean>(key);
    return value && value->value();
}

// compare clamps the length to the text, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool hasPrefix(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// An ordinary identifier settles the type alone: application when either key below is present,
// none otherwise, and the path is not looked at. Only presence counts, so an entry with Authorized
// set to false is still an application. Without an identifier, or with a prefixed one, the bundle
// at the path decides.
int entityType(const TPDictionary& entry) {
    auto identifier = entry.getAs<TPString>("BundleId");
    auto path = entry.getAs<TPString>("BundlePath");
    if (identifier && !hasPrefix(identifier->str(), kBundlePrefix) && !hasPrefix(identifier->str(), kExecutablePrefix))
        return entry.contains("Registered") || entry.contains("Authorized") ? kEntityApplication : kEntityNone;
    if (!path) return kEntityNone;
    TPBundleKeyValueCache& cache = TPBundleKeyValueCache::shared();
    const std::string& p = path->str();
    // The order matters, because one bundle can carry several keys: a locator that is also marked
    // as a system service must come out as 4, not 3.
    if (cache.boolForKey(kTPBundleInfoIsDeviceLocatorKey, p)) return kEntityDeviceLocator;
    if (cache.boolForKey(kTPBundleInfoIsHabitEngineKey, p)) return kEntityHabitEngine;
    if (cache.boolForKey(kTPBundleInfoEmergencyServiceKey, p)) return kEntityEmergency;
    if (cache.boolForKey(kTPBundleInfoSystemServiceKey, p)) return kEntitySystemService;
    // Reached for a path with none of the keys, which includes a path where no bundle exists.
    return kEntityBundle;
}

TPLocationEntityClass classOfType(int type) {
    // Indexed by entity type: 3 gives 4, 5 gives 16 and 7 gives 32. Types 0, 6 and 8 have no
    // class. Above the table a type maps to the bit of its own number, so 9 gives 512, up to type
    // 62.
    static const TPLocationEntityClass kClasses[] = {0, 1, 2, 4, 8, 16, 0, 32, 0};
    if (type < 0) return 0;
    if (type <= 8) return kClasses[type];
    if (type >= 63) return 0;
    return TPLocationEntityClass{1} << type;
}

bool authorized(const TPDictionary& entry) {
    // An explicit boolean wins even over the system kinds, so a denied system service is denied.
    // Without one, the four system kinds default to authorized, while applications and plain
    // bundles do not.
    if (auto value = entry.getAs<TPBoolean>("Authorized")) return value->value();
    int type = entityType(entry);
    return type == kEntitySystemService || type == kEntityDeviceLocator || type == kEntityHabitEngine ||
           type == kEntityEmergency;
}

// Started and not stopped since.
bool active(const TPDictionary& entry, const Service& service) {
    std::optional<double> started = timeOf(entry, service.started);
    // A stop time without a start time is not use in progress. Equal start and stop times count as
    // stopped, since the comparison is strict.
    if (!started) return false;
    std::optional<double> stopped = timeOf(entry, service.stopped);
    return !stopped || *started > *stopped;
}

// The mask of services in use, counting a service stopped within the grace
// period of the mode (2: a minute, 1: ten seconds) as still in use.
int activeServices(const TPDictionary& entry, int graceMode) {
    // Zero and -1 both switch the grace period off. Neither hides a running service: an
    // unauthorized entry with a start and no later stop still gets its bit.
    double grace = 0;
    if (!authorized(entry) || flag(entry, "AppSwitcherQuitApp"))
        grace = -1;
    else if (graceMode == 2)
        grace = 60;
    else if (graceMode == 1)
        grace = 10;
    // Read once, so that one instant serves for the whole loop.
    double now = TPAbsoluteTimeGetCurrent();
    int mask = 0;
    for (const Service& service : kServices) {
        bool inUse = active(entry, service);
        if (!inUse && grace > 0) {
            std::optional<double> stopped = timeOf(entry, service.stopped);
            // The distance is absolute, so a stop time 30 s ahead of the clock also falls within a
            // minute's grace. A stop exactly 60 s away does not. No start time is needed here.
            inUse = stopped && std::fabs(now - *stopped) < grace;
        }
        if (inUse) mask |= service.mask;
    }
    return mask;
}
}  // namespace

TPLocationEntityClass TPLocationManager::primaryEntityClassForLocationDictionary(const TPDictionaryRef& entry) {
    return entry ? classOfType(entityType(*entry)) : 0;
}

TPLocationEntityClass TPLocationManager::entityClassesForLocationDictionary(const TPDictionaryRef& entry) {
    // For example, a device locator's 8 becomes 8 | 6 = 14, while 1 and 2 pass through unchanged.
    TPLocationEntityClass primary = primaryEntityClassForLocationDictionary(entry);
    // System services of every kind also count as bundles and services.
    if (primary & (4 | 8 | 16 | 32)) primary |= 6;
    return primary;
}

bool TPLocationManager::isEntityAuthorizedForLocationDictionary(const TPDictionaryRef& entry) {
    return entry && authorized(*entry);
}

int TPLocationManager::activeLocationServiceTypesForLocationDictionary(const TPDictionaryRef& entry) {
    if (!entry) return 0;
    // Folds five service bits into two: 2 for location, significant and range, 1 for the fence and
    // beacon-region services. A fence (1) with ranging (8) gives mask 9 and so 2 + 1 = 3.
    int mask = activeServices(*entry, authorized(*entry) ? 2 : 0);
    int result = 0;
    if (mask & (2 | 4 | 8)) result += 2;
    if (mask & (1 | 16)) result += 1;
    return result;
}

bool TPLocationManager::isLocationActiveForLocationDictionary(const TPDictionaryRef& entry) {
    return activeLocationServiceTypesForLocationDictionary(entry) != 0;
}

TPDateRef TPLocationManager::dateLocationLastUsedForLocationDictionary(const TPDictionaryRef& entry) {
    if (!entry) return nullptr;
    // Fence and beacon-region use is left out, so an entry with only those yields null.
    // Authorization plays no part.
    const Service considered[] = {kLocation, kSignificant, kRange};
    std::optional<double> latest;
    for (const Service& service : considered) {
        // One running service is enough to answer "now"; the stop times found so far no longer
        // matter.
        if (active(*entry, service)) return TPDate::create(TPAbsoluteTimeGetCurrent());
        std::optional<double> stopped = timeOf(*entry, service.stopped);
        if (stopped && (!latest || *stopped > *latest)) latest = stopped;
    }
    return latest ? TPDate::create(*latest) : nullptr;
}

bool TPLocationManager::hasUsedBackgroundLocationServices(const TPDictionaryRef& entry) {
    if (!entry) return false;
    // Presence of either key is the whole test: neither the times nor their types are examined, so
    // a stop long ago still counts.
    for (const Service& service : {kFence, kSignificant, kBeaconRegion})
        if (entry->contains(service.started) || entry->contains(service.stopped)) return true;
    return false;
}

void TPLocationManager::setEntityAuthorized(bool authorized, const TPDictionaryRef& entry) {
    if (!entry) return;
    // The identifier takes precedence when an entry has both, and an entry with neither changes
    // nothing. In this body `authorized` is the argument, which hides the helper of that name.
    if (auto identifier = entry->getAs<TPString>("BundleId")) {
        setAuthorizationStatus(authorized, identifier);
    } else if (auto path = entry->getAs<TPString>("BundlePath")) {
        // The path is sent as it is: an executable's entry names a file, for
        // which no bundle object exists.
        setAuthorizationStatusForPath(authorized, path->str());
    }
}
