// A local-tangent-plane calculator that caches the radii of curvature and the
// cosine for a reference latitude, so that a run of nearby fixes costs at most
// one sine and one cosine per call.
//
// Thread rule: not thread-safe. Almost every operation may re-centre the
// cached reference, so one calculator must not be used by two threads at once.
//
// Re-centring: getLocalOffsets and propagate re-centre when no reference is
// set (reference latitude exactly 0.0) or when the first point's latitude is
// more than 0.005 degrees from it; getLateralOffsetCoordinate re-centres only
// on the 0.005-degree test. A reference that is not a number always counts as
// too far away, so one bad input cannot pin the calculator to NaN radii.
#pragma once

class TPDistanceCalc {
public:
    // No reference yet: the radii of the equator, latitude 0.
    TPDistanceCalc();
    // Centred on `referenceLatitude` (degrees).
    explicit TPDistanceCalc(const double& referenceLatitude);
    virtual ~TPDistanceCalc();

    TPDistanceCalc(const TPDistanceCalc&) = default;
    TPDistanceCalc& operator=(const TPDistanceCalc&) = default;

    // North, east and up offsets in metres of point 2 from point 1 (degrees,
    // metres). False, outputs untouched, when the latitudes are more than 2
    // degrees apart or an output pointer is null.
    bool getLocalOffsets(double lat1, double lon1, double alt1, double lat2, double lon2, double alt2, double* north,
                         double* east, double* up);

    // Straight-line distance from the local offsets; the high-precision
    // great-circle distance (altitudes ignored) when they are refused.
    double getDistance3D(double lat1, double lon1, double alt1, double lat2, double lon2, double alt2);
    // As getDistance3D without the vertical term, both points at `alt`.
    double getDistance2D(double lat1, double lon1, double lat2, double lon2, double alt);

    // The point `distance` metres perpendicular to `bearing` (degrees) from
    // (lat0, lon0): to the right for positive distances, to the left for
    // negative ones. *latitude is read on entry (its mean with lat0 is the
    // re-centring latitude) and written on success. False, nothing written,
    // when bearing < 0, distance > 50000 or an output pointer is null.
    bool getLateralOffsetCoordinate(double* latitude, double* longitude, double lat0, double lon0, double alt,
                                    double bearing, double distance);

    // Point 2 seen from point 1 in a frame turned to `heading` (degrees):
    // across (to the right) and along (ahead), metres. Both are 0 when the
    // points are more than 2 degrees of latitude apart.
    void getRelativePosition(double* across, double* along, double lat1, double lon1, double alt, double heading,
                             double lat2, double lon2);

    // Dead reckoning: the position after `interval` seconds at `speed` m/s on
    // `course` degrees. The input position unless -90 < lat < 90, interval > 0,
    // speed > 0 and course >= 0. Crossing a pole folds the latitude back and
    // turns the longitude by 180 degrees; the longitude ends in (-180, 180].
    void propagate(double lat, double lon, double alt, double interval, double speed, double course,
                   double* outLatitude, double* outLongitude);

    // The cached reference, for inspection.
    double referenceMeridianRadius() const { return referenceMeridianRadius_; }
    double referencePrimeVerticalRadius() const { return referencePrimeVerticalRadius_; }
    double referenceLatitudeRadians() const { return referenceLatitudeRadians_; }
    double referenceLatitudeDegrees() const { return referenceLatitudeDegrees_; }
    double referenceCosine() const { return referenceCosine_; }

private:
    // True when `latitude` is more than 0.005 degrees from the reference (or
    // either is not a number).
    bool isFarFromReference(double latitude) const;
    // Sets every cached field for `latitude` (degrees).
    void recentre(double latitude);

    // The five cached doubles, in this order; changed by every re-centring.
    double referenceMeridianRadius_;       // M at the reference latitude, metres
    double referencePrimeVerticalRadius_;  // N at the reference latitude, metres
    double referenceLatitudeRadians_;
    double referenceLatitudeDegrees_;      // 0.0: no reference set yet
    double referenceCosine_;
};
