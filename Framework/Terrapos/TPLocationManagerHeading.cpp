// Heading and vehicle updates: the filter and orientation the manager keeps
// and passes with each start, the last heading, and the subscriptions. Heading,
// calibration and vehicle events never reach the delegate.
#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"
#include "Shared/Logging/TPLogSite.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

// Asks with a null client, while the instance method below asks through the manager's own
// connection.
bool TPLocationManager::headingAvailable() { return TPClientIsHeadingAvailable(nullptr); }

bool TPLocationManager::headingAvailableForClient() const { return TPClientIsHeadingAvailable(internal_->fClient); }

double TPLocationManager::headingFilter() const { return internal_->fHeadingFilter; }

// Stores a value within range: 0 or -5 becomes the no-filter constant, 400 becomes 360, and 15
// stays as it is. Nothing is sent from here, so a new filter reaches the client with the next
// startUpdatingHeading.
void TPLocationManager::setHeadingFilter(double headingFilter) {
    Lock lock(mutex_);
    if (headingFilter <= 0)
        internal_->fHeadingFilter = kTPClientHeadingFilterNone;
    else if (headingFilter > 360.0)
        internal_->fHeadingFilter = 360.0;
    else
        internal_->fHeadingFilter = headingFilter;
}

int32_t TPLocationManager::headingOrientation() const { return internal_->fHeadingOrientation; }

void TPLocationManager::setHeadingOrientation(int32_t orientation) {
    Lock lock(mutex_);
    // A value outside 1 to 4, such as 0 or 5, is ignored and the earlier orientation stays. As
    // with the filter, the next start passes it on.
    if (orientation >= 1 && orientation <= 4) internal_->fHeadingOrientation = orientation;
}

TPHeadingRef TPLocationManager::heading() {
    TPClientHeading record{};
    bool read;
    {
        // The lock covers just the copy into the local record; the heading object is built from
        // that copy after the lock is released.
        Lock lock(mutex_);
        read = TPClientGetHeading(internal_->fClient, &record);
    }
    // A record without a positive timestamp counts as no heading, which includes the zeroed record
    // from above. The negated comparison also rejects a timestamp that is not a number.
    if (!read || !(record.timestamp > 0)) return nullptr;
    return TPHeading::initWithClientHeading(record);
}

void TPLocationManager::startUpdatingHeading() {
    Lock lock(mutex_);
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Default,
                  "{\"msg\":\"Start updating heading\", \"headingFilter\":\"%{private}f\"}", internal_->fHeadingFilter);
    // Both settings are read under the lock that their setters take, so a start does not mix in a
    // half-made change.
    TPClientStartHeadingUpdates(internal_->fClient, internal_->fHeadingOrientation, internal_->fHeadingFilter);
}

void TPLocationManager::stopUpdatingHeading() {
    Lock lock(mutex_);
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Default, "{\"msg\":\"Stop updating heading\", }");
    // The stored filter and orientation are kept, so a later start uses them again.
    TPClientStopHeadingUpdates(internal_->fClient);
}

void TPLocationManager::dismissHeadingCalibrationDisplay() {
    Lock lock(mutex_);
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Default, "{\"msg\":\"Dismissing compass calibration HUD\", }");
    TPClientShowHeadingCalibration(internal_->fClient);
}

void TPLocationManager::startUpdatingVehicleSpeed() {
    Lock lock(mutex_);
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Info, "{\"msg\":\"Start updating vehicle speed\", }");
    // Takes no settings, unlike the heading start.
    TPClientStartVehicleSpeedUpdates(internal_->fClient);
}

void TPLocationManager::stopUpdatingVehicleSpeed() {
    Lock lock(mutex_);
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Info, "{\"msg\":\"Stop updating vehicle speed\", }");
    TPClientStopVehicleSpeedUpdates(internal_->fClient);
}

void TPLocationManager::startUpdatingVehicleHeading() {
    Lock lock(mutex_);
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Info, "{\"msg\":\"Start updating vehicle heading\", }");
    // A subscription separate from the heading one: the stored filter and orientation are not
    // passed, and stopUpdatingHeading does not end it.
    TPClientStartVehicleHeadingUpdates(internal_->fClient);
}

void TPLocationManager::stopUpdatingVehicleHeading() {
    Lock lock(mutex_);
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Info, "{\"msg\":\"Stop updating vehicle heading\", }");
    TPClientStopVehicleHeadingUpdates(internal_->fClient);
}
