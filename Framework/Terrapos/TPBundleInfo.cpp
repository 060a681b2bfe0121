#include "Framework/Terrapos/TPBundleInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <vector>

#include "System/File/TPExecutablePath.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {
bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The cache lock held for a scope; BasicMutex is locked in pairs.
class TP_SCOPED_CAPABILITY CacheLock {
public:
    explicit CacheLock(BasicMutex& mutex) TP_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~CacheLock() TP_RELEASE() { mutex_.unlock(); }

private:
    BasicMutex& mutex_;
};
}  // namespace

// ---- TPBundle ----

TPBundleRef TPBundle::bundleWithPath(const std::string& path) {
    if (!isDirectory(path)) return nullptr;
    return std::make_shared<TPBundle>(Token{}, path);
}

TPBundleRef TPBundle::mainBundle() {
    const std::string exe = TPExecutablePath();
    if (exe.empty()) return nullptr;
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return nullptr;
    return bundleWithPath(slash == 0 ? "/" : exe.substr(0, slash));
}

TPDictionaryRef TPBundle::infoDictionary() const {
    std::call_once(infoOnce_, [this] {
        std::ifstream file(path_ + "/Info.plist", std::ios::binary);
        if (!file) return;
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.empty()) return;
        info_ = TPCast<TPDictionary>(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr));
    });
    return info_;
}

TPObjectRef TPBundle::objectForInfoDictionaryKey(const std::string& key) const {
    TPDictionaryRef info = infoDictionary();
    return info ? info->get(key) : nullptr;
}

TPStringRef TPBundle::bundleIdentifier() const { return TPCast<TPString>(objectForInfoDictionaryKey("TPBundleIdentifier")); }

std::string TPBundle::description() const { return "TPBundle <" + path_ + ">"; }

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
    if (value) values.emplace(path, value);
    return value;
}

void TPBundleKeyValueCache::clearForTesting() {
    CacheLock lock(mutex_);
    booleans_.clear();
    arrays_.clear();
}
