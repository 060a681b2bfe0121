// The manager's core: construction and teardown, the simple properties, the
// location requests, the dispatcher and the location, error and
// authorization event paths.
//
// Ordering rules: every handler runs on the run loop of the creating thread,
// called by the client's payload callback, one event at a time. The location
// handler holds the manager lock from its filters through the delegate call;
// the other handlers of this file call the delegate without it.
#include "Framework/Terrapos/TPLocationManager.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Protocol/TPProtocolNames.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogSite.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

const char kDidBecomeActiveNotification[] = "PXApplicationDidBecomeActiveNotification";

// A negative horizontal accuracy marks a record that holds no fix: location(), the duplicate
// filter and the choice of `from` in the location handler all test for it. The zero timestamp lets
// a fix with any non-negative time pass the check for older fixes.
TPClientLocation emptyLocation() {
    TPClientLocation record;
    std::memset(&record, 0, sizeof record);
    record.horizontalAccuracy = -1.0;
    return record;
}

// The C callback the client is created with. Installing the payload callback
// clears it, so it never runs.
void legacyCallback(TPClientRef, TPClientEvent, void*) {
    TP_LOG_ERROR_NEW(kTPLogCategoryClient, "This should not be invoked anymore");
}

// info is the manager pointer that initWithInfo put into the client context. The payload is passed
// on untouched, and onClientEvent picks the handler for it.
void payloadCallback(TPClientRef, TPClientEvent event, void* info, const TPDictionaryRef& payload) {
    if (auto* manager = static_cast<TPLocationManager*>(info)) manager->onClientEvent(event, payload);
}

// The desired accuracy as the request carries it: truncated toward zero.
// Values outside the 32-bit range are clamped to it and NaN asks for the best
// accuracy, since a conversion of those is undefined.
int truncatedAccuracy(double accuracy) {
    // NaN has to be tested first: both range checks below are false for it, so it would otherwise
    // reach the cast. For other values, 10.7 becomes 10, -1.5 becomes -1 and 3e9 becomes
    // 2147483647.
    if (std::isnan(accuracy)) return -1;
    if (accuracy >= 2147483647.0) return std::numeric_limits<int>::max();
    if (accuracy <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(accuracy);
}
}  // namespace

// Two null pointers count as identical, one null does not. Only the eight doubles listed here and
// the type are compared, so records that differ just in their raw coordinate, raw course or
// reference frame are still identical.
bool TPClientLocationIsIdentical(const TPClientLocation* a, const TPClientLocation* b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    // Fields read by value: the records are packed.
    double af[] = {a->coordinate.latitude, a->coordinate.longitude, a->horizontalAccuracy, a->altitude,
                   a->verticalAccuracy,    a->speed,                a->course,             a->timestamp};
    double bf[] = {b->coordinate.latitude, b->coordinate.longitude, b->horizontalAccuracy, b->altitude,
                   b->verticalAccuracy,    b->speed,                b->course,             b->timestamp};
    // Written as a negated equality so that NaN counts as a difference: a record with a NaN field
    // is not even identical to itself, and the location handler will not discard it as a
    // duplicate.
    for (size_t i = 0; i < sizeof af / sizeof af[0]; ++i)
        if (!(af[i] == bf[i])) return false;
    int32_t at = a->type, bt = b->type;
    return at == bt;
}

// ---- Companion ----

std::unique_ptr<TPLocationManagerInternal> TPLocationManagerInternal::initWithInfo(TPLocationManager* manager,
                                                                                   const TPStringRef& bundleIdentifier,
                                                                                   const TPBundleRef& bundle) {
    auto internal = std::make_unique<TPLocationManagerInternal>(Token{});
    internal->fManager = manager;
    TPClientContext context{};
    context.version = 0;
    // A plain pointer, so the client holds no reference to the manager. The manager owns this
    // companion, whose destructor invalidates the client, and so the two end together.
    context.info = manager;
    internal->fClient = _TPClientCreateWithBundleIdentifierAndPath(
        nullptr, &legacyCallback, &context, bundleIdentifier ? bundleIdentifier->c_str() : nullptr,
        bundle ? bundle->bundlePath().c_str() : nullptr);
    // The half-built companion is destroyed on this return; its destructor skips the client calls
    // when fClient is null. The caller turns the null result into a failed initialisation.
    if (!internal->fClient) return nullptr;
    TPClientSetPayloadCallback(internal->fClient, &payloadCallback);
    TPRegisterSpawndManagedClient(internal->fClient);
    // Starts the cache without a fix, so location() asks the client until one has arrived, and the
    // first delivery through didUpdateToLocationFromLocation has a null `from`.
    internal->fLocation = emptyLocation();
    return internal;
}

