#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "Framework/Terrapos/Geodesy/TPDistanceCalc.h"
#include "System/Base/TPThreadAnnotations.h"

namespace {

double curvatureTerm(double latitudeRadians) {
    const double s = std::sin(latitudeRadians);
    return std::sqrt(1.0 - kTPGeodesyEccentricitySquared * s * s);
}

// floor(value / step) * step with the floor and the product in extended
// precision, so that a coordinate on a grid line stays on it more often than
// a double product would allow.
double snapDown(double value, double step) {
    const double quotient = value / step;
    const long double snapped = std::floor(static_cast<long double>(quotient)) * static_cast<long double>(step);
    return static_cast<double>(snapped);
}

// The one calculator behind TPClientLocationPropagate. Created on first use
// (std::call_once), destroyed at process exit; every use holds `mutex`
// because each propagation may re-centre the calculator.
struct SharedCalculator {
    TPStdMutex mutex;
    std::optional<TPDistanceCalc> calculator TP_GUARDED_BY(mutex);
};

SharedCalculator& sharedCalculator() {
    static SharedCalculator shared;
    static std::once_flag once;
    std::call_once(once, [] {
        TPLockGuard lock(shared.mutex);
        shared.calculator.emplace();
    });
    return shared;
}

}  // namespace

double TPGeodesyMeridianRadius(double latitudeRadians) {
    const double w = curvatureTerm(latitudeRadians);
    return kTPGeodesyMeridianNumerator / (w * w * w);
}

double TPGeodesyPrimeVerticalRadius(double latitudeRadians) {
    return kTPGeodesySemiMajorAxis / curvatureTerm(latitudeRadians);
}

double TPGeodesyLongitudeDifference(double lon1, double lon2) {
    if (lon1 < 0.0) lon1 += 360.0;
    if (lon2 < 0.0) lon2 += 360.0;
    double difference = lon2 - lon1;
    if (difference > 180.0) {
        difference += -360.0;
    } else if (difference < -180.0) {
        difference += 360.0;
    }
    return difference;
}

namespace {
constexpr double kTPGeodesyHalfPi = 1.5707963267948966;
}  // namespace

double TPCommonGetDistance(bool highPrecision, double lat1, double lon1, double lat2, double lon2) {
    const double meanLatitude = ((lat1 + lat2) * kTPGeodesyDegreesToRadians) * 0.5;
    const double deltaLatitude = (lat2 - lat1) * kTPGeodesyDegreesToRadians;
    const double longitudeDifference = TPGeodesyLongitudeDifference(lon1, lon2);
    const double deltaLongitude = longitudeDifference * kTPGeodesyDegreesToRadians;

    // Whole degrees apart, truncated toward zero. Truncating in double keeps
    // huge or NaN inputs defined; they fall through to the haversine.
    const double wholeLatitudeSpan = std::fabs(std::trunc(lat1) - std::trunc(lat2));
    const double wholeLongitudeSpan = std::fabs(std::trunc(longitudeDifference));
    if (wholeLatitudeSpan <= 2.0 && wholeLongitudeSpan <= 2.0) {
        const double s = std::sin(meanLatitude);
        const double c = std::cos(meanLatitude);
        const double w = std::sqrt(1.0 - kTPGeodesyEccentricitySquared * s * s);
        const double meridian = kTPGeodesyMeridianNumerator / (w * w * w);
        const double primeVertical = kTPGeodesySemiMajorAxis / w;
        const double east = deltaLongitude * primeVertical * c;
        const double north = deltaLatitude * meridian;
        return std::sqrt(east * east + north * north);
    }

    double sinMean, cosMean;
    ::sincos(meanLatitude, &sinMean, &cosMean);
    const double radius = highPrecision ? kTPGeodesyHighPrecisionEquatorialRadius -
                                              kTPGeodesyHighPrecisionLatitudeTerm * sinMean
                                        : kTPGeodesyLowPrecisionRadius;
    const double sinHalfLatitude = std::sin(deltaLatitude / 2.0);
    const double sinHalfLongitude = std::sin(deltaLongitude / 2.0);
    // cos φ1 · cos φ2 = cos²(φm) − sin²(Δφ/2), factored to keep its relative precision.
    const double cosProduct = (cosMean - sinHalfLatitude) * (cosMean + sinHalfLatitude);
    const double h = sinHalfLatitude * sinHalfLatitude + cosProduct * sinHalfLongitude * sinHalfLongitude;
    // The clamps absorb rounding just outside [0, 1]; they must not turn a
    // NaN coordinate into a distance of 0. The half angle is
    // atan2(sqrt(h), sqrt(1 - h)); one asin gives it for less, taken on the
    // side where asin is well-conditioned (its slope grows without bound
    // towards 1, so past h = 1/2 the complement is used).
    if (std::isnan(h)) return h;
    const double clamped = std::clamp(h, 0.0, 1.0);
    const double halfAngle =
        clamped <= 0.5 ? std::asin(std::sqrt(clamped)) : kTPGeodesyHalfPi - std::asin(std::sqrt(1.0 - clamped));
    return radius * 2.0 * halfAngle;
}

