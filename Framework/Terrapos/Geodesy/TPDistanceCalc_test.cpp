#include "Framework/Terrapos/Geodesy/TPDistanceCalc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Metres between two nearby points, for comparing positions.
double gap(double lat1, double lon1, double lat2, double lon2) {
    return TPCommonGetDistance(true, lat1, lon1, lat2, lon2);
}

void expectCentredOn(const TPDistanceCalc& calc, double latitude) {
    const double phi = latitude * kTPGeodesyDegreesToRadians;
    EXPECT_EQ(calc.referenceLatitudeDegrees(), latitude);
    EXPECT_EQ(calc.referenceLatitudeRadians(), phi);
    EXPECT_EQ(calc.referenceMeridianRadius(), TPGeodesyMeridianRadius(phi));
    EXPECT_EQ(calc.referencePrimeVerticalRadius(), TPGeodesyPrimeVerticalRadius(phi));
    EXPECT_EQ(calc.referenceCosine(), std::cos(phi));
}

TEST(TPDistanceCalc, Construction) {
    const TPDistanceCalc fresh;
    EXPECT_EQ(fresh.referenceMeridianRadius(), 6335439.3272928195);
    EXPECT_EQ(fresh.referencePrimeVerticalRadius(), 6378137.0);
    EXPECT_EQ(fresh.referenceLatitudeRadians(), 0.0);
    EXPECT_EQ(fresh.referenceLatitudeDegrees(), 0.0);
    EXPECT_EQ(fresh.referenceCosine(), 1.0);

    const double latitude = 52.25;
    const TPDistanceCalc centred(latitude);
    expectCentredOn(centred, latitude);
    // Radii at 45°, WGS-84: M = 6367381.8 m, N = 6388838.3 m.
    const TPDistanceCalc mid(45.0);
    EXPECT_NEAR(mid.referenceMeridianRadius(), 6367381.82, 0.01);
    EXPECT_NEAR(mid.referencePrimeVerticalRadius(), 6388838.29, 0.01);
}

TEST(TPDistanceCalc, RecentringRule) {
    double lat, lon;
    struct Step {
        const char* name;
        double latitude;   // propagate input
        double reference;  // expected reference afterwards
    } const steps[] = {
        {"first use re-centres", 10.0, 10.0},
        {"within 0.005 keeps", 10.004, 10.0},
        {"beyond 0.005 re-centres", 10.0051, 10.0051},
        {"back down re-centres", 10.0, 10.0},
        {"far away re-centres", -45.0, -45.0},
    };
    TPDistanceCalc calc;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        calc.propagate(step.latitude, 0.0, 0.0, 1.0, 1.0, 0.0, &lat, &lon);
        expectCentredOn(calc, step.reference);
    }

    // A reference of exactly 0.0 means "none": it is replaced even by a
    // latitude within 0.005 degrees of it.
    TPDistanceCalc equator;
    equator.propagate(0.001, 0.0, 0.0, 1.0, 1.0, 0.0, &lat, &lon);
    expectCentredOn(equator, 0.001);
    // propagate re-centres even when it then does not move the fix.
    TPDistanceCalc idle;
    idle.propagate(33.0, 0.0, 0.0, -5.0, 1.0, 0.0, &lat, &lon);
    expectCentredOn(idle, 33.0);
}

TEST(TPDistanceCalc, LocalOffsetsRecentreOnTheMeanLatitude) {
    TPDistanceCalc calc;
    double north, east, up;
    ASSERT_TRUE(calc.getLocalOffsets(20.0, 0.0, 0.0, 21.0, 0.0, 0.0, &north, &east, &up));
    expectCentredOn(calc, 20.5);
    // The test is against the first point only: 20.504 is near enough.
    ASSERT_TRUE(calc.getLocalOffsets(20.504, 0.0, 0.0, 22.0, 0.0, 0.0, &north, &east, &up));
    expectCentredOn(calc, 20.5);
    ASSERT_TRUE(calc.getLocalOffsets(20.506, 0.0, 0.0, 22.0, 0.0, 0.0, &north, &east, &up));
    expectCentredOn(calc, (20.506 + 22.0) * 0.5);
}

