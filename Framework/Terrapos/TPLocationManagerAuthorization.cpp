// Class-level queries and settings: authorization status with its clamping,
// the process defaults, the system switches, the status-bar icon, and the
// instance queries of the same kind (applications and technologies in use,
// private mode, application status). They keep no state; each blocks on a
// synchronous RPC to the daemon and answers its neutral value on failure.
#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "MiG/TPSystemFunctions.h"
#include "Shared/Logging/TPLogSite.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

// Region monitoring asks for the significant-change service's authorization.
constexpr TPClientServiceTypeMask kRegionMonitoringServiceMask = 2;

// Every status handed out is one of the four known values.
int32_t clampedStatus(bool succeeded, TPClientAuthorizationStatus status) {
    // The cast to unsigned turns a negative status into a very large number, so one comparison
    // rejects both ends: -1 and 4 become not-determined, while 0 to 3 pass. A failed call is
    // turned away whatever status holds.
    if (!succeeded || static_cast<uint32_t>(status) >= 4) return kTPClientAuthorizationStatusNotDetermined;
    return status;
}

// Passes a null reference on as a null pointer, so an identifier that was not given stays distinct
// from an empty one. The pointer is borrowed from the string and must not outlive the caller's
// reference.
const char* cString(const TPStringRef& string) { return string ? string->c_str() : nullptr; }
const char* pathOf(const TPBundleRef& bundle) { return bundle ? bundle->bundlePath().c_str() : nullptr; }

// The warning reset of older systems: there are no warnings to reset.
int resetLocationWarnings() { return 0; }

// The status-bar RPCs number the entity classes 1 to 5.
int32_t statusBarEntityIndex(TPLocationEntityClass entityClass) {
    // The classes handled are single bits, and the index is the bit's position plus one: 8 is bit
    // 3 and gives 4. A combination such as 3 matches no case and gives 0, which the status-bar
    // methods below still send to the daemon.
    switch (entityClass) {
        case 1: return 1;
        case 2: return 2;
        case 4: return 3;
        case 8: return 4;
        case 16: return 5;
        default: return 0;
    }
}
}  // namespace

// ---- Switches ----

bool TPLocationManager::locationServicesCapable() { return TPInternalIsLocationServicesCapable(); }
// The null client means the question is not tied to one manager's connection.
bool TPLocationManager::locationServicesEnabled() { return TPClientIsLocationServicesEnabled(nullptr); }
// The argument is ignored; the answer is that of the overload without one.
bool TPLocationManager::locationServicesEnabled(bool) { return locationServicesEnabled(); }
void TPLocationManager::setLocationServicesEnabled(bool enabled) { TPInternalSetLocationServicesEnabled(enabled); }
// The object is ignored, so passing null or any other value makes no difference to the switch.
void TPLocationManager::setLocationServicesEnabled(bool enabled, const TPObjectRef&) {
    setLocationServicesEnabled(enabled);
}
int TPLocationManager::resetLocationWarningsWithAuthorization(const TPObjectRef&) { return resetLocationWarnings(); }
bool TPLocationManager::mapCorrectionAvailable() { return TPClientIsMapCorrectionAvailable(); }

// ---- Authorization ----

int32_t TPLocationManager::authorizationStatus() { return _authorizationStatus(); }
// Both selectors are null, so the query names no particular application.
int32_t TPLocationManager::_authorizationStatus() { return _authorizationStatusForBundleIdentifier(nullptr, nullptr); }
int32_t TPLocationManager::authorizationStatusForBundleIdentifier(const TPStringRef& identifier) {
    return _authorizationStatusForBundleIdentifier(identifier, nullptr);
}
// The class-level entry points fill at most one of identifier and bundle and leave the other null.
// Keep to that when adding one, since the shared method below passes both on without choosing
// between them.
int32_t TPLocationManager::authorizationStatusForBundle(const TPBundleRef& bundle) {
    return _authorizationStatusForBundleIdentifier(nullptr, bundle);
}

int32_t TPLocationManager::_authorizationStatusForBundleIdentifier(const TPStringRef& identifier,
                                                                   const TPBundleRef& bundle) {
    TPClientAuthorizationStatus status = 0;
    // The boolean decides whether status counts. The initial 0 is never returned on the strength
    // of a failed call, because clampedStatus looks at the boolean first.
    bool ok = TPClientRetrieveAuthorizationStatus(nullptr, cString(identifier), pathOf(bundle), &status);
    return clampedStatus(ok, status);
}

int32_t TPLocationManager::regionMonitoringAuthorizationStatusForBundleIdentifier(const TPStringRef& identifier) {
    return _regionMonitoringAuthorizationStatusForBundleIdentifier(identifier, nullptr);
}
int32_t TPLocationManager::regionMonitoringAuthorizationStatusForBundle(const TPBundleRef& bundle) {
    return _regionMonitoringAuthorizationStatusForBundleIdentifier(nullptr, bundle);
}

int32_t TPLocationManager::_regionMonitoringAuthorizationStatusForBundleIdentifier(const TPStringRef& identifier,
                                                                                   const TPBundleRef& bundle) {
    TPClientAuthorizationStatus status = 0;
    // Same path as the general query, but the mask narrows it to one service, so the two answers
    // for the same application may differ.
    bool ok = TPClientRetrieveAuthorizationStatusForService(nullptr, cString(identifier), pathOf(bundle),
                                                            kRegionMonitoringServiceMask, &status);
    return clampedStatus(ok, status);
}

