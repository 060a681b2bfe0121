/*
 * Carries system-wide questions and settings to the daemon and turns its answers into flags,
 * records or value objects. Bundle strings and keys go through TPSystemFunctionCString before an
 * RPC is made, so one that cannot be sent costs no call. Property-list replies pass through
 * parseReply and outgoing values through binaryPlist; numeric and record answers are used only
 * after the RPC has returned 0, its sign of success. No state is kept here between calls, so the
 * functions need no particular order among themselves.
 */
#include "MiG/TPSystemFunctions.h"

#include <cstring>

#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "MiG/TPMigMessages.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/PropertyList/TPPropertyList.h"

// A namespace-scope const has internal linkage in C++ unless it was declared extern before, so
// these names are visible to other files only because an included header declares them first.
const char* const TPDaemonStartedNotification = "com.orvane.terraposd.started";
const char* const TPDaemonShutdownNotification = "com.orvane.terraposd.shutdown";
const char* const TPAuthStatusChangedNotification = "com.orvane.terraposd.authstatus";
const char* const TPAuthorizationStatusChangedNotification = "com.orvane.terraposd.authorization";
const char* const TPAppStatusChangedNotification = "com.orvane.terraposd.appstatus";
const char* const TPAppResetChangedNotification = "com.orvane.terraposd.appreset";
const char* const TPTechStatusChangedNotification = "com.orvane.terraposd.techstatus";
const char* const TPShouldDisplayStatusBarIconChangedNotification = "com.orvane.terraposd.statusbar";

// The limit counts the terminator: 1023 bytes pass and 1024 are refused. Callers must tell nullopt
// (cannot be sent) from an engaged empty string (nothing given, still sendable).
std::optional<std::string> TPSystemFunctionCString(const TPStringRef& string) {
    if (!string) return std::string();
    const std::string& s = string->str();
    // A NUL inside would silently name another bundle on the daemon's side.
    if (s.size() >= kTPMigMaxStringSize || s.find('\0') != std::string::npos) return std::nullopt;
    return s;
}

namespace {

// The bundle identifier and path of a call, converted; false (after the
// matching log line) when one of them cannot be sent.
struct BundleStrings {
    std::string identifier;
    std::string path;
};
// The identifier is checked first, so a call with two unsendable strings logs only the identifier
// line. `out` is filled after both conversions have succeeded and is never left half written.
bool convertBundle(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath, BundleStrings& out) {
    auto identifier = TPSystemFunctionCString(bundleIdentifier);
    if (!identifier) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Couldn't send bundle identifier!\n");
        return false;
    }
    auto path = TPSystemFunctionCString(bundlePath);
    if (!path) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Couldn't send bundle path!\n");
        return false;
    }
    out.identifier = std::move(*identifier);
    out.path = std::move(*path);
    return true;
}

// Parses out-of-line property-list data from the daemon; `xmlOnly` refuses
// the other format. The received bytes are released on every path.
TPObjectRef parseReply(std::vector<uint8_t>& data, bool xmlOnly) {
    // A moved-from vector has an unspecified content, so the caller's buffer is also reset
    // explicitly. The bytes then belong to this function and are freed on return, whether or not
    // they parse.
    std::vector<uint8_t> bytes = std::move(data);
    data = {};
    // An empty reply means "no value" and is not logged, so a default that is not set and a reply
    // without data look alike to the caller.
    if (bytes.empty()) return nullptr;
    // The parser overwrites this with the format it found; the initial value carries no meaning
    // and is read only when a value came back.
    TPPropertyListFormat format = TPPropertyListFormat::XML;
    TPObjectRef value = TPPropertyListCreateWithData(bytes.data(), bytes.size(), &format, nullptr);
    if (value && xmlOnly && format != TPPropertyListFormat::XML) return nullptr;
    return value;
}

// An empty result stands both for "no value" and for "cannot be written as a property list".
// Clearing on failure keeps a partly written buffer from being sent.
std::vector<uint8_t> binaryPlist(const TPObjectRef& value) {
    std::vector<uint8_t> out;
    if (!value || !TPPropertyListCreateData(value, TPPropertyListFormat::Binary, out, nullptr)) out.clear();
    return out;
}

}  // namespace

