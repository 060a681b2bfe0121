/*
 * Converts between degrees and metres on a flat plane around a reference latitude, using radii of
 * curvature and a cosine cached for that latitude. Each calculation first checks whether the cache
 * still fits its starting latitude and refreshes it if not. getLocalOffsets feeds both distance
 * methods and getRelativePosition, while the lateral offset and dead reckoning apply the same
 * scaling in reverse. The cache outlives each call, so a result can depend slightly on the calls
 * before it.
 */
#include "Framework/Terrapos/Geodesy/TPDistanceCalc.h"

#include <cmath>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {

constexpr double kRecentreThresholdDegrees = 0.005;
constexpr double kMaximumLocalLatitudeSpan = 2.0;         // degrees
constexpr double kMaximumLateralOffsetDistance = 50000.0;  // metres

// Brings a longitude into (-180, 180]. Within (-540, 540] this is exactly one
// +360 or -360 step; a longitude further out (a long run near a pole) is first
// reduced by whole turns.
double wrapLongitude(double longitude) {
    // fmod keeps the sign and leaves less than a full turn, so one step below is enough: -900
    // becomes -180, then 180.
    if (std::fabs(longitude) > 540.0) longitude = std::fmod(longitude, 360.0);
    if (longitude <= -180.0) longitude += 360.0;
    if (longitude > 180.0) longitude -= 360.0;
    return longitude;
}

}  // namespace

// These equatorial values are used as they stand when getLateralOffsetCoordinate starts within
// 0.005 degrees of latitude 0.
TPDistanceCalc::TPDistanceCalc()
    : referenceMeridianRadius_(kTPGeodesyMeridianNumerator),
      referencePrimeVerticalRadius_(kTPGeodesySemiMajorAxis),
      referenceLatitudeRadians_(0.0),
      referenceLatitudeDegrees_(0.0),
      referenceCosine_(1.0) {}

TPDistanceCalc::TPDistanceCalc(const double& referenceLatitude) : TPDistanceCalc() { recentre(referenceLatitude); }

TPDistanceCalc::~TPDistanceCalc() = default;

bool TPDistanceCalc::isFarFromReference(double latitude) const {
    // Written as a negated <= because comparisons with NaN are false: a plain > would keep a NaN
    // reference forever.
    return !(std::fabs(referenceLatitudeDegrees_ - latitude) <= kRecentreThresholdDegrees);
}

void TPDistanceCalc::recentre(double latitude) {
    referenceLatitudeDegrees_ = latitude;
    referenceLatitudeRadians_ = latitude * kTPGeodesyDegreesToRadians;
    referenceMeridianRadius_ = TPGeodesyMeridianRadius(referenceLatitudeRadians_);
    referencePrimeVerticalRadius_ = TPGeodesyPrimeVerticalRadius(referenceLatitudeRadians_);
    referenceCosine_ = std::cos(referenceLatitudeRadians_);
}

bool TPDistanceCalc::getLocalOffsets(double lat1, double lon1, double alt1, double lat2, double lon2, double alt2,
                                     double* north, double* east, double* up) {
    if (north == nullptr || east == nullptr || up == nullptr) return false;
    if (std::fabs(lat1 - lat2) > kMaximumLocalLatitudeSpan) return false;
    // The test looks at point 1 but the new reference is the mean, so a pair more than 0.01
    // degrees apart in latitude recentres on every call: 20 and 21 give 20.5, which is again too
    // far from 20.
    if (referenceLatitudeDegrees_ == 0.0 || isFarFromReference(lat1)) recentre((lat1 + lat2) * 0.5);

    *north = (lat2 - lat1) * kTPGeodesyDegreesToRadians * (referenceMeridianRadius_ + alt1);
    // Takes the short way round: 179.99 to -179.98 is 0.03 degrees east.
    const double longitudeDifference = TPGeodesyLongitudeDifference(lon1, lon2);
    *east = (alt1 + referencePrimeVerticalRadius_) * referenceCosine_ * longitudeDifference *
            kTPGeodesyDegreesToRadians;
    *up = alt2 - alt1;
    return true;
}

double TPDistanceCalc::getDistance3D(double lat1, double lon1, double alt1, double lat2, double lon2, double alt2) {
    double north, east, up;
    if (!getLocalOffsets(lat1, lon1, alt1, lat2, lon2, alt2, &north, &east, &up)) {
        return TPCommonGetDistance(true, lat1, lon1, lat2, lon2);
    }
    return std::sqrt(north * north + east * east + up * up);
}