TEST(TPDistanceCalc, LateralOffsetRecentresOnlyOnTheBandTest) {
    double lat = 0.5, lon = 0.0;
    TPDistanceCalc calc;  // reference 0.0, not replaced for lat0 within 0.005
    ASSERT_TRUE(calc.getLateralOffsetCoordinate(&lat, &lon, 0.003, 0.0, 0.0, 0.0, 10.0));
    EXPECT_EQ(calc.referenceLatitudeDegrees(), 0.0);
    lat = 1.2;
    ASSERT_TRUE(calc.getLateralOffsetCoordinate(&lat, &lon, 1.0, 0.0, 0.0, 0.0, 10.0));
    expectCentredOn(calc, 1.1);  // mean of lat0 and the latitude on entry
}

TEST(TPDistanceCalc, NotANumberDoesNotPinTheReference) {
    TPDistanceCalc calc;
    double lat, lon;
    calc.propagate(kNaN, 0.0, 0.0, 1.0, 1.0, 0.0, &lat, &lon);
    EXPECT_TRUE(std::isnan(lat));
    calc.propagate(40.0, 0.0, 0.0, 1.0, 1.0, 0.0, &lat, &lon);
    expectCentredOn(calc, 40.0);
    EXPECT_FALSE(std::isnan(lat));
}

// Distance and azimuth of the local offsets against GeographicLib, produced
// once with: echo "lat1 lon1 lat2 lon2" | GeodSolve -i -p 6 (azi1, s12). The
// local plane is within 0.05% in distance and 0.05° in azimuth at these spans.
TEST(TPDistanceCalc, LocalOffsetsAgainstOracle) {
    struct Row {
        double lat1, lon1, lat2, lon2;
        double azimuth, distance;  // GeodSolve
    } const rows[] = {
        {45, 10, 45.01, 10.01, 35.34939125484, 1362.572406},
        {-33.9, 18.4, -33.95, 18.3, -120.98298621708, 10782.304735},
        {60, 179.99, 60.02, -179.98, 36.89486893063, 2786.696764},  // across the antimeridian
        {0, 0, 0.001, 0, 0.0, 110.574276},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.lat1 << "," << row.lon1 << " -> " << row.lat2 << "," << row.lon2);
        TPDistanceCalc calc;
        double north, east, up;
        ASSERT_TRUE(calc.getLocalOffsets(row.lat1, row.lon1, 100.0, row.lat2, row.lon2, 250.0, &north, &east, &up));
        EXPECT_EQ(up, 150.0);
        // 100 m of altitude lengthens the horizontal offsets by 100/R.
        const double horizontal = std::hypot(north, east) / (1.0 + 100.0 / 6.37e6);
        EXPECT_NEAR(horizontal, row.distance, 5e-4 * row.distance);
        EXPECT_NEAR(std::atan2(east, north) * kTPGeodesyRadiansToDegrees, row.azimuth, 0.05);
        EXPECT_NEAR(calc.getDistance2D(row.lat1, row.lon1, row.lat2, row.lon2, 0.0), row.distance,
                    5e-4 * row.distance);
        EXPECT_NEAR(calc.getDistance3D(row.lat1, row.lon1, 0.0, row.lat2, row.lon2, 0.0), row.distance,
                    5e-4 * row.distance);
    }
}

TEST(TPDistanceCalc, FarPointsFallBackToTheHaversine) {
    TPDistanceCalc calc;
    double north = 7.0, east = 8.0, up = 9.0;
    EXPECT_FALSE(calc.getLocalOffsets(10.0, 0.0, 0.0, 12.5, 0.0, 0.0, &north, &east, &up));
    EXPECT_EQ(north, 7.0);
    EXPECT_EQ(east, 8.0);
    EXPECT_EQ(up, 9.0);
    EXPECT_EQ(calc.getDistance3D(10.0, 0.0, 0.0, 12.5, 0.0, 5000.0), TPCommonGetDistance(true, 10, 0, 12.5, 0));
    EXPECT_EQ(calc.getDistance2D(10.0, 0.0, 12.5, 0.0, 100.0), TPCommonGetDistance(true, 10, 0, 12.5, 0));
    // Exactly 2 degrees is still local.
    EXPECT_TRUE(calc.getLocalOffsets(10.0, 0.0, 0.0, 12.0, 0.0, 0.0, &north, &east, &up));
    EXPECT_FALSE(calc.getLocalOffsets(10.0, 0.0, 0.0, 12.0, 0.0, 0.0, nullptr, &east, &up));
    // Vertical term.
    EXPECT_NEAR(calc.getDistance3D(10.0, 0.0, 0.0, 10.0, 0.0, 30.0), 30.0, 1e-9);
}

