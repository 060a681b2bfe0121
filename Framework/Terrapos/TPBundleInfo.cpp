/*
 * Answers lookups of bundle information values from two maps, one for booleans and one for arrays,
 * and asks the bundle only when a map has no entry. One mutex guards both maps and stays held
 * while a bundle is read, so a slow read delays other lookups, but two threads never fetch the
 * same value at once.
 */
#include "Framework/Terrapos/TPBundleInfo.h"

namespace {
// The cache lock held for a scope; BasicMutex is locked in pairs.
class TP_SCOPED_CAPABILITY CacheLock {
public:
    explicit CacheLock(BasicMutex& mutex) TP_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~CacheLock() TP_RELEASE() { mutex_.unlock(); }

private:
    BasicMutex& mutex_;
};
}  // namespace

// ---- TPBundleKeyValueCache ----

TPBundleKeyValueCache& TPBundleKeyValueCache::shared() {
    // Never destroyed: lookups may run from other threads during exit.
    static TPBundleKeyValueCache* cache = new TPBundleKeyValueCache();
    return *cache;
}

TPBundleKeyValueCache::TPBundleKeyValueCache() : mutex_("TPBundleKeyValueCache", true) {}

bool TPBundleKeyValueCache::boolForKey(const std::string& key, const std::string& path) {
    if (path.empty()) return false;
    CacheLock lock(mutex_);
    auto& values = booleans_[key];
    auto found = values.find(path);
    if (found != values.end()) return found->second;
    bool value = false;
    if (TPBundleRef bundle = TPBundle::bundleWithPath(path))
        if (auto flag = TPCast<TPBoolean>(bundle->objectForInfoDictionaryKey(key))) value = flag->value();
    // False is stored too, whatever led to it, so later calls do not look for the bundle again.
    values.emplace(path, value);
    return value;
}

TPArrayRef TPBundleKeyValueCache::arrayForKey(const std::string& key, const std::string& path) {
    if (path.empty()) return nullptr;
    CacheLock lock(mutex_);
    auto& values = arrays_[key];
    auto found = values.find(path);
    if (found != values.end()) return found->second;
    TPArrayRef value;
    if (TPBundleRef bundle = TPBundle::bundleWithPath(path))
        value = TPCast<TPArray>(bundle->objectForInfoDictionaryKey(key));
    // A null is not stored, so an array that turns up later can still be found.
    if (value) values.emplace(path, value);
    return value;
}

void TPBundleKeyValueCache::clearForTesting() {
    CacheLock lock(mutex_);
    booleans_.clear();
    arrays_.clear();
}