TPLocationManagerInternal::~TPLocationManagerInternal() {
    fRangedRegions.reset();
    fLocationEventType.reset();
    if (fClient) {
        // The client is invalidated before the reference is given up, because the call still needs
        // a live client. fClient is null here only when creation failed.
        TPClientInvalidate(fClient);
        TPClientRelease(fClient);
        fClient = nullptr;
    }
}

// ---- Construction and teardown ----

TPLocationManager::TPLocationManager(Token) {}

TPLocationManagerRef TPLocationManager::initWithEffectiveBundleIdentifier(const TPStringRef& identifier,
                                                                          const TPBundleRef& bundle) {
    // The shared pointer must exist before the observer is added below, since the weak reference
    // is taken from it. The companion gets the raw address, which stays the same for the life of
    // the object.
    auto manager = std::make_shared<TPLocationManager>(Token{});
    manager->internal_ = TPLocationManagerInternal::initWithInfo(manager.get(), identifier, bundle);
    // Returning here destroys the manager with internal_ still null, a state its destructor checks
    // for.
    if (!manager->internal_) return nullptr;
    std::weak_ptr<TPLocationManager> weak = manager;
    // The observer captures a weak reference. A strong one would keep the manager alive for as
    // long as it is registered, and the destructor, which removes the observer, could never run.
    manager->internal_->fObserver = TPNotificationCenter::defaultCenter().addObserver(
        kDidBecomeActiveNotification, nullptr, [weak](const TPNotification&) {
            // The strong reference keeps the manager alive until onDidBecomeActive returns; a
            // notification that comes after the last reference has gone does nothing.
            if (auto strong = weak.lock()) strong->onDidBecomeActive();
        });
    return manager;
}

TPLocationManagerRef TPLocationManager::init() { return initWithEffectiveBundleIdentifier(nullptr, nullptr); }

TPLocationManagerRef TPLocationManager::initWithEffectiveBundleIdentifier(const TPStringRef& identifier) {
    // A null identifier is logged but not refused: construction goes on just as init() does, with
    // neither identifier nor bundle.
    if (!identifier) TP_LOG_ERROR_NEW(kTPLogCategoryClient, "initializing TPLocationManager with a nil identifier");
    return initWithEffectiveBundleIdentifier(identifier, nullptr);
}

TPLocationManagerRef TPLocationManager::initWithEffectiveBundle(const TPBundleRef& bundle) {
    if (!bundle) TP_LOG_ERROR_NEW(kTPLogCategoryClient, "initializing TPLocationManager with a nil bundle");
    return initWithEffectiveBundleIdentifier(nullptr, bundle);
}

// The static is initialised once, even when several threads make the first call together, and the
// manager is created on the thread that wins. If init() fails, the null result is kept and later
// callers get it too.
TPLocationManagerRef TPLocationManager::sharedManager() {
    // Never released: the shared manager lives as long as the process.
    static TPLocationManagerRef* shared = new TPLocationManagerRef(init());
    return *shared;
}

TPLocationManager::~TPLocationManager() {
    // internal_ is null only when initialisation failed; there is then no client, observer or
    // request to undo.
    if (!internal_) return;
    if (!TPClientIsOnClientRunLoop(internal_->fClient))
        TP_LOG_FAULT(kTPLogCategoryClient,
                     "Failure to deallocate TPLocationManager on the same runloop as its creation may result in a crash");
    // The observer token and the ranging request both live in the companion, so they are dealt
    // with before internal_ is reset. The reset then ends the client.
    if (internal_->fObserver) TPNotificationCenter::defaultCenter().removeObserver(internal_->fObserver);
    internal_->cancelRangingRequest();
    internal_.reset();
}

TPLocationManagerRef TPLocationManager::keepAlive() {
    // Locking the weak reference gives null once the last strong reference is gone, where
    // shared_from_this would throw. Handlers therefore get a null result, not an exception, during
    // destruction.
    return std::static_pointer_cast<TPLocationManager>(weak_from_this().lock());
}

// ---- Delegate and simple properties ----

