// Archive dictionary value <-> bytes (binary property list).
#include "System/Archive/TPKeyedArchive.h"
#include "System/PropertyList/TPPropertyList.h"

// Turns an object graph into binary property list bytes and back, as a thin layer over the archive
// dictionary form. Writing runs archivedPlist and then the property list writer. The three reading
// entry points meet in decodeBytes, which parses the bytes and hands the resulting value to
// unarchivedObjectFromPlist. A failed step ends the call with false or null, and its text reaches
// the caller only when errorOut is set.
bool TPKeyedArchiver::archivedData(const TPObjectRef& root, std::vector<uint8_t>& out, std::string* errorOut) {
    TPDictionaryRef archive = archivedPlist(root, errorOut);
    if (!archive) return false;
    std::string error;
    // The writer fills a local buffer, so out keeps its earlier content unless the whole
    // conversion succeeds.
    std::vector<uint8_t> bytes;
    if (!TPPropertyListCreateData(archive, TPPropertyListFormat::Binary, bytes, &error)) {
        if (errorOut) *errorOut = "archive cannot be serialized: " + error;
        return false;
    }
    out = std::move(bytes);
    return true;
}

namespace {
// `shared`, when set, holds `bytes`: the list's large data values may share them.
TPObjectRef decodeBytes(const std::vector<std::string>* allowed, const uint8_t* bytes, size_t length,
                        std::string* errorOut, const TPValueTreeLimits& limits, const TPDataRef& shared = nullptr) {
    if (!bytes || length == 0) {
        if (errorOut) *errorOut = "archive is empty";
        return nullptr;
    }
    std::string error;
    TPPropertyListLimits plistLimits;
    // The caller's limits bound the parse as well as the object decode at the end.
    plistLimits.tree = limits;
    TPObjectRef plist = shared ? TPPropertyListCreateWithData(shared, nullptr, &error, plistLimits)
                               : TPPropertyListCreateWithData(bytes, length, nullptr, &error, plistLimits);
    if (!plist) {
        if (errorOut) *errorOut = "archive is not a property list: " + error;
        return nullptr;
    }
    return TPKeyedUnarchiver::unarchivedObjectFromPlist(plist, allowed, errorOut, limits);
}
}  // namespace

TPObjectRef TPKeyedUnarchiver::unarchivedObject(const uint8_t* bytes, size_t length, std::string* errorOut,
                                                const TPValueTreeLimits& limits) {
    return decodeBytes(nullptr, bytes, length, errorOut, limits);
}

TPObjectRef TPKeyedUnarchiver::unarchivedObject(const TPDataRef& data, std::string* errorOut,
                                                const TPValueTreeLimits& limits) {
    // Null data cannot be dereferenced as on the next line, so it takes the empty-input path and
    // reports "archive is empty".
    if (!data) return decodeBytes(nullptr, nullptr, 0, errorOut, limits);
    return decodeBytes(nullptr, data->bytes(), data->length(), errorOut, limits, data);
}

TPObjectRef TPKeyedUnarchiver::unarchivedObjectOfClasses(const std::vector<std::string>& allowedClasses,
                                                         const uint8_t* bytes, size_t length,
                                                         std::string* errorOut, const TPValueTreeLimits& limits) {
    // The list is passed by address and not copied; the other two overloads pass null in its
    // place.
    return decodeBytes(&allowedClasses, bytes, length, errorOut, limits);
}
