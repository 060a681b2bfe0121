/*
 * Defines the text behind the public keys and codes that the client and the service exchange in
 * their dictionaries.
 */
#include "Framework/Terrapos/TPTilesManagerKeys.h"

// The header's extern declarations must come first: a const at namespace scope otherwise has
// internal linkage in C++, and other files would fail to link.
const char* const TPTilesManagerClientKeyDataType = "dataType";
const char* const TPTilesManagerClientKeyDataType_AppsAvailability = "dataType.apps_availability";
const char* const TPTilesManagerClientKeyLatitude = "lat";
const char* const TPTilesManagerClientKeyLongitude = "lon";
const char* const TPTilesManagerClientKeyRadius = "radius";
const char* const TPTilesManagerClientKeyHorizontalUncertainty = "hUnc";
const char* const TPTilesManagerClientKeyTimestamp = "timestamp";
const char* const TPTilesManagerClientApplicationsArray = "appsArray";
const char* const TPTilesManagerClientKeyReturnCode = "rc";
// The one code answerQuery reports as success; "rc.na" and "rc.locked" reach the block with
// success false.
const char* const TPTilesManagerClientReturnCode_OK = "rc.ok";
const char* const TPTilesManagerClientReturnCode_ERROR = "rc.error";
const char* const TPTilesManagerClientReturnCode_DataNotAvailable = "rc.na";
const char* const TPTilesManagerClientReturnCode_DataNotAccessible = "rc.locked";
const char* const TPTilesManagerClientDataApplicationId = "app.id";
const char* const TPTilesManagerClientKeyScore = "app.score";
// The number in the text is a rank, not an age: the 9plus key is "availability.age2" and the
// 17plus key "availability.age4".
const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_4plus = "availability.age1";
const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_9plus = "availability.age2";
const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_12plus = "availability.age3";
const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_17plus = "availability.age4";
const char* const TPTilesManagerClientKeyNotification = "notificationType";
const char* const TPTilesManagerClientNotificationAppAvailabilityChanged = "notification.app.availability.changed";