// --- Queries returning objects ---

TPDictionaryRef TPCopyAppsUsingLocation() {
    std::vector<uint8_t> data;
    if (RpcGetAppsUsingLocation(TPGetSynchronousServicePort(), &data) != 0) return nullptr;
    TPObjectRef value = parseReply(data, true);
    if (!value) return nullptr;
    // The uncast value stays in its own variable because the error line below needs its type ID
    // after the cast has given null.
    auto dictionary = TPCast<TPDictionary>(value);
    if (!dictionary)
        TP_LOG_ERROR(kTPLogCategoryGeneric, "List of apps using location is not a dictionary -- type ID %lu\n",
                     value->typeID());
    return dictionary;
}

TPArrayRef TPCopyTechnologiesInUse() {
    std::vector<uint8_t> data;
    if (RpcGetTechnologiesInUse(TPGetSynchronousServicePort(), &data) != 0) return nullptr;
    TPObjectRef value = parseReply(data, true);
    if (!value) return nullptr;
    auto array = TPCast<TPArray>(value);
    if (!array)
        TP_LOG_ERROR(kTPLogCategoryGeneric, "List of technologies in use is not an array -- type ID %lu\n",
                     value->typeID());
    return array;
}

// Null has several causes: an unsendable bundle string, a failed call, a reply that is empty,
// unparsable or not XML, or a value of another type. Only the first and the last write a log line
// here.
TPDictionaryRef TPCopyMonitoredRegions(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath) {
    BundleStrings bundle;
    if (!convertBundle(bundleIdentifier, bundlePath, bundle)) return nullptr;
    std::vector<uint8_t> data;
    if (RpcCopyMonitoredRegions(TPGetSynchronousServicePort(), bundle.identifier.c_str(), bundle.path.c_str(),
                                &data) != 0)
        return nullptr;
    TPObjectRef value = parseReply(data, true);
    if (!value) return nullptr;
    auto dictionary = TPCast<TPDictionary>(value);
    if (!dictionary) TP_LOG_ERROR(kTPLogCategoryGeneric, "Returned type is not a dictionary\n");
    return dictionary;
}

TPObjectRef TPGetLocationDefault(const TPStringRef& key) {
    // This test must come before the conversion, which turns a null string into "" and would let
    // the daemon be asked for a default with an empty key.
    if (!key) return nullptr;
    auto cKey = TPSystemFunctionCString(key);
    if (!cKey) return nullptr;
    std::vector<uint8_t> data;
    if (RpcGetLocationDefault(TPGetSynchronousServicePort(), cKey->c_str(), &data) != 0) return nullptr;
    // Both formats are accepted and no cast is made, since a default may hold a value of any
    // property-list type; the caller has to check the type.
    return parseReply(data, false);
}

TPObjectRef TPGetControlPlaneStatusReport() { return nullptr; }

// --- Queries returning flags or records ---

bool TPPingDaemon() { return RpcPingDaemon(TPGetSpiServicePort()) == 0; }

bool TPInternalIsLocationServicesCapable() {
    int32_t capable = 0;
    if (RpcIsLocationServicesCapable(TPGetSynchronousServicePort(), &capable) != 0) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "TPInternalIsLocationServicesCapable failed\n");
        // A failed call answers true, so an unreachable daemon reads as "capable".
        // TPInternalGetPrivateMode goes the other way and answers false.
        return true;
    }
    return capable != 0;
}

bool TPInternalGetLocationServicesEnabled(bool* enabled) {
    if (!enabled) return false;
    // The answer lands in a local first, so a failed call leaves the caller's flag as it was. Any
    // nonzero answer becomes true.
    int32_t answer = 0;
    if (RpcGetLocationServicesEnabled(TPGetSynchronousServicePort(), &answer) != 0) return false;
    *enabled = answer != 0;
    return true;
}

bool TPInternalGetGestureServiceEnabled(bool* enabled) {
    if (!enabled) return false;
    int32_t answer = 0;
    if (RpcGetGestureServiceEnabled(TPGetSynchronousServicePort(), &answer) != 0) return false;
    *enabled = answer != 0;
    return true;
}

