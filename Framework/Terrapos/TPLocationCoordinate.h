// Coordinate pairs and the exported accuracy, filter, integrity and limit
// constants of the location interface.
//
// Conventions: pure functions, callable from any thread. Coordinates are
// degrees on WGS-84, north and east positive. A null pointer argument never
// crashes: the function answers its documented "no result" value instead.
#pragma once

#include <cstdint>

#include "Client/TPClientTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Filters: "no filter" (every update is delivered). kTPClientDistanceFilterNone
// and kTPClientHeadingFilterNone (-1.0) come with the client records.
extern const double kTPDistanceFilterNone;  // -1.0
extern const double kTPHeadingFilterNone;   // -1.0

// Desired accuracies, metres; the negative ones are the "best" levels.
extern const double kTPLocationAccuracyBestForNavigation;  // -2.0
extern const double kTPLocationAccuracyBest;               // -1.0
extern const double kTPLocationAccuracyNearestTenMeters;   // 10.0
extern const double kTPLocationAccuracyHundredMeters;      // 100.0
extern const double kTPLocationAccuracyKilometer;          // 1000.0
extern const double kTPLocationAccuracyThreeKilometers;    // 3000.0
extern const double kTPLocationAccuracyBystander;          // 2147483646.0
extern const double kTPLocationAccuracyLeech;              // 2147483647.0
extern const double kTPLocationAccuracyE911CallInviteHigh;  // 65.0
extern const double kTPLocationAccuracyE911CallInviteLow;   // 150.0

// The coordinate that marks "no coordinate": (-180, -180).
extern const TPLocationCoordinate2D kTPLocationCoordinate2DInvalid;

// Limits: the largest finite double.
extern const double TPLocationDistanceMax;
extern const double TPTimeIntervalMax;

// Integrity levels, the values the record's `integrity` field carries.
extern const int32_t kTPLocationIntegrityNone;    // 0
extern const int32_t kTPLocationIntegrityLow;     // 25
extern const int32_t kTPLocationIntegrityMedium;  // 50
extern const int32_t kTPLocationIntegrityHigh;    // 75

// True when -90 <= latitude <= 90 and -180 <= longitude <= 180; false when
// either is NaN.
bool TPLocationCoordinate2DIsValid(TPLocationCoordinate2D coordinate);

// The pair as given, unchecked.
TPLocationCoordinate2D TPLocationCoordinate2DMake(double latitude, double longitude);

// The high-precision distance in metres between the two coordinates;
// -1.0 when either pointer is null.
double TPLocationCoordinate2DGetDistanceFrom(const TPLocationCoordinate2D* from, const TPLocationCoordinate2D* to);

#ifdef __cplusplus
}  // extern "C"
#endif
