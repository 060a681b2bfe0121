// Bundles and their information dictionaries, and the process-wide cache of
// the bundle information values the location dictionaries are classified by.
//
// A bundle is a directory; its information dictionary is the property list
// "Info.plist" inside it (XML or binary). The main bundle is the directory of
// the running executable.
//
// Thread rule: a TPBundle is immutable after creation except for the lazily
// read information dictionary, which is read once under its own lock; any
// thread. The cache may be used from any thread; it serialises on its
// BasicMutex "TPBundleKeyValueCache".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Shared/Foundation/TPMutex.h"
#include "System/Value/TPValue.h"

class TPBundle;
using TPBundleRef = std::shared_ptr<TPBundle>;

class TPBundle final : public TPObject {
public:
    // The bundle at `path`: null when `path` is empty or not a directory.
    static TPBundleRef bundleWithPath(const std::string& path);
    // The directory of the running executable; null when it cannot be found.
    static TPBundleRef mainBundle();

    const std::string& bundlePath() const { return path_; }
    // The contents of Info.plist; null when it is missing, unreadable or not a
    // dictionary. Read on first use and kept.
    TPDictionaryRef infoDictionary() const;
    // One value of the information dictionary, or null.
    TPObjectRef objectForInfoDictionaryKey(const std::string& key) const;
    // The "TPBundleIdentifier" entry when it is a string, else null.
    TPStringRef bundleIdentifier() const;

    std::string className() const override { return "TPBundle"; }
    std::string description() const override;

    struct Token {};
    TPBundle(Token, std::string path) : path_(std::move(path)) {}

private:
    const std::string path_;
    mutable std::once_flag infoOnce_;
    mutable TPDictionaryRef info_;  // written once under infoOnce_
};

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
