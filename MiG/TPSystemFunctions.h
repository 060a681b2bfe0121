// The library's plain functions for system-wide questions and settings: which
// applications and technologies use location, authorization of a bundle, the
// system switches, daemon defaults, diagnostics, one-off location queries and
// map-matching hints. Each converts its arguments, calls one RPC routine on
// the daemon's ".spi" or ".synchronous" service, checks the result and
// converts the reply. The functions that take location or beacon value
// objects live in Framework/Terrapos/TPSystemFunctionsObjects.h.
//
// Conventions: results are true for success; outputs are written only on
// success (unless stated); a null output pointer makes a getter return false
// without calling the daemon. Functions named Copy return objects the caller
// owns. Bundle identifiers and paths travel as UTF-8 C strings of at most
// 1024 bytes including the terminator; a null one is sent as the empty
// string, and one that does not fit (or holds a NUL) is refused with a log
// line before any call.
//
// Thread rule: any thread. Every function except TPGenerateRoadSegmentId,
// TPGetControlPlaneStatusReport and TPProvideNetworkDstUpdate blocks the
// calling thread until the daemon answers (one-way routines: until the
// request is sent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <terrapos/terrapos.h>

#include "Protocol/TPClientTypes.h"
#include "System/Value/TPValue.h"

// The exported C functions (the ones with plain C arguments, the notification
// names, and C forms of the ones below that take strings or property lists)
// are declared in the public C header <terrapos/terrapos.h>. This header adds
// the forms that take and return value objects.

// The largest route hint TPSetMapMatchingRouteHint sends, in segments.
inline constexpr int kTPMapMatchingRouteHintMaxSegments = 500;

// --- Queries returning objects ---

// The daemon's dictionary of applications using location (parsed from its
// XML property list); null on failure, empty or unparsable data, or a value
// that is not a dictionary.
TPDictionaryRef TPCopyAppsUsingLocation();
// The daemon's array of technologies in use; null likewise.
TPArrayRef TPCopyTechnologiesInUse();
// The monitored regions of a bundle as the daemon's dictionary, or null.
TPDictionaryRef TPCopyMonitoredRegions(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath);
// The daemon default stored under `key` (any property-list format), or null
// when the key is null or does not fit, the call fails or no data came back.
TPObjectRef TPGetLocationDefault(const TPStringRef& key);
// Always null: this platform has no control-plane report.
TPObjectRef TPGetControlPlaneStatusReport();

// --- Queries returning flags or records ---

bool TPInternalGetAuthorizationStatus(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath,
                                      TPClientAuthorizationStatus* status);
// Sets `*status` to 0 first.
bool TPInternalGetAuthorizationStatusForService(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath,
                                                uint64_t serviceMask, TPClientAuthorizationStatus* status);
// One location fix for the bundle, written to `*location` on success.
bool TPGetLocation(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath, bool dynamicAccuracyReduction,
                   TPClientLocation* location);

// --- Commands and settings ---

// TPSetLocationAuthorization(bundleIdentifier, none, flag).
bool TPSetLocationAuthorizationForApplication(const TPStringRef& bundleIdentifier, int flag);
// Sends the identifier with an empty path when it is given and fits, else the
// path with an empty identifier, else returns false without a call. The flag
// travels as its low 8 bits.
bool TPSetLocationAuthorization(const TPStringRef& bundleIdentifier, const TPStringRef& bundlePath, int flag);
// One-way: the message is sent empty when null or over 1023 bytes.
bool TPDumpLogs(const TPStringRef& message);
// Stores `value` (sent as a binary property list; no data when null or not
// serialisable) under `key`. A null key logs and makes no call.
bool TPSetLocationDefault(const TPStringRef& key, const TPObjectRef& value);
// Does nothing on this platform.
void TPProvideNetworkDstUpdate(const TPObjectRef& update);

// --- For the object-level functions and the C client ---

// The UTF-8 C string of a bundle identifier or path: "" for null, nullopt
// when it does not fit in 1024 bytes with its terminator or holds a NUL.
std::optional<std::string> TPSystemFunctionCString(const TPStringRef& string);
