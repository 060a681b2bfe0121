// Geodesy on the WGS-84 ellipsoid: distances between fixes, snapping a fix to
// a coarser grid, dead reckoning along the course, and ISO 6709 text.
//
// Short spans (at most 2 whole degrees apart in latitude and in longitude) are
// measured with the local radii of curvature at the mean latitude; longer ones
// with a great-circle (haversine) formula on a sphere.
//
// Thread rule: every function here may be called from any thread. All are pure
// except TPClientLocationPropagate, which serialises its callers on one
// process-wide calculator. A null pointer argument never crashes: distances
// answer -1.0, the notation answers null, the others write nothing.
#pragma once

#include "Client/TPClientTypes.h"

// WGS-84 and the numeric constants the routines are defined with.
constexpr double kTPGeodesySemiMajorAxis = 6378137.0;                 // a, metres
constexpr double kTPGeodesyEccentricitySquared = 0.00669437999014132;  // e²
constexpr double kTPGeodesyMeridianNumerator = 6335439.3272928195;    // a·(1 − e²), metres
constexpr double kTPGeodesyDegreesToRadians = 0.017453292519943295;
constexpr double kTPGeodesyRadiansToDegrees = 57.29577951308232;
constexpr double kTPGeodesyLowPrecisionRadius = 6367000.0;          // sphere, metres
constexpr double kTPGeodesyHighPrecisionEquatorialRadius = 6378160.0;  // metres
constexpr double kTPGeodesyHighPrecisionLatitudeTerm = 21000.0;        // metres
constexpr double kTPGeodesySquareRootOfTwo = 1.4142135623730951;

// Radii of curvature at a latitude in radians, metres.
double TPGeodesyMeridianRadius(double latitudeRadians);       // M(φ) = a(1 − e²) / w³
double TPGeodesyPrimeVerticalRadius(double latitudeRadians);  // N(φ) = a / w

// Longitude difference lon2 − lon1 in degrees, brought into [-180, 180] for
// longitudes given in [-180, 180].
double TPGeodesyLongitudeDifference(double lon1, double lon2);

// Distance in metres between two points (degrees). The flag chooses the
// latitude-dependent sphere radius for long spans; short spans are measured on
// the ellipsoid either way. Never negative; identical points give 0.
double TPCommonGetDistance(bool highPrecision, double lat1, double lon1, double lat2, double lon2);

// Snaps (*latitude, *longitude) down, toward negative infinity, to a grid of
// cells `cellMetres` high and wide. A cell that is not a positive finite size
// leaves the coordinate as it is.
void TPCommonSnapCoordinate(double* latitude, double* longitude, double cellMetres);

// True when both |latitude| and |longitude| are below 1e-7 degrees.
bool TPCommonIsCoordinateZero(double latitude, double longitude);

#ifdef __cplusplus
extern "C" {
#endif

// Low-precision distance between two coordinates, metres.
double TPClientGetDistanceCoordinates(TPLocationCoordinate2D from, TPLocationCoordinate2D to);

// High-precision distance between two records' coordinates, metres; altitude
// plays no part. -1.0 when either pointer is null.
double TPClientGetDistanceHighPrecision(const TPClientLocation* from, const TPClientLocation* to);

// ISO 6709 text of a record: "+DD.DDDD+DDD.DDDD/" and, when the vertical
// accuracy is not negative, the altitude "+AAA.AAA" before the slash. The
// caller owns the string and releases it with free(). Null for a null record
// or when memory runs out.
char* TPClientCreateIso6709Notation(const TPClientLocation* location);

// Copies *source to *destination (which may be the same record) and, when the
// diagonal of a `resolution`-metre cell exceeds the horizontal accuracy (a
// negative accuracy always does), snaps the coordinate to that grid and sets
// the horizontal accuracy to the diagonal. A resolution that is not a positive
// finite size only copies.
void TPClientLocationSnapToResolution(const TPClientLocation* source, TPClientLocation* destination,
                                      double resolution);

// Copies *source to *destination (which may be the same record), moves the
// coordinate along the course at the speed for `interval` seconds when the fix
// has a speed above 0 and a known course, and adds the interval to the
// timestamp. A negative interval only moves the timestamp back.
void TPClientLocationPropagate(const TPClientLocation* source, TPClientLocation* destination, double interval);

#ifdef __cplusplus
}  // extern "C"
#endif