TPLocationManagerDelegate* TPLocationManager::delegate() const { return internal_->fDelegate; }
void TPLocationManager::setDelegate(TPLocationManagerDelegate* delegate) { internal_->fDelegate = delegate; }

double TPLocationManager::distanceFilter() const {
    Lock lock(mutex_);
    return internal_->fDistanceFilter;
}

void TPLocationManager::setDistanceFilter(double distanceFilter) {
    Lock lock(mutex_);
    internal_->fDistanceFilter = distanceFilter;
    // A running request carries the old filter, so it is issued again with the new value. The
    // nested call takes the lock a second time, which needs the recursive mutex. When no updates
    // are running, the value is only stored and goes out with the next start.
    if (internal_->fUpdatingLocation) startUpdatingLocation();
}

double TPLocationManager::desiredAccuracy() const {
    Lock lock(mutex_);
    return internal_->fDesiredAccuracy;
}

void TPLocationManager::setDesiredAccuracy(double desiredAccuracy) {
    Lock lock(mutex_);
    internal_->fDesiredAccuracy = desiredAccuracy;
    if (internal_->fUpdatingLocation) startUpdatingLocation();
}

bool TPLocationManager::isDynamicAccuracyReductionEnabled() const {
    Lock lock(mutex_);
    return internal_->fDynamicAccuracyReductionEnabled;
}

void TPLocationManager::setDynamicAccuracyReductionEnabled(bool enabled) {
    Lock lock(mutex_);
    internal_->fDynamicAccuracyReductionEnabled = enabled;
    if (internal_->fUpdatingLocation) startUpdatingLocation();
}

int64_t TPLocationManager::activityType() const {
    Lock lock(mutex_);
    // An activity type that was never set is stored as 0 and reported as 1.
    return internal_->fActivityType == 0 ? 1 : internal_->fActivityType;
}

void TPLocationManager::setActivityType(int64_t activityType) {
    Lock lock(mutex_);
    // The caller's value is stored unchanged while `sent` may differ: after setting 4,
    // activityType() returns 4 although the client was given 2.
    internal_->fActivityType = activityType;
    long sent = static_cast<long>(activityType);
    if (activityType == 3 || activityType == 4) {
        // Fitness and airborne activity never want road-matched positions; the
        // daemon knows airborne as the other-navigation type 2.
        internal_->fAllowsMapCorrection = false;
        // The client is told as well as the local flag, because the flag has its own use: it makes
        // onClientEventLocation replace corrected coordinates with the raw ones.
        TPClientSetAllowsMapCorrection(internal_->fClient, false);
        sent = activityType == 3 ? 3 : 2;
    }
    TPClientSetActivityType(internal_->fClient, sent);
}

TPStringRef TPLocationManager::purpose() const {
    Lock lock(mutex_);
    return TPClientGetPurpose(internal_->fClient);
}

void TPLocationManager::setPurpose(const TPStringRef& purpose) {
    Lock lock(mutex_);
    TPClientSetPurpose(internal_->fClient, purpose ? purpose->c_str() : nullptr);
}

bool TPLocationManager::isLocationServicesPreferencesDialogEnabled() const { return internal_->fAllowsLocationPrompts; }

void TPLocationManager::setLocationServicesPreferencesDialogEnabled(bool enabled) {
    TPClientSetAllowsLocationPrompts(internal_->fClient, enabled);
    internal_->fAllowsLocationPrompts = enabled;
}

void TPLocationManager::setSupportInfo(const TPDictionaryRef&) {
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Error, "{\"msg\":\"Obsolete\", }");
}

double TPLocationManager::bestAccuracy() const {
    Lock lock(mutex_);
    return -1.0;
}

double TPLocationManager::expectedGpsUpdateInterval() const {
    return TPClientGetExpectedGpsUpdateInterval(internal_->fClient);
}

TPClientRef TPLocationManager::internalClient() const { return internal_->fClient; }

bool TPLocationManager::locationServicesAvailable() const {
    return TPClientIsLocationServicesAvailable(internal_->fClient);
}

bool TPLocationManager::locationServicesEnabledForClient() const {
    return TPClientIsLocationServicesEnabled(internal_->fClient);
}

bool TPLocationManager::locationServicesApproved() const {
    // This asks the class-level status, which is static and so does not depend on this manager's
    // own client or identifier.
    return _authorizationStatus() == kTPClientAuthorizationStatusAuthorized;
}