// Points found with GeodSolve's direct problem, produced once with
//   echo "lat0 lon0 azimuth distance" | GeodSolve -p 12
// for bearing 0 and ±100 m (azimuths 90 and 270) and bearing 45, 2000 m.
TEST(TPDistanceCalc, LateralOffsetAgainstOracle) {
    struct Row {
        double lat0, lon0, bearing, distance;
        double lat, lon;  // GeodSolve
        double tolerance;  // metres
    } const rows[] = {
        {45, 10, 0, 100, 44.999999992957775, 10.001268281724595, 0.01},   // right of north is east
        {45, 10, 0, -100, 44.999999992957775, 9.998731718275405, 0.01},  // left is west
        {-20, 30, 45, 2000, -20.012774170801027, 30.013515213156541, 0.3},  // plane error ~d²·tan φ/2R = 0.11 m
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.lat0 << "," << row.lon0 << " bearing " << row.bearing << " "
                                        << row.distance);
        TPDistanceCalc calc;
        double lat = row.lat0, lon = 0.0;
        ASSERT_TRUE(calc.getLateralOffsetCoordinate(&lat, &lon, row.lat0, row.lon0, 0.0, row.bearing, row.distance));
        EXPECT_LT(gap(lat, lon, row.lat, row.lon), row.tolerance);
    }

    TPDistanceCalc calc;
    double lat = 1.0, lon = 2.0;
    EXPECT_FALSE(calc.getLateralOffsetCoordinate(&lat, &lon, 45, 10, 0, -1.0, 100));     // unknown bearing
    EXPECT_FALSE(calc.getLateralOffsetCoordinate(&lat, &lon, 45, 10, 0, 0.0, 50000.1));  // too far
    EXPECT_EQ(lat, 1.0);
    EXPECT_EQ(lon, 2.0);
    EXPECT_TRUE(calc.getLateralOffsetCoordinate(&lat, &lon, 45, 10, 0, 0.0, -60000.0));  // only the positive limit
}

