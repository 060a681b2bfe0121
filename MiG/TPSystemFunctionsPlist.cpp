// The C forms of the system functions that pass strings and value objects:
// strings become TPString values (NULL: none), value objects travel as
// property-list bytes. Each converts and calls its object form, so the two
// forms always behave alike.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <terrapos/terrapos.h>

#include "MiG/TPSystemFunctions.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {

TPStringRef string(const char* utf8) { return TPString::create(utf8); }

// Hands `value` to the caller as an XML property list in malloc'ed memory.
// False (outputs untouched) for a null value or one that is no property list.
bool copyOut(const TPObjectRef& value, void** plist, size_t* length) {
    if (!value || !plist || !length) return false;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!TPPropertyListCreateData(value, TPPropertyListFormat::XML, bytes, &error)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot write the answer as a property list: %s\n", error.c_str());
        return false;
    }
    // malloc(0) may return null, which would read as out of memory, so at least one byte is asked
    // for. The memory has to come from malloc because the C caller releases it with free.
    void* memory = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!memory) return false;
    if (!bytes.empty()) std::memcpy(memory, bytes.data(), bytes.size());
    *plist = memory;
    *length = bytes.size();
    return true;
}

}  // namespace

bool TPCopyAppsUsingLocation(void** plist, size_t* length) {
    // copyOut tests the same pointers, but by then its first argument has been evaluated and the
    // daemon already asked. Testing here keeps a useless call from being made.
    if (!plist || !length) return false;
    // The call without arguments picks the object form, so this is no recursion.
    return copyOut(TPCopyAppsUsingLocation(), plist, length);
}

bool TPCopyTechnologiesInUse(void** plist, size_t* length) {
    if (!plist || !length) return false;
    return copyOut(TPCopyTechnologiesInUse(), plist, length);
}

bool TPCopyMonitoredRegions(const char* bundleIdentifier, const char* bundlePath, void** plist, size_t* length) {
    if (!plist || !length) return false;
    return copyOut(TPCopyMonitoredRegions(string(bundleIdentifier), string(bundlePath)), plist, length);
}

bool TPGetLocationDefault(const char* key, void** plist, size_t* length) {
    if (!plist || !length) return false;
    return copyOut(TPGetLocationDefault(string(key)), plist, length);
}

bool TPSetLocationDefault(const char* key, const void* plist, size_t length) {
    // Stays null when no bytes are given, which the object form sends as a key with empty data.
    TPObjectRef value;
    if (plist && length > 0) {
        std::string error;
        // With a null format pointer the parser is not asked which format it found: XML and binary
        // are both taken, and the object form writes the value again as binary.
        value = TPPropertyListCreateWithData(static_cast<const uint8_t*>(plist), length, nullptr, &error);
        // Stopping here matters, since passing the null value on would send the key with no data
        // as if the caller had given no value.
        if (!value) {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "TPSetLocationDefault: the value is not a property list: %s\n", error.c_str());
            return false;
        }
    }
    // The TPStringRef argument selects the object form, which also deals with a null key.
    return TPSetLocationDefault(string(key), value);
}

bool TPGetControlPlaneStatusReport(void** plist, size_t* length) {
    // No early pointer test is needed: the report is a constant null, so there is no daemon call
    // to spare and copyOut returns false.
    return copyOut(TPGetControlPlaneStatusReport(), plist, length);
}

// The bytes are dropped unparsed; a null object is enough because the object form ignores its
// argument.
void TPProvideNetworkDstUpdate(const void*, size_t) { TPProvideNetworkDstUpdate(TPObjectRef()); }

bool TPInternalGetAuthorizationStatus(const char* bundleIdentifier, const char* bundlePath,
                                      TPClientAuthorizationStatus* status) {
    // The status pointer goes through unchanged, so the null test and the rule on when it is
    // written are those of the object form.
    return TPInternalGetAuthorizationStatus(string(bundleIdentifier), string(bundlePath), status);
}

bool TPInternalGetAuthorizationStatusForService(const char* bundleIdentifier, const char* bundlePath,
                                                uint64_t serviceMask, TPClientAuthorizationStatus* status) {
    return TPInternalGetAuthorizationStatusForService(string(bundleIdentifier), string(bundlePath), serviceMask,
                                                      status);
}

bool TPGetLocation(const char* bundleIdentifier, const char* bundlePath, bool dynamicAccuracyReduction,
                   TPClientLocation* location) {
    return TPGetLocation(string(bundleIdentifier), string(bundlePath), dynamicAccuracyReduction, location);
}

bool TPSetLocationAuthorizationForApplication(const char* bundleIdentifier, int flag) {
    return TPSetLocationAuthorizationForApplication(string(bundleIdentifier), flag);
}

bool TPSetLocationAuthorization(const char* bundleIdentifier, const char* bundlePath, int flag) {
    return TPSetLocationAuthorization(string(bundleIdentifier), string(bundlePath), flag);
}

bool TPDumpLogs(const char* message) { return TPDumpLogs(string(message)); }