// ---- Location updates ----

void TPLocationManager::startUpdatingLocation() {
    Lock lock(mutex_);
    // Also the way to resend parameters: the property setters call this while updates run. The
    // flag is set before the request goes out, and clearing fPaused means a start ends a pause.
    internal_->fUpdatingLocation = true;
    internal_->fPaused = false;
    TPClientStartLocationUpdatesWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
        internal_->fClient, truncatedAccuracy(internal_->fDesiredAccuracy), internal_->fDynamicAccuracyReductionEnabled,
        false, internal_->fDistanceFilter);
}

void TPLocationManager::startUpdatingLocationWithPrompt() {
    TPClientShowLocationPrompt(internal_->fClient, true);
    startUpdatingLocation();
}

void TPLocationManager::stopUpdatingLocation() {
    Lock lock(mutex_);
    // The cached fix is left in place, but with this flag cleared location() no longer returns it
    // directly and asks the client instead.
    internal_->fUpdatingLocation = false;
    internal_->fPaused = false;
    TPClientStopLocationUpdates(internal_->fClient);
}

TPLocationRef TPLocationManager::location() {
    Lock lock(mutex_);
    TPLocationManagerInternal& in = *internal_;
    // The cache is used only while updates keep it fresh and only if it holds a fix. Losing
    // authorization sets its accuracy to -1, which sends the next call to the query below.
    if (in.fUpdatingLocation && in.fLocation.horizontalAccuracy >= 0)
        return TPLocation::initWithClientLocation(in.fLocation);
    // The query writes straight into the cache, so a fix fetched here is also what the next
    // location event is compared with.
    if (TPClientRetrieveLocationWithDynamicAccuracyReductionAndAlteredAccessoryLocations(
            in.fClient, in.fDynamicAccuracyReductionEnabled, false, &in.fLocation))
        return TPLocation::initWithClientLocation(in.fLocation);
    return nullptr;
}

void TPLocationManager::registerAsLocationClient() { TPClientRegisterAsLocationClient(internal_->fClient); }

// ---- Dispatcher ----

namespace {
using Handler = void (TPLocationManager::*)(const TPDictionaryRef&);
}  // namespace

// The single entry for client events. The handler runs before this returns, so events are handled
// in the order the callback delivers them. A new event needs a row in this table and a handler
// with the same signature.
void TPLocationManager::onClientEvent(TPClientEvent event, const TPDictionaryRef& payload) {
    // Event code -> handler; codes without an entry are ignored.
    static const struct {
        TPClientEvent event;
        Handler handler;
    } kHandlers[] = {
        {kTPClientEventLocation, &TPLocationManager::onClientEventLocation},
        {kTPClientEventLocationUnavailable, &TPLocationManager::onClientEventLocationUnavailable},
        {kTPClientEventHeading, &TPLocationManager::onClientEventHeading},
        {kTPClientEventHeadingCalibration, &TPLocationManager::onClientEventHeadingCalibration},
        {kTPClientEventHistoricLocation, &TPLocationManager::onClientEventHistoricLocation},
        {kTPClientEventRegion, &TPLocationManager::onClientEventRegion},
        {kTPClientEventRegionState, &TPLocationManager::onClientEventRegionState},
        {kTPClientEventRegionError, &TPLocationManager::onClientEventRegionError},
        {kTPClientEventRanging, &TPLocationManager::onClientEventRanging},
        {kTPClientEventRangingError, &TPLocationManager::onClientEventRangingError},
        {kTPClientEventError, &TPLocationManager::onClientEventError},
        {kTPClientEventAuthorizationStatus, &TPLocationManager::onClientEventAuthStatus},
        {kTPClientEventRegionResponseDelayed, &TPLocationManager::onClientEventRegionResponseDelayed},
        {kTPClientEventRegionSetupCompleted, &TPLocationManager::onClientEventRegionSetupCompleted},
        {kTPClientEventAutopauseStatus, &TPLocationManager::onClientEventAutopauseStatus},
        {kTPClientEventBatch, &TPLocationManager::onClientEventBatch},
        {kTPClientEventInterrupted, &TPLocationManager::onClientEventInterrupted},
        {kTPClientEventVehicleSpeed, &TPLocationManager::onClientEventVehicleSpeed},
        {kTPClientEventVehicleHeading, &TPLocationManager::onClientEventVehicleHeading},
        {kTPClientEventPeerRanging, &TPLocationManager::onClientEventPeerRanging},
        {kTPClientEventPeerRangingError, &TPLocationManager::onClientEventPeerRangingError},
    };
    // Without a companion there is no state for a handler to work on. Codes from 39 up are dropped
    // before the table is searched.
    if (!internal_ || event >= 39) return;
    for (const auto& entry : kHandlers) {
        if (entry.event != event) continue;
        (this->*entry.handler)(payload);
        return;
    }
}