double TPDistanceCalc::getDistance2D(double lat1, double lon1, double lat2, double lon2, double alt) {
    double north, east, up;
    if (!getLocalOffsets(lat1, lon1, alt, lat2, lon2, alt, &north, &east, &up)) {
        return TPCommonGetDistance(true, lat1, lon1, lat2, lon2);
    }
    return std::sqrt(north * north + east * east);
}

bool TPDistanceCalc::getLateralOffsetCoordinate(double* latitude, double* longitude, double lat0, double lon0,
                                                double alt, double bearing, double distance) {
    if (latitude == nullptr || longitude == nullptr) return false;
    if (bearing < 0.0 || distance > kMaximumLateralOffsetDistance) return false;
    // The sign of the distance moves into the angle: bearing 0 and -100 m become 100 m towards -90
    // degrees, which is west.
    const double turned = distance >= 0.0 ? bearing + 90.0 : bearing - 90.0;
    const double d = std::fabs(distance);
    if (isFarFromReference(lat0)) recentre((lat0 + *latitude) * 0.5);

    const double b = turned * kTPGeodesyDegreesToRadians;
    *latitude = lat0 + (std::cos(b) * d / (referenceMeridianRadius_ + alt)) * kTPGeodesyRadiansToDegrees;
    *longitude = lon0 + (std::sin(b) * d / ((referencePrimeVerticalRadius_ + alt) * referenceCosine_)) *
                            kTPGeodesyRadiansToDegrees;
    return true;
}

void TPDistanceCalc::getRelativePosition(double* across, double* along, double lat1, double lon1, double alt,
                                         double heading, double lat2, double lon2) {
    double north = 0.0, east = 0.0, up = 0.0;
    if (!getLocalOffsets(lat1, lon1, alt, lat2, lon2, alt, &north, &east, &up)) {
        north = 0.0;
        east = 0.0;
    }
    const double r = std::sqrt(north * north + east * east);
    // The angle from north less the heading is the angle off the nose: a point 100 m east seen on
    // heading 180 gives -90 degrees, so across is -100 and along 0.
    const double theta = std::atan2(east, north) - heading * kTPGeodesyDegreesToRadians;
    if (across != nullptr) *across = r * std::sin(theta);
    if (along != nullptr) *along = r * std::cos(theta);
}

void TPDistanceCalc::propagate(double lat, double lon, double alt, double interval, double speed, double course,
                               double* outLatitude, double* outLongitude) {
    if (outLatitude == nullptr || outLongitude == nullptr) return;
    // Recentres on the start, as the end is not yet known, and does so even when the fix then
    // stays put.
    if (referenceLatitudeDegrees_ == 0.0 || isFarFromReference(lat)) recentre(lat);
    *outLatitude = lat;
    *outLongitude = lon;
    // Stated as what must hold, so a NaN in any of these also leaves the input position.
    if (!(lat > -90.0 && lat < 90.0 && interval > 0.0 && speed > 0.0 && course >= 0.0)) return;

    const double d = interval * speed;
    const double c = course * kTPGeodesyDegreesToRadians;
    double latitude =
        (std::cos(c) * d / (referenceMeridianRadius_ + alt) + lat * kTPGeodesyDegreesToRadians) *
        kTPGeodesyRadiansToDegrees;
    // The divisor shrinks with the cosine, so 50 km east from latitude 89.9999 makes hundreds of
    // turns; wrapLongitude reduces them.
    double longitude =
        (std::sin(c) * d / ((alt + referencePrimeVerticalRadius_) * referenceCosine_) +
         lon * kTPGeodesyDegreesToRadians) *
        kTPGeodesyRadiansToDegrees;

    // A run longer than half a turn over the poles: whole turns bring back the
    // same point, so reduce before the single fold below.
    if (std::fabs(latitude) > 270.0) latitude = std::remainder(latitude, 360.0);
    // One fold suffices up to 270, which becomes -90. For example 90.0004 at longitude 10 becomes
    // 89.9996 at 190, wrapped to -170.
    if (latitude > 90.0) {
        latitude = 180.0 - latitude;
        longitude += 180.0;
    } else if (latitude < -90.0) {
        latitude = -180.0 - latitude;
        longitude += 180.0;
    }
    *outLatitude = latitude;
    *outLongitude = wrapLongitude(longitude);
}
