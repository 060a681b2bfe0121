/*
 * Turns a directory path into a bundle object and serves values from the property list inside it.
 * Creation checks only that the directory exists; the first lookup reads and parses the file, and
 * later ones share the cached dictionary.
 */
#include "System/Bundle/TPBundle.h"

#include <sys/stat.h>

#include <vector>

#include "System/File/TPExecutablePath.h"
#include "System/File/TPReadFile.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {
bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

TPBundleRef TPBundle::bundleWithPath(const std::string& path) {
    if (!isDirectory(path)) return nullptr;
    return std::make_shared<TPBundle>(Token{}, path);
}

TPBundleRef TPBundle::mainBundle() {
    const std::string exe = TPExecutablePath();
    if (exe.empty()) return nullptr;
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return nullptr;
    // For "/tool" the slash is at index 0 and substr would give an empty path, so the root is
    // named outright; "/opt/app/tool" gives "/opt/app".
    return bundleWithPath(slash == 0 ? "/" : exe.substr(0, slash));
}

TPDictionaryRef TPBundle::infoDictionary() const {
    // An early return also uses up the once flag: after a failed read info_ stays null for the
    // life of this object, even if the file appears later.
    std::call_once(infoOnce_, [this] {
        const TPPropertyListLimits limits;
        std::vector<uint8_t> bytes;
        const std::string file = path_ + "/Info.plist";
        if (TPReadRegularFile(file.c_str(), limits.maxInputBytes, bytes) != TPReadFileError::None || bytes.empty())
            return;
        info_ = TPCast<TPDictionary>(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr, limits));
    });
    return info_;
}

TPObjectRef TPBundle::objectForInfoDictionaryKey(const std::string& key) const {
    TPDictionaryRef info = infoDictionary();
    return info ? info->get(key) : nullptr;
}

TPStringRef TPBundle::bundleIdentifier() const { return TPCast<TPString>(objectForInfoDictionaryKey("TPBundleIdentifier")); }

std::string TPBundle::description() const { return "TPBundle <" + path_ + ">"; }