// ---- Location events ----

void TPLocationManager::onClientEventLocation(const TPDictionaryRef& payload) {
    TPNameValuePair store(payload);
    int count = 0;
    // A missing count becomes 0, so the payload ends up in the empty-payload branch further down.
    if (!store.get(kTPClientLocationPayloadCountKey, count)) count = 0;
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    TPObjectRef data;
    // The value is first read as an object and must be a TPData before its bytes are fetched. If
    // any step fails the length is 0, so the check below rejects every positive count and `bytes`
    // is never read.
    if (!store.get(kTPClientLocationPayloadLocationsKey, data) || !TPCast<TPData>(data) ||
        !store.get(kTPClientLocationPayloadLocationsKey, bytes, length))
        length = 0;
    // Dividing the length avoids the overflow that multiplying the count could cause. With bytes
    // for two records and a count of 3, 3 > 2 and the whole event is dropped; bytes beyond the
    // count are ignored. Zero or negative counts skip both this check and the loop.
    if (count > 0 && static_cast<size_t>(count) > length / sizeof(TPClientLocation)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Location event payload holds fewer records than its count, discarding");
        return;
    }

    std::vector<TPLocationRef> locations;
    for (int i = 0; i < count; ++i) {
        TPClientLocation record;
        // Copied out because a byte buffer promises no alignment for the record type. The index is
        // widened to size_t before the multiplication.
        std::memcpy(&record, bytes + static_cast<size_t>(i) * sizeof record, sizeof record);
        // Records that yield no object are left out, so the list can be shorter than the count,
        // and the single-fix filters below go by the list's size.
        if (TPLocationRef location = TPLocation::initWithClientLocation(record)) locations.push_back(location);
    }
    // The optional keeps a missing event type apart from an empty one; the age filter below needs
    // a type on both sides.
    std::optional<std::string> eventType;
    std::string text;
    if (store.get(kTPClientEventKey, text)) eventType = text;
    bool force = false;
    if (!store.get("ForceMapMatching", force)) force = false;

    if (locations.empty()) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Location event received with empty payload");
        return;
    }
    // The last record is the newest one. r is a copy, so the raw-coordinate swap below affects the
    // cached fix and the `to` location, not the objects in the list.
    TPClientLocation r = locations.back()->clientLocation();

    TPLocationManagerInternal& in = *internal_;
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // unlocked before this reference can destroy the manager that contains it. It also keeps `in`
    // valid if the delegate drops its last reference to the manager.
    TPLocationManagerRef self = keepAlive();
    Lock lock(mutex_);
    // Raw values replace the corrected ones when map correction is off, unless the event forces
    // map matching or the raw coordinate is zero, which counts as absent. This comes before the
    // filters so that r is compared with a cached record that went through the same step.
    if (!force && !in.fAllowsMapCorrection && !TPCommonIsCoordinateZero(r.rawCoordinate.latitude, r.rawCoordinate.longitude)) {
        std::memcpy(&r.coordinate, &r.rawCoordinate, sizeof r.coordinate);  // packed: no reference
        r.referenceFrame = r.rawReferenceFrame;
        // A raw course of -1.0 is treated as absent, and the course already in the record is kept.
        if (r.rawCourse != -1.0) r.course = r.rawCourse;
    }

    // The filters apply to single fixes only. An event with two or more locations goes to the
    // delegate whole, even if its last fix repeats the cached one or has a negative accuracy.
    if (locations.size() == 1) {
        // The accuracy test keeps an emptied cache out of the comparison: after authorization is
        // lost the old numbers remain in the record, and the same fix must be deliverable again.
        if (in.fLocation.horizontalAccuracy >= 0 && TPClientLocationIsIdentical(&in.fLocation, &r)) {
            TP_LOG_INFO(kTPLogCategoryClient, "New location is identical to old location, discarding");
            return;
        }
        // Age alone does not disqualify a fix. With a cached fix at time 100 of type A, a fix at
        // time 90 is dropped if its type is B but delivered if its type is A or missing.
        if (r.timestamp < in.fLocation.timestamp && eventType && in.fLocationEventType &&
            *eventType != *in.fLocationEventType) {
            TP_LOG_INFO(kTPLogCategoryClient, "New location predates old location, and the event types differ, discarding");
            return;
        }
        if (r.horizontalAccuracy < 0) {
            TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Invalid location passed to client");
            return;
        }
    }

    TPLocationManagerDelegate* delegate = in.fDelegate;
    using TPLocationManagerDetail::kEnergyTraceLocationCode;
    using TPLocationManagerDetail::markEnergyTrace;
    if (delegate && delegate->didUpdateLocations) {
        // The cache is updated before the delegate runs, so a callback that asks for location()
        // while updates are on gets this fix. That nested call takes the lock again on the same
        // thread.
        in.fLocation = r;
        markEnergyTrace(in.fClient, kEnergyTraceLocationCode, 1);
        delegate->didUpdateLocations(*this, locations);
    } else if (delegate && delegate->didUpdateToLocationFromLocation) {
        TPLocationRef to = TPLocation::initWithClientLocation(r);
        // `from` has to be built before the next line overwrites the cache. It is null for the
        // first fix and after authorization was lost.
        TPLocationRef from = in.fLocation.horizontalAccuracy >= 0 ? TPLocation::initWithClientLocation(in.fLocation) : nullptr;
        in.fLocation = r;
        markEnergyTrace(in.fClient, kEnergyTraceLocationCode, 2);
        delegate->didUpdateToLocationFromLocation(*this, to, from);
    } else {
        // Neither callback is set, so nothing is delivered and the cached fix stays as it was. The
        // last argument of the trace mark tells the three outcomes apart.
        markEnergyTrace(in.fClient, kEnergyTraceLocationCode, 0);
    }
    // Reached only by events that passed the filters; a discarded fix leaves the remembered type
    // alone. A missing type is stored as missing, which turns the age filter off for the next
    // event.
    in.fLocationEventType = eventType;
}

