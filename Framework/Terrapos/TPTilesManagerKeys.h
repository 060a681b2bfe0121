// The vocabulary of the tiles manager's dictionaries, shared by the library's
// client and the daemon's service: the public keys and codes, then the
// service name, its start notification and the request keys.
#pragma once

#include "System/Base/TPExport.h"

TP_EXPORT extern const char* const TPTilesManagerClientKeyDataType;                       // "dataType"
TP_EXPORT extern const char* const TPTilesManagerClientKeyDataType_AppsAvailability;      // "dataType.apps_availability"
TP_EXPORT extern const char* const TPTilesManagerClientKeyLatitude;                       // "lat"
TP_EXPORT extern const char* const TPTilesManagerClientKeyLongitude;                      // "lon"
TP_EXPORT extern const char* const TPTilesManagerClientKeyRadius;                         // "radius"
TP_EXPORT extern const char* const TPTilesManagerClientKeyHorizontalUncertainty;          // "hUnc"
TP_EXPORT extern const char* const TPTilesManagerClientKeyTimestamp;                      // "timestamp"
TP_EXPORT extern const char* const TPTilesManagerClientApplicationsArray;                 // "appsArray"
TP_EXPORT extern const char* const TPTilesManagerClientKeyReturnCode;                     // "rc"
TP_EXPORT extern const char* const TPTilesManagerClientReturnCode_OK;                     // "rc.ok"
TP_EXPORT extern const char* const TPTilesManagerClientReturnCode_ERROR;                  // "rc.error"
TP_EXPORT extern const char* const TPTilesManagerClientReturnCode_DataNotAvailable;       // "rc.na"
TP_EXPORT extern const char* const TPTilesManagerClientReturnCode_DataNotAccessible;      // "rc.locked"
TP_EXPORT extern const char* const TPTilesManagerClientDataApplicationId;                 // "app.id"
TP_EXPORT extern const char* const TPTilesManagerClientKeyScore;                          // "app.score"
TP_EXPORT extern const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_4plus;   // "availability.age1"
TP_EXPORT extern const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_9plus;   // "availability.age2"
TP_EXPORT extern const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_12plus;  // "availability.age3"
TP_EXPORT extern const char* const TPTilesManagerClientKeyLocalAppsAvailable_age_17plus;  // "availability.age4"
TP_EXPORT extern const char* const TPTilesManagerClientKeyNotification;                   // "notificationType"
TP_EXPORT extern const char* const TPTilesManagerClientNotificationAppAvailabilityChanged;  // "notification.app.availability.changed"

// The wire vocabulary shared with the service.
inline constexpr char kTPTilesManagerServiceName[] = "com.orvane.terraposd.desktop.TPTilesManagerClient";
inline constexpr char kTPTilesManagerReconnectNotification[] = "com.orvane.terraposd.TPTilesManagerClient.reconnect";
inline constexpr char kTPTilesManagerKeyRequestType[] = "requestType";
inline constexpr char kTPTilesManagerRequestQuery[] = "requestType.query";
inline constexpr char kTPTilesManagerRequestPrecache[] = "requestType.precache";
inline constexpr char kTPTilesManagerRequestRegister[] = "requestType.register";
inline constexpr char kTPTilesManagerRequestUnregister[] = "requestType.unregister";
inline constexpr char kTPTilesManagerKeyDetails[] = "details";
