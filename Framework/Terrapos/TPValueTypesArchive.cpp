/*
 * Connects class names in archives to the functions that decode them, and unarchives a single
 * object of an expected class. Both unarchive functions register the classes first, decode the
 * root object, then compare its class name with the one asked for. They return null on failure and
 * fill errorOut if the caller gave one.
 */
#include "Framework/Terrapos/TPValueTypesArchive.h"

#include <mutex>

#include "Framework/Terrapos/TPBeacon.h"
#include "Framework/Terrapos/TPHeading.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPRegion.h"

namespace {
// The captureless lambda adapts T's own initWithCoder to the common TPObjectRef result that the
// unarchiver's table takes.
template <class T>
void registerKeyed(const char* name) {
    TPKeyedUnarchiver::registerClass(name, [](TPKeyedUnarchiver& coder) -> TPObjectRef { return T::initWithCoder(coder); });
}
template <class T>
void registerSequential(const char* name) {
    TPSequentialUnarchiver::registerClass(
        name, [](TPSequentialUnarchiver& coder) -> TPObjectRef { return T::initWithSequentialCoder(coder); });
}
template <class T>
void registerBoth(const char* name) {
    registerKeyed<T>(name);
    registerSequential<T>(name);
}
}  // namespace

// The names given here are what archives are looked up by, so changing one stops existing archives
// of that class from decoding.
void TPRegisterValueTypeArchiveClasses() {
    registerBoth<TPLocation>("TPLocation");
    registerBoth<TPHeading>("TPHeading");
    registerBoth<TPRegion>("TPRegion");
    registerBoth<TPCircularRegion>("TPCircularRegion");
    registerBoth<TPBeaconRegion>("TPBeaconRegion");
    registerBoth<TPBeacon>("TPBeacon");
    // Peers speak keyed archives only.
    registerKeyed<_TPRangingPeer>("_TPRangingPeer");
    registerKeyed<_TPRangingPeerDistance>("_TPRangingPeerDistance");
}

// call_once makes concurrent first callers wait until registration has finished, so none decodes
// with a half-filled table.
void TPEnsureValueTypeArchiveClassesRegistered() {
    static std::once_flag once;
    std::call_once(once, TPRegisterValueTypeArchiveClasses);
}

TPObjectRef TPValueTypeUnarchive(const std::string& className, const uint8_t* bytes, size_t length,
                                 std::string* errorOut) {
    TPEnsureValueTypeArchiveClassesRegistered();
    TPObjectRef object = TPKeyedUnarchiver::unarchivedObjectOfClasses({className}, bytes, length, errorOut);
    // The match is exact: an object that reports another class name is refused, even if its class
    // derives from the requested one.
    if (object && object->className() != className) {
        if (errorOut) *errorOut = "archive root is a " + object->className() + ", not a " + className;
        return nullptr;
    }
    return object;
}

TPObjectRef TPValueTypeUnarchiveSequential(const std::string& className, const uint8_t* bytes, size_t length,
                                           std::string* errorOut) {
    TPEnsureValueTypeArchiveClassesRegistered();
    TPSequentialUnarchiver coder(bytes, length);
    TPObjectRef object = coder.decodeObject();
    std::string error;
    // The decoder's own failure is checked first, so its more precise message wins over the plain
    // "holds no object".
    if (coder.failed()) {
        error = coder.error();
    } else if (!object) {
        error = "sequential archive holds no object";
    } else if (object->className() != className) {
        error = "sequential archive holds a " + object->className() + ", not a " + className;
    }
    // An empty error marks success here, so each failing branch above has to set a text.
    if (!error.empty()) {
        if (errorOut) *errorOut = std::move(error);
        return nullptr;
    }
    return object;
}