void TPCommonSnapCoordinate(double* latitude, double* longitude, double cellMetres) {
    if (latitude == nullptr || longitude == nullptr) return;
    // A zero, negative or non-finite cell would divide by zero or snap upward.
    if (!(cellMetres > 0.0) || !std::isfinite(cellMetres)) return;

    // Whole metres per degree of latitude at the input latitude.
    const double metresPerDegreeLatitude =
        std::trunc(TPGeodesyMeridianRadius(*latitude * kTPGeodesyDegreesToRadians) * kTPGeodesyDegreesToRadians);
    const double latitudeStep = metresPerDegreeLatitude > 0.0 ? cellMetres / metresPerDegreeLatitude : cellMetres;
    double snappedLatitude = snapDown(*latitude, latitudeStep);
    // The cell that holds the south pole ends there: snapping down must not
    // leave the valid range.
    if (snappedLatitude < -90.0) snappedLatitude = -90.0;

    // Whole metres per degree of longitude at the snapped latitude.
    const double phi = snappedLatitude * kTPGeodesyDegreesToRadians;
    const double metresPerDegreeLongitude =
        std::trunc(std::cos(phi) * kTPGeodesyDegreesToRadians * TPGeodesyPrimeVerticalRadius(phi));
    double snappedLongitude;
    if (metresPerDegreeLongitude > 0.0) {
        snappedLongitude = snapDown(*longitude, cellMetres / metresPerDegreeLongitude);
    } else {
        // At a pole every meridian meets: one cell spans all longitudes, and
        // a step of `cellMetres` degrees would leave the valid range.
        snappedLongitude = std::isnan(*longitude) ? *longitude : 0.0;
    }
    // Near the poles a cell can be wider than the distance to the
    // antimeridian: the cell that holds it ends there, as at the south pole,
    // and 180 is the same meridian as -180.
    if (snappedLongitude < -180.0) snappedLongitude = -180.0;
    if (snappedLongitude >= 180.0) snappedLongitude -= 360.0;

    *latitude = snappedLatitude;
    *longitude = snappedLongitude;
}

bool TPCommonIsCoordinateZero(double latitude, double longitude) {
    return std::fabs(latitude) < 1e-7 && std::fabs(longitude) < 1e-7;
}

extern "C" {

double TPClientGetDistanceCoordinates(TPLocationCoordinate2D from, TPLocationCoordinate2D to) {
    return TPCommonGetDistance(false, from.latitude, from.longitude, to.latitude, to.longitude);
}

double TPClientGetDistanceHighPrecision(const TPClientLocation* from, const TPClientLocation* to) {
    if (from == nullptr || to == nullptr) return -1.0;
    return TPCommonGetDistance(true, from->coordinate.latitude, from->coordinate.longitude, to->coordinate.latitude,
                               to->coordinate.longitude);
}

char* TPClientCreateIso6709Notation(const TPClientLocation* location) {
    if (location == nullptr) return nullptr;
    const double latitude = location->coordinate.latitude;
    const double longitude = location->coordinate.longitude;
    const double altitude = location->altitude;
    // A NaN accuracy is not "below zero", so it keeps the altitude.
    const bool withAltitude = !(location->verticalAccuracy < 0.0);

    auto format = [&](char* buffer, size_t size) {
        return withAltitude ? std::snprintf(buffer, size, "%+08.4lf%+09.4lf%+08.3lf/", latitude, longitude, altitude)
                            : std::snprintf(buffer, size, "%+08.4lf%+09.4lf/", latitude, longitude);
    };
    const int length = format(nullptr, 0);
    if (length < 0) return nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    format(text, static_cast<size_t>(length) + 1);
    return text;
}

void TPClientLocationSnapToResolution(const TPClientLocation* source, TPClientLocation* destination,
                                      double resolution) {
    if (source == nullptr || destination == nullptr) return;
    TPClientLocation location;
    std::memcpy(&location, source, sizeof location);
    if (resolution > 0.0 && std::isfinite(resolution)) {
        const double diagonal = resolution * kTPGeodesySquareRootOfTwo;
        // A negative (unknown) accuracy always compares below the diagonal.
        if (diagonal > location.horizontalAccuracy) {
            double latitude = location.coordinate.latitude;
            double longitude = location.coordinate.longitude;
            TPCommonSnapCoordinate(&latitude, &longitude, resolution);
            location.coordinate.latitude = latitude;
            location.coordinate.longitude = longitude;
            location.horizontalAccuracy = diagonal;
        }
    }
    std::memcpy(destination, &location, sizeof location);
}

void TPClientLocationPropagate(const TPClientLocation* source, TPClientLocation* destination, double interval) {
    if (source == nullptr || destination == nullptr) return;
    TPClientLocation location;
    std::memcpy(&location, source, sizeof location);
    if (location.speed > 0.0 && interval != 0.0 && location.course >= 0.0) {
        double latitude = location.coordinate.latitude;
        double longitude = location.coordinate.longitude;
        {
            SharedCalculator& shared = sharedCalculator();
            TPLockGuard lock(shared.mutex);
            shared.calculator->propagate(location.coordinate.latitude, location.coordinate.longitude, 0.0, interval,
                                         location.speed, location.course, &latitude, &longitude);
        }
        location.coordinate.latitude = latitude;
        location.coordinate.longitude = longitude;
    }
    location.timestamp += interval;
    std::memcpy(destination, &location, sizeof location);
}

}  // extern "C"
