// The process-wide cache of the bundle information values the location
// dictionaries are classified by (bundles themselves: System/Bundle).
//
// Thread rule: the cache may be used from any thread; it serialises on its
// BasicMutex "TPBundleKeyValueCache".
#pragma once

#include <map>
#include <string>

#include "Shared/Foundation/TPMutex.h"
#include "System/Bundle/TPBundle.h"
#include "System/Value/TPValue.h"

// Information keys the location dictionaries are classified by.
#define kTPBundleInfoSystemServiceKey "TPSystemService"
#define kTPBundleInfoIsDeviceLocatorKey "TPIsDeviceLocator"
#define kTPBundleInfoIsHabitEngineKey "TPIsHabitEngine"
#define kTPBundleInfoEmergencyServiceKey "TPEmergencyService"
#define kTPBundleInfoRequiredCapabilitiesKey "TPRequiredCapabilities"

// Values read from bundles' information dictionaries, cached by key and
// bundle path for the life of the process. A bundle changed on disk after its
// first lookup keeps its first answer.
class TPBundleKeyValueCache : private NonCopyable {
public:
    // The process-wide cache, created once on first use.
    static TPBundleKeyValueCache& shared();

    TPBundleKeyValueCache();

    // The boolean `key` of the bundle at `path`. A missing value, one that is
    // not a boolean, an unreadable bundle and an empty path read as false; the
    // answer for a non-empty path is cached. Any thread.
    bool boolForKey(const std::string& key, const std::string& path);
    // The array `key` of the bundle at `path`, or null (not cached when null).
    TPArrayRef arrayForKey(const std::string& key, const std::string& path);

    // Forgets every cached value (tests that rewrite bundles).
    void clearForTesting();

private:
    BasicMutex mutex_;
    // Per information key: bundle path -> value.
    std::map<std::string, std::map<std::string, bool>> booleans_ TP_GUARDED_BY(mutex_);
    std::map<std::string, std::map<std::string, TPArrayRef>> arrays_ TP_GUARDED_BY(mutex_);
};