void TPLocationManager::onClientEventLocationUnavailable(const TPDictionaryRef&) {
    TPLocationManagerDelegate* delegate = internal_->fDelegate;
    if (delegate && delegate->didFailWithError) delegate->didFailWithError(*this, TPError::create(kTPErrorDomain, 0));
}

void TPLocationManager::onClientEventError(const TPDictionaryRef&) {
    TPClientError error{};
    // The error comes from the client, not from the payload. If it cannot be read, the delegate is
    // not called.
    if (!TPClientGetError(internal_->fClient, &error)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get error");
        return;
    }
    TPLocationManagerDelegate* delegate = internal_->fDelegate;
    if (delegate && delegate->didFailWithError)
        delegate->didFailWithError(*this, TPError::create(kTPErrorDomain, error.error));
}

void TPLocationManager::onClientEventAuthStatus(const TPDictionaryRef&) {
    TPLocationManagerInternal& in = *internal_;
    int status = 0;
    if (!TPClientGetAuthorizationStatus(in.fClient, &status)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "could not get updated authorization status");
        return;
    }
    // This runs before the check for a repeated status, so each unauthorized event empties the
    // cache. Only the accuracy changes; the timestamp stays and still serves the age filter. The
    // lock ends with this block, so the delegate is called without it.
    if (status != kTPClientAuthorizationStatusAuthorized) {
        // Without authorization the cached fix must not be handed out again.
        Lock lock(mutex_);
        in.fLocation.horizontalAccuracy = -1.0;
    }
    // The valid flag lets the first status through even if it equals the field's initial value.
    // After that only changes are reported.
    if (in.fPreviousAuthorizationStatusValid && status == in.fPreviousAuthorizationStatus) return;
    // Remembered before the delegate is looked at: a status that arrives while no delegate is set
    // counts as reported, and a delegate set later hears only of the next change.
    in.fPreviousAuthorizationStatus = status;
    in.fPreviousAuthorizationStatusValid = true;
    TPLocationManagerRef self = keepAlive();
    TPLocationManagerDelegate* delegate = in.fDelegate;
    if (delegate && delegate->didChangeAuthorizationStatus) delegate->didChangeAuthorizationStatus(*this, status);
}