// The result of the request is dropped, so a caller that must know whether the change took effect
// has to query the status afterwards.
void TPLocationManager::setAuthorizationStatus(bool authorized, const TPStringRef& bundleIdentifier) {
    (void)TPSetLocationAuthorization(bundleIdentifier, nullptr, authorized);
}

// The setter takes string references where the queries take C strings, hence the wrapping of the
// path. A null bundle leaves both selectors null, as in the query without arguments.
void TPLocationManager::setAuthorizationStatus(bool authorized, const TPBundleRef& bundle) {
    (void)TPSetLocationAuthorization(nullptr, bundle ? TPStr(bundle->bundlePath()) : nullptr, authorized);
}

// The path is wrapped without a check, so an empty path arrives as an empty string and not as
// null.
void TPLocationManager::setAuthorizationStatusForPath(bool authorized, const std::string& path) {
    (void)TPSetLocationAuthorization(nullptr, TPStr(path), authorized);
}

void TPLocationManager::setDefaultEffectiveBundleIdentifier(const TPStringRef& identifier) {
    TPClientSetDefaultEffectiveBundleIdentifier(cString(identifier));
}

// The identifier and path defaults go through separate client calls, and neither setter here
// clears the other.
void TPLocationManager::setDefaultEffectiveBundle(const TPBundleRef& bundle) {
    TPClientSetDefaultEffectiveBundlePath(pathOf(bundle));
}

// ---- Diagnostics ----

bool TPLocationManager::dumpLogsWithMessage(const TPStringRef& message) { return TPDumpLogs(message); }
bool TPLocationManager::shutdownDaemon() { return TPShutdownDaemon(); }

// ---- Applications and technologies ----

TPDictionaryRef TPLocationManager::appsUsingLocationWithInfo() { return TPCopyAppsUsingLocation(); }
TPDictionaryRef TPLocationManager::appsUsingLocationWithDetails() const { return TPCopyAppsUsingLocation(); }

TPSetRef TPLocationManager::technologiesInUse() const {
    TPArrayRef technologies = TPCopyTechnologiesInUse();
    // Null and empty mean different things to the caller: null says that the list could not be
    // obtained, an empty set that the list had no entries.
    if (!technologies) return nullptr;
    TPSetRef set = TPSet::create();
    for (const auto& item : technologies->items()) set->add(item);
    return set;
}

// The reset returns 0 and touches no state, so a call does no more than wait for the manager lock.
void TPLocationManager::resetApps() {
    Lock lock(mutex_);
    resetLocationWarnings();
}

void TPLocationManager::onEventAppStatus() {
    // Holds a reference in case the delegate drops the last one during the callback. It is
    // declared before the lock because locals are destroyed in reverse order: the mutex, a member
    // of the manager, must be unlocked before the manager can go away.
    TPLocationManagerRef self = keepAlive();
    Lock lock(mutex_);
    // The query runs with the lock held, so other threads that need this manager's lock wait until
    // the daemon answers. The result goes to the delegate without a null check.
    TPDictionaryRef apps = appsUsingLocationWithInfo();
    // Read once, so that the check and the call use the same pointer. The callback runs under the
    // lock, and since the mutex is recursive the delegate may call locking methods of the manager
    // from it.
    TPLocationManagerDelegate* delegate = internal_->fDelegate;
    if (delegate && delegate->didChangeAppStatusFor) delegate->didChangeAppStatusFor(*this, apps);
}

bool TPLocationManager::privateMode() const { return TPInternalGetPrivateMode(); }
void TPLocationManager::setPrivateMode(bool enabled) { TPInternalSetPrivateMode(enabled); }

// ---- Status-bar icon ----

void TPLocationManager::setStatusBarIconEnabled(bool enabled, TPLocationEntityClass entityClass) {
    // Nonzero means failure. The caller is not told; the log entry is the sole trace.
    if (RpcSetStatusBarIconEnabled(TPGetSynchronousServicePort(), statusBarEntityIndex(entityClass), enabled) != 0)
        TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Error,
                      "{\"msg\":\"Setting status bar enabled for entity class failed\", "
                      "\"entityClass\":\"%{public, location:TPLocationEntityClass}lld\"}",
                      static_cast<long long>(entityClass));
}

bool TPLocationManager::isStatusBarIconEnabledForLocationEntityClass(TPLocationEntityClass entityClass) {
    int32_t enabled = 0;
    if (RpcGetStatusBarIconEnabled(TPGetSynchronousServicePort(), statusBarEntityIndex(entityClass), &enabled) != 0) {
        TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Error,
                      "{\"msg\":\"Getting status bar enabled for entity class failed\", "
                      "\"entityClass\":\"%{public, location:TPLocationEntityClass}lld\"}",
                      static_cast<long long>(entityClass));
        // A failed query looks the same to the caller as a disabled icon.
        return false;
    }
    return enabled != 0;
}

extern "C" uint8_t TPGetStatusBarIconState(void) {
    int32_t state = 0;
    if (RpcGetStatusBarIconState(TPGetSynchronousServicePort(), &state) != 0) return 0;
    // Keeps the low eight bits: 0x102 would come back as 0x02. A returned 0 can mean either a zero
    // low byte or a failed call.
    return static_cast<uint8_t>(state & 0xff);
}