TEST(TPDistanceCalc, RelativePosition) {
    const double east100 = 100.0 / (TPGeodesyPrimeVerticalRadius(45.0 * kTPGeodesyDegreesToRadians) *
                                    std::cos(45.0 * kTPGeodesyDegreesToRadians)) *
                           kTPGeodesyRadiansToDegrees;
    struct Row {
        const char* name;
        double heading, lat2, lon2;
        double across, along;
    } const rows[] = {
        {"ahead", 90.0, 45.0, 10.0 + east100, 0.0, 100.0},
        {"behind", 270.0, 45.0, 10.0 + east100, 0.0, -100.0},
        {"to the left", 180.0, 45.0, 10.0 + east100, -100.0, 0.0},
        {"to the right", 0.0, 45.0, 10.0 + east100, 100.0, 0.0},
        {"too far", 0.0, 48.0, 10.0, 0.0, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPDistanceCalc calc(45.0);
        double across = kNaN, along = kNaN;
        calc.getRelativePosition(&across, &along, 45.0, 10.0, 0.0, row.heading, row.lat2, row.lon2);
        EXPECT_NEAR(across, row.across, 1e-6);
        EXPECT_NEAR(along, row.along, 1e-6);
    }
}

// Dead-reckoned positions against GeodSolve's direct problem, produced once
// with: echo "lat lon course speed*interval" | GeodSolve -p 12. The plane
// moves in a straight line in latitude and longitude, ignoring the
// convergence of meridians, so it is off by about d²·tan φ / 2R (0.08 m for
// 1 km at 45°, 0.5 m for 3 km at 34°); along a meridian it is exact.
TEST(TPDistanceCalc, PropagateAgainstOracle) {
    struct Row {
        const char* name;
        double lat, lon, course, speed, interval;
        double expectedLat, expectedLon;  // GeodSolve
        double tolerance;                 // metres
    } const rows[] = {
        {"north from the origin", 0, 0, 0, 10, 10, 0.00090436947705, 0.0, 0.001},
        {"north-east at 45", 45, 10, 45, 20, 50, 45.00636242185246, 10.00896909876603, 0.2},
        {"south-south-west", -33.9, 18.4, 200, 30, 100, -33.92541472988950, 18.38890331061228, 1.0},
        {"east over the antimeridian", 60, 179.99, 90, 50, 20, 59.999998784344022, -179.992078853989909, 0.3},
        {"west, short", 10, 20, 270, 5, 7, 9.99999999984693, 19.99968077158877, 0.01},
        {"east at the equator over the antimeridian", 0, 179.9999, 90, 100, 1, 0.0, -179.99920168471587, 0.001},
        {"over the north pole", 89.9995, 10, 0, 100, 1, 89.99960469659695, -170.0, 0.001},
        {"over the south pole", -89.9995, -170, 180, 100, 1, -89.99960469659695, 10.0, 0.001},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPDistanceCalc calc;
        double lat, lon;
        calc.propagate(row.lat, row.lon, 0.0, row.interval, row.speed, row.course, &lat, &lon);
        EXPECT_LT(gap(lat, lon, row.expectedLat, row.expectedLon), row.tolerance)
            << "got " << lat << "," << lon;
        EXPECT_GE(lat, -90.0);
        EXPECT_LE(lat, 90.0);
        EXPECT_GT(lon, -180.0);
        EXPECT_LE(lon, 180.0);
    }
}

TEST(TPDistanceCalc, PropagateLeavesFixesThatCannotMove) {
    struct Row {
        const char* name;
        double lat, interval, speed, course;
    } const rows[] = {
        {"at the north pole", 90.0, 1, 1, 0},  {"at the south pole", -90.0, 1, 1, 0},
        {"zero interval", 10.0, 0, 1, 0},      {"negative interval", 10.0, -1, 1, 0},
        {"no speed", 10.0, 1, 0, 0},           {"unknown course", 10.0, 1, 1, -1},
        {"not a number", kNaN, 1, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPDistanceCalc calc;
        double lat = 0, lon = 0;
        calc.propagate(row.lat, 33.0, 0.0, row.interval, row.speed, row.course, &lat, &lon);
        if (std::isnan(row.lat)) {
            EXPECT_TRUE(std::isnan(lat));
        } else {
            EXPECT_EQ(lat, row.lat);
        }
        EXPECT_EQ(lon, 33.0);
    }
}

TEST(TPDistanceCalc, PropagateFarBeyondAPoleStaysInRange) {
    struct Row {
        double lat, lon, course, distance;
    } const rows[] = {
        {80.0, 0.0, 0.0, 1.5e7},     // more than half a turn of latitude
        {-80.0, 0.0, 180.0, 4.0e7},  // a whole turn and more
        {89.9999, 0.0, 90.0, 5e4},   // east near a pole: many turns of longitude
        {10.0, 0.0, 30.0, 1e12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.lat << " course " << row.course << " " << row.distance);
        TPDistanceCalc calc;
        double lat, lon;
        calc.propagate(row.lat, row.lon, 0.0, 1.0, row.distance, row.course, &lat, &lon);
        EXPECT_GE(lat, -90.0);
        EXPECT_LE(lat, 90.0);
        EXPECT_GT(lon, -180.0);
        EXPECT_LE(lon, 180.0);
    }
    // A whole turn along a meridian comes back to the start, longitude intact.
    TPDistanceCalc calc;
    double lat, lon;
    const double turn = 2.0 * M_PI * TPGeodesyMeridianRadius(10.0 * kTPGeodesyDegreesToRadians);
    calc.propagate(10.0, 25.0, 0.0, 1.0, turn, 0.0, &lat, &lon);
    EXPECT_NEAR(lat, 10.0, 1e-9);
    EXPECT_NEAR(lon, 25.0, 1e-9);
}

}  // namespace
