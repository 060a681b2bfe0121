/*
 * Supplies the C-linkage constants of the location interface and small stateless functions that
 * make, check and measure coordinate pairs. Neither making a pair nor measuring between two checks
 * their ranges, so a caller who needs valid input must call TPLocationCoordinate2DIsValid first.
 */
#include "Framework/Terrapos/TPLocationCoordinate.h"

#include <limits>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

extern "C" {

// In C++ a const at this level is private to its file unless an earlier declaration says extern,
// so the header has to be included above.
const double kTPDistanceFilterNone = -1.0;
const double kTPHeadingFilterNone = -1.0;

// Values below zero cannot clash with an accuracy in metres, such as the 10.0 below.
const double kTPLocationAccuracyBestForNavigation = -2.0;
const double kTPLocationAccuracyBest = -1.0;
const double kTPLocationAccuracyNearestTenMeters = 10.0;
const double kTPLocationAccuracyHundredMeters = 100.0;
const double kTPLocationAccuracyKilometer = 1000.0;
const double kTPLocationAccuracyThreeKilometers = 3000.0;
const double kTPLocationAccuracyBystander = 2147483646.0;
const double kTPLocationAccuracyLeech = 2147483647.0;
const double kTPLocationAccuracyE911CallInviteHigh = 65.0;
const double kTPLocationAccuracyE911CallInviteLow = 150.0;

// The latitude makes this pair invalid, being outside -90 to 90; a longitude of -180 is in range
// by itself.
const TPLocationCoordinate2D kTPLocationCoordinate2DInvalid = {-180.0, -180.0};

const double TPLocationDistanceMax = std::numeric_limits<double>::max();
const double TPTimeIntervalMax = std::numeric_limits<double>::max();

const int32_t kTPLocationIntegrityNone = 0;
const int32_t kTPLocationIntegrityLow = 25;
const int32_t kTPLocationIntegrityMedium = 50;
const int32_t kTPLocationIntegrityHigh = 75;

bool TPLocationCoordinate2DIsValid(TPLocationCoordinate2D coordinate) {
    // Written as positive range tests so that NaN fails them.
    return coordinate.latitude >= -90.0 && coordinate.latitude <= 90.0 && coordinate.longitude >= -180.0 &&
           coordinate.longitude <= 180.0;
}

TPLocationCoordinate2D TPLocationCoordinate2DMake(double latitude, double longitude) {
    TPLocationCoordinate2D coordinate;
    coordinate.latitude = latitude;
    coordinate.longitude = longitude;
    return coordinate;
}

double TPLocationCoordinate2DGetDistanceFrom(const TPLocationCoordinate2D* from, const TPLocationCoordinate2D* to) {
    // -1.0 lies outside the range of real distances, so callers can tell it from 0, the result for
    // equal points.
    if (from == nullptr || to == nullptr) return -1.0;
    return TPCommonGetDistance(true, from->latitude, from->longitude, to->latitude, to->longitude);
}

}  // extern "C"
