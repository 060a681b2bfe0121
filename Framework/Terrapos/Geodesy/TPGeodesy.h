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

#include <terrapos/terrapos.h>

#include "Protocol/TPClientTypes.h"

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

// The exported routines (TPCommonGetDistance, TPCommonSnapCoordinate,
// TPCommonIsCoordinateZero and the record functions TPClientGetDistance...,
// TPClientCreateIso6709Notation, TPClientLocationSnapToResolution,
// TPClientLocationPropagate) are declared in the public C header.