// Failure and "off" both come back as false; a caller cannot tell them apart from the result.
bool TPInternalGetPrivateMode() {
    int32_t mode = 0;
    return RpcGetPrivateMode(TPGetSynchronousServicePort(), &mode) == 0 && mode != 0;
}

bool TPInternalGetAuthorizationStatus(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath,
                                      TPClientAuthorizationStatus* status) {
    if (!status) return false;
    BundleStrings bundle;
    if (!convertBundle(bundleIdentifier, bundlePath, bundle)) return false;
    int32_t answer = 0;
    if (RpcGetAuthorizationStatus(TPGetSynchronousServicePort(), bundle.identifier.c_str(), bundle.path.c_str(),
                                  &answer) != 0)
        return false;
    *status = answer;
    return true;
}

bool TPInternalGetAuthorizationStatusForService(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath,
                                                uint64_t serviceMask, TPClientAuthorizationStatus* status) {
    // The null test comes first because the next statement writes through the pointer. That
    // clearing happens before the bundle strings are converted, so even a refused string leaves 0
    // and not the caller's old value.
    if (!status) return false;
    *status = 0;
    BundleStrings bundle;
    if (!convertBundle(bundleIdentifier, bundlePath, bundle)) return false;
    int32_t answer = 0;
    if (RpcGetAuthorizationStatusForService(TPGetSynchronousServicePort(), bundle.identifier.c_str(),
                                            bundle.path.c_str(), serviceMask, &answer) != 0)
        return false;
    *status = answer;
    return true;
}

bool TPGetLocation(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath, bool dynamicAccuracyReduction,
                   TPClientLocation* location) {
    if (!location) return false;
    BundleStrings bundle;
    if (!convertBundle(bundleIdentifier, bundlePath, bundle)) return false;
    TPMigLocationRecord record{};
    // The accuracy flag travels as 0 or 1; the argument after it is a constant 0.
    if (RpcGetLocation(TPGetSynchronousServicePort(), bundle.identifier.c_str(), bundle.path.c_str(),
                       dynamicAccuracyReduction, 0, &record) != 0)
        return false;
    // The copy below reads sizeof(TPClientLocation) bytes from the record, so the build must stop
    // if the structure ever outgrows it. Copying bytes also avoids reading the record through a
    // pointer of another type.
    static_assert(sizeof(TPClientLocation) <= sizeof(TPMigLocationRecord));
    std::memcpy(location, record.data(), sizeof(TPClientLocation));
    return true;
}

// --- Commands and settings ---

bool TPSetLocationAuthorizationForApplication(const TPStringRef& bundleIdentifier, int flag) {
    return TPSetLocationAuthorization(bundleIdentifier, nullptr, flag);
}

bool TPSetLocationAuthorization(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath, int flag) {
    std::string identifier, path;
    // The pointer test is needed besides the conversion: a null identifier converts to "", which
    // would count as fitting and keep the path from being tried.
    if (bundleIdentifier && TPSystemFunctionCString(bundleIdentifier)) {
        identifier = bundleIdentifier->str();
    } else if (bundlePath && TPSystemFunctionCString(bundlePath)) {
        path = bundlePath->str();
    } else {
        return false;
    }
    // The mask drops everything above the low byte: 0x1ff is sent as 0xff and -2 as 0xfe.
    return RpcSetLocationAuthorization(TPGetSpiServicePort(), identifier.c_str(), path.c_str(), flag & 0xff) == 0;
}

bool TPInternalSetLocationServicesEnabled(bool enabled) {
    if (RpcSetLocationServicesEnabled(TPGetSynchronousServicePort(), enabled) == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "TPInternalSetLocationServicesEnabled failed\n");
    return false;
}

bool TPInternalSetGestureServiceEnabled(bool enabled) {
    if (RpcSetGestureServiceEnabled(TPGetSynchronousServicePort(), enabled) == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "TPInternalSetGestureServiceEnabled failed\n");
    return false;
}

// The result is dropped and nothing is logged, so callers get no sign of a failed call.
void TPInternalSetPrivateMode(int mode) { (void)RpcSetPrivateMode(TPGetSpiServicePort(), mode); }

bool TPInternalPerformMigration() {
    int result = RpcPerformMigration(TPGetSynchronousServicePort());
    if (result == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "_TPIntegrityCheck failed with result: %d\n", result);
    return false;
}

bool TPShutdownDaemon() {
    int result = RpcShutdownDaemon(TPGetSpiServicePort());
    if (result == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "_TPShutdownDaemon failed with result: %d\n", result);
    return false;
}

bool TPDisplayStatistics() {
    int result = RpcDisplayStatistics(TPGetSpiServicePort());
    if (result == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "_TPDisplayStatistics failed with result: %d\n", result);
    return false;
}

bool TPDumpLogs(const TPStringRef& message) {
    // The fallback covers a message that is too long or holds a NUL; a null one has already become
    // "". The call is made in each case.
    std::string text = TPSystemFunctionCString(message).value_or(std::string());
    int result = RpcDumpLogs(TPGetSpiServicePort(), text.c_str());
    if (result == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "_TPDumpLogs failed with result: %d\n", result);
    return false;
}

bool TPCopyLastLog() {
    int result = RpcCopyLastLog(TPGetSpiServicePort());
    if (result == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "_TPCopyLastLog failed with result: %d\n", result);
    return false;
}

bool TPSetLocationDefault(const TPStringRef& key, const TPObjectRef& value) {
    if (!key) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Key is NULL!\n");
        return false;
    }
    // A key cut to fit would store the value under another key.
    auto cKey = TPSystemFunctionCString(key);
    // An unsendable key stops the condition before the value is serialised or a call made, and it
    // shares the log line with a failed call. A value that cannot be serialised goes out as empty
    // data, and the result is still true if the daemon accepts it.
    if (cKey && RpcSetLocationDefault(TPGetSynchronousServicePort(), binaryPlist(value), cKey->c_str()) == 0)
        return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Couldn't set location default!\n");
    return false;
}

bool TPSetAutopauseState(bool other, bool vehicularNavigation, bool fitness) {
    // All three keys are set on each call, so a false travels as an explicit value and not as a
    // missing key.
    TPDictionaryRef state = TPDictionary::create();
    state->set("other", TPBoolean::create(other));
    state->set("vehicularNavigation", TPBoolean::create(vehicularNavigation));
    state->set("fitness", TPBoolean::create(fitness));
    if (RpcSetAutopauseState(TPGetSynchronousServicePort(), binaryPlist(state)) == 0) return true;
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Couldn't set autopause state!\n");
    return false;
}

// A hint over the limit is not cut short: 501 segments log a line, and the call is still made with
// no bytes, so the result can be true.
bool TPSetMapMatchingRouteHint(const uint64_t* segments, int count) {
    std::vector<uint8_t> bytes;
    if (count > kTPMapMatchingRouteHintMaxSegments) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Exceeded max number of route hint road segments (%d > %d)", count,
                         kTPMapMatchingRouteHintMaxSegments);
    } else if (segments && count > 0) {
        // The count is known to be positive here; a negative one converted to size_t would become
        // a huge size. The largest hint takes 500 * 8 = 4000 bytes, in the machine's own byte
        // order.
        bytes.resize(static_cast<size_t>(count) * sizeof(uint64_t));
        std::memcpy(bytes.data(), segments, bytes.size());
    }
    if (RpcSetMapMatchingRouteHint(TPGetSynchronousServicePort(), bytes) == 0) return true;
    TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Couldn't set map-matching route hint!");
    return false;
}

// The shifts place `first` from bit 38, `second` from bit 12 and `third` from bit 0. For 1, 2, 3:
// 1 << 26 | 2 is 0x4000002, shifted by 12 it is 0x4000002000, and with 3 it is 0x4000002003.
// Nothing is masked, so parts stay separate only while `second` fits in 26 bits and `third` in 12;
// bits of `first` above the low 26 are shifted out.
void TPGenerateRoadSegmentId(uint64_t* out, uint64_t first, uint32_t second, uint32_t third) {
    if (!out) return;
    *out = ((first << 26 | uint64_t{second}) << 12) | uint64_t{third};
}

void TPProvideNetworkDstUpdate(const TPObjectRef& update) { (void)update; }
