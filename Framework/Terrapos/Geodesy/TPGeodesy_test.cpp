#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Framework/Terrapos/Geodesy/TPDistanceCalc.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The record is packed and its doubles misaligned; gtest's comparison macros
// bind references, so record fields are passed to them as values (+field).

// A record with the field defaults of the invalid-location template.
TPClientLocation makeLocation(double latitude, double longitude) {
    TPClientLocation location;
    std::memset(&location, 0, sizeof location);
    location.suitability = 65535;
    location.coordinate = {latitude, longitude};
    location.horizontalAccuracy = -1.0;
    location.verticalAccuracy = -1.0;
    location.speed = -1.0;
    location.speedAccuracy = -1.0;
    location.course = -1.0;
    location.courseAccuracy = -1.0;
    location.timestamp = -1.0;
    location.lifespan = -1.0;
    location.rawCourse = -1.0;
    location.floor = 2147483647;
    return location;
}

std::string iso6709(const TPClientLocation& location) {
    char* text = TPClientCreateIso6709Notation(&location);
    if (text == nullptr) return "<null>";
    std::string result(text);
    std::free(text);
    return result;
}

// Ellipsoidal distances from GeographicLib's GeodSolve, produced once with
//   echo "lat1 lon1 lat2 lon2" | GeodSolve -i -p 6
// (third output column, metres). Short spans are measured with the local radii
// at the mean latitude, which ignores the curvature change across the span and
// the convergence of meridians: within 3e-4 of the ellipsoid up to 2-3 degrees.
// Long spans use a sphere (radius 6367000 m, or 6378160 − 21000·sin φm), which
// is within 1% of the ellipsoid.
struct DistanceRow {
    double lat1, lon1, lat2, lon2;
    double ellipsoidal;    // GeodSolve
    bool shortSpan;        // measured on the local radii
};

constexpr double kShortSpanTolerance = 3e-4;  // relative
constexpr double kLongSpanTolerance = 1e-2;   // relative

const DistanceRow kDistanceRows[] = {
    {0, 0, 2, 0, 221149.453, true},                     // 2 whole degrees: still short
    {0, 0, 0, 2, 222638.982, true},
    {45, 10, 46, 11, 135869.091, true},
    {60, 20, 61.5, 22.5, 215655.799, true},             // 2.5 degrees truncates to 2
    {-33.9, 18.4, -34.5, 19.9, 153435.266, true},
    {0, 179.5, 0, -179.5, 111319.491, true},            // across the antimeridian
    {51.5, -0.1, 51.5005, -0.1005, 65.575, true},
    {-89.5, 0, -89.9, 2, 44686.082, true},
    {0, 0, 3, 0, 331725.870, false},                    // 3 whole degrees: long
    {40.7, -74.0, 51.5, -0.1, 5587819.517, false},
    {-33.9, 151.2, -37.8, 144.9, 714634.330, false},
    {10, 170, -10, -170, 3130218.198, false},           // long, across the antimeridian
    {89, 0, 89, 180, 223387.730, false},                // over the north pole
    {0, 0, 0, 179, 19926188.852, false},
    {-60, -70, -62, -58, 685276.368, false},
};

TEST(TPGeodesyDistance, AgreesWithEllipsoidalOracle) {
    for (const DistanceRow& row : kDistanceRows) {
        SCOPED_TRACE(testing::Message() << row.lat1 << "," << row.lon1 << " -> " << row.lat2 << "," << row.lon2);
        const double tolerance = (row.shortSpan ? kShortSpanTolerance : kLongSpanTolerance) * row.ellipsoidal;
        const double high = TPCommonGetDistance(true, row.lat1, row.lon1, row.lat2, row.lon2);
        const double low = TPCommonGetDistance(false, row.lat1, row.lon1, row.lat2, row.lon2);
        EXPECT_NEAR(high, row.ellipsoidal, tolerance);
        EXPECT_NEAR(low, row.ellipsoidal, tolerance);
        // Short spans do not depend on the flag; long ones do.
        if (row.shortSpan) {
            EXPECT_EQ(high, low);
        } else {
            EXPECT_NE(high, low);
        }
        // Symmetric.
        EXPECT_NEAR(TPCommonGetDistance(true, row.lat2, row.lon2, row.lat1, row.lon1), high, 1e-6 * high);
    }
}

// The central angle as asin(sqrt(h)) gives the oracle rows' distances of the
// atan2(sqrt(h), sqrt(1 - h)) form it replaced to within one unit in the last
// place.
TEST(TPGeodesyDistance, TheCheaperAngleMatchesTheAtan2Form) {
    auto atan2Form = [](bool highPrecision, double lat1, double lon1, double lat2, double lon2) {
        const double rad = kTPGeodesyDegreesToRadians;
        const double meanLatitude = (lat1 + lat2) * rad * 0.5;
        const double radius = highPrecision ? kTPGeodesyHighPrecisionEquatorialRadius -
                                                  kTPGeodesyHighPrecisionLatitudeTerm * std::sin(meanLatitude)
                                            : kTPGeodesyLowPrecisionRadius;
        const double sLat = std::sin((lat2 - lat1) * rad / 2.0);
        const double sLon = std::sin(TPGeodesyLongitudeDifference(lon1, lon2) * rad / 2.0);
        const double h = sLat * sLat + std::cos(lat1 * rad) * std::cos(lat2 * rad) * sLon * sLon;
        return radius * 2.0 * std::atan2(std::sqrt(std::max(0.0, h)), std::sqrt(std::max(0.0, 1.0 - h)));
    };
    auto ulps = [](double a, double b) {
        int64_t ia, ib;
        std::memcpy(&ia, &a, sizeof a);
        std::memcpy(&ib, &b, sizeof b);
        return ia > ib ? ia - ib : ib - ia;
    };
    for (const DistanceRow& row : kDistanceRows) {
        if (row.shortSpan) continue;
        for (bool high : {false, true})
            EXPECT_LE(ulps(TPCommonGetDistance(high, row.lat1, row.lon1, row.lat2, row.lon2),
                           atan2Form(high, row.lat1, row.lon1, row.lat2, row.lon2)),
                      1)
                << row.lat1 << "," << row.lon1 << " -> " << row.lat2 << "," << row.lon2;
    }
    // Elsewhere the two forms round differently; both stay within a few
    // micrometres of the same formula in long double (the old form's own
    // worst case, near antipodes, is 1.3 micrometres).
    auto reference = [](bool highPrecision, long double lat1, long double lon1, long double lat2, long double lon2) {
        const long double rad = 0.017453292519943295769L;
        const long double radius = highPrecision ? kTPGeodesyHighPrecisionEquatorialRadius -
                                                       kTPGeodesyHighPrecisionLatitudeTerm * sinl((lat1 + lat2) * rad / 2)
                                                 : kTPGeodesyLowPrecisionRadius;
        long double dLon = lon2 - lon1;
        if (dLon > 180) dLon -= 360;
        if (dLon < -180) dLon += 360;
        const long double sLat = sinl((lat2 - lat1) * rad / 2), sLon = sinl(dLon * rad / 2);
        const long double h = sLat * sLat + cosl(lat1 * rad) * cosl(lat2 * rad) * sLon * sLon;
        return radius * 2 * atan2l(sqrtl(h), sqrtl(1 - h));
    };
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> latitude(-85.0, 85.0), longitude(-180.0, 180.0);
    for (int i = 0; i < 20000; ++i) {
        const double lat1 = latitude(random), lon1 = longitude(random), lat2 = latitude(random),
                     lon2 = longitude(random);
        if (std::fabs(lat1 - lat2) <= 3) continue;
        for (bool high : {false, true}) {
            const long double error = std::fabs(TPCommonGetDistance(high, lat1, lon1, lat2, lon2) -
                                                reference(high, lat1, lon1, lat2, lon2));
            ASSERT_LE(error, 3e-6L) << lat1 << "," << lon1 << " -> " << lat2 << "," << lon2;
        }
    }
}

// The switch between the two methods, with the values the formulas give
// (checked by hand: M(1°)·2° = 221149.2 m; (6378160 − 21000·sin 1.5°)·3° and
// 6367000·3° for the haversine along a meridian).
TEST(TPGeodesyDistance, ShortSpanSwitchAlongMeridian) {
    EXPECT_NEAR(TPCommonGetDistance(true, 0, 0, 2, 0), 221149.228, 0.01);
    EXPECT_NEAR(TPCommonGetDistance(true, 0, 0, 3, 0), 333930.894, 0.01);
    EXPECT_NEAR(TPCommonGetDistance(false, 0, 0, 3, 0), 333375.340, 0.01);
    // 2.999 degrees apart truncates to 2 whole degrees only when the integer
    // parts are 2 apart: 0.5 -> 3.4 is (0, 3), long.
    EXPECT_EQ(TPCommonGetDistance(true, 0.5, 0, 3.4, 0) == TPCommonGetDistance(false, 0.5, 0, 3.4, 0), false);
    // 1.1 -> 3.9 is (1, 3): short although 2.8 degrees apart.
    EXPECT_EQ(TPCommonGetDistance(true, 1.1, 0, 3.9, 0), TPCommonGetDistance(false, 1.1, 0, 3.9, 0));
}

TEST(TPGeodesyDistance, HighPrecisionRadiusGrowsSouthward) {
    // Along a meridian the haversine is R·Δφ, so the radius can be read back.
    const double span = 10.0 * kTPGeodesyDegreesToRadians;
    const double south = TPCommonGetDistance(true, -40, 20, -30, 20) / span;
    const double north = TPCommonGetDistance(true, 30, 20, 40, 20) / span;
    EXPECT_GT(south, 6378160.0);
    EXPECT_LT(north, 6378160.0);
    EXPECT_NEAR(south, 6378160.0 + 21000.0 * std::sin(35.0 * kTPGeodesyDegreesToRadians), 1e-3);
    EXPECT_NEAR(TPCommonGetDistance(false, -40, 20, -30, 20) / span, 6367000.0, 1e-3);
}

TEST(TPGeodesyDistance, IdenticalPointsAndExportedForms) {
    EXPECT_EQ(TPCommonGetDistance(true, 12.5, -7.25, 12.5, -7.25), 0.0);
    EXPECT_EQ(TPCommonGetDistance(false, -80, 170, -80, 170), 0.0);

    const TPLocationCoordinate2D london = {51.5, -0.1};
    const TPLocationCoordinate2D newYork = {40.7, -74.0};
    EXPECT_EQ(TPClientGetDistanceCoordinates(london, newYork), TPCommonGetDistance(false, 51.5, -0.1, 40.7, -74.0));

    const TPClientLocation a = makeLocation(51.5, -0.1);
    TPClientLocation b = makeLocation(40.7, -74.0);
    b.altitude = 10000.0;  // altitude plays no part
    EXPECT_EQ(TPClientGetDistanceHighPrecision(&a, &b), TPCommonGetDistance(true, 51.5, -0.1, 40.7, -74.0));
    EXPECT_EQ(TPClientGetDistanceHighPrecision(nullptr, &b), -1.0);
    EXPECT_EQ(TPClientGetDistanceHighPrecision(&a, nullptr), -1.0);
}

// A NaN coordinate gives a NaN distance, never 0 ("not moved").
TEST(TPGeodesyDistance, NotANumberGivesNotANumber) {
    struct Row {
        double lat1, lon1, lat2, lon2;
    } const rows[] = {
        {kNaN, 0, 1, 1}, {0, kNaN, 1, 1}, {0, 0, kNaN, 1}, {0, 0, 1, kNaN}, {kNaN, kNaN, kNaN, kNaN},
    };
    for (const Row& row : rows) {
        for (bool highPrecision : {true, false}) {
            SCOPED_TRACE(testing::Message() << row.lat1 << "," << row.lon1 << " -> " << row.lat2 << ","
                                            << row.lon2 << (highPrecision ? " high" : " low"));
            EXPECT_TRUE(std::isnan(TPCommonGetDistance(highPrecision, row.lat1, row.lon1, row.lat2, row.lon2)));
        }
    }
}

TEST(TPGeodesy, IsCoordinateZero) {
    struct Row {
        double latitude, longitude;
        bool zero;
    } const rows[] = {
        {0.0, 0.0, true},       {-0.0, 0.0, true},      {9.9e-8, -9.9e-8, true}, {1e-7, 0.0, false},
        {0.0, -1e-7, false},    {0.0, 1.0, false},      {kNaN, 0.0, false},      {-180.0, -180.0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.latitude << "," << row.longitude);
        EXPECT_EQ(TPCommonIsCoordinateZero(row.latitude, row.longitude), row.zero);
    }
}

TEST(TPGeodesy, Iso6709Notation) {
    struct Row {
        double latitude, longitude, altitude, verticalAccuracy;
        const char* expected;
    } const rows[] = {
        {51.50073, -0.12463, 10.0, 5.0, "+51.5007-000.1246+010.000/"},
        {51.50073, -0.12463, 10.0, -1.0, "+51.5007-000.1246/"},
        {51.50073, -0.12463, 10.0, 0.0, "+51.5007-000.1246+010.000/"},  // zero accuracy keeps the altitude
        {51.50073, -0.12463, 10.0, kNaN, "+51.5007-000.1246+010.000/"},  // so does NaN
        {-33.86786, 151.20732, -3.5, 2.0, "-33.8679+151.2073-003.500/"},
        {-33.86786, 151.20732, -3.5, -0.5, "-33.8679+151.2073/"},
        {0.0, 0.0, 0.0, -1.0, "+00.0000+000.0000/"},
        {90.0, 180.0, 1234.5678, 1.0, "+90.0000+180.0000+1234.568/"},
        {-90.0, -180.0, -0.0004, 1.0, "-90.0000-180.0000-000.000/"},
        {5.5, 5.5, 0.0, -1.0, "+05.5000+005.5000/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        TPClientLocation location = makeLocation(row.latitude, row.longitude);
        location.altitude = row.altitude;
        location.verticalAccuracy = row.verticalAccuracy;
        EXPECT_EQ(iso6709(location), row.expected);
    }
    EXPECT_EQ(TPClientCreateIso6709Notation(nullptr), nullptr);
    // Out-of-range numbers are printed in full rather than cut off.
    TPClientLocation huge = makeLocation(1e20, 0.0);
    EXPECT_EQ(iso6709(huge), "+100000000000000000000.0000+000.0000/");
}

// Whole metres per degree of latitude at 45° is 111131, so cells of 1000 m
// are 1000/111131 degrees high there; the grid lines below are k of them.
TEST(TPGeodesySnap, LatitudeGridBoundaries) {
    const double step = 1000.0 / 111131.0;
    const double line = static_cast<double>(5001.0L * static_cast<long double>(step));  // 45.000944830875277
    const double lineBelow = static_cast<double>(5000.0L * static_cast<long double>(step));
    struct Row {
        const char* name;
        double latitude, expected;
    } const rows[] = {
        {"on a grid line", line, line},
        {"just above a line", line + 1e-9, line},
        {"just below a line", std::nextafter(line, 0.0), lineBelow},
        {"mid-cell", line - step / 2.0, lineBelow},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        double latitude = row.latitude, longitude = 10.0;
        TPCommonSnapCoordinate(&latitude, &longitude, 1000.0);
        EXPECT_EQ(latitude, row.expected);
    }
}

TEST(TPGeodesySnap, NeverMovesUpAndStaysWithinOneCell) {
    struct Row {
        double latitude, longitude, cell;
    } const rows[] = {
        {51.50073, -0.12463, 1000.0}, {-33.86785, 151.20732, 100.0}, {0.0001, -0.0001, 10.0},
        {-0.0001, 179.9999, 1000.0},  {89.5, -179.5, 5000.0},        {-60.25, 45.75, 1.0},
        {12.0, -12.0, 250000.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.latitude << "," << row.longitude << " cell " << row.cell);
        double latitude = row.latitude, longitude = row.longitude;
        TPCommonSnapCoordinate(&latitude, &longitude, row.cell);
        EXPECT_LE(latitude, row.latitude);
        EXPECT_LE(longitude, row.longitude);
        // Within one cell of the input, north-south and east-west.
        EXPECT_LT(TPCommonGetDistance(true, latitude, row.longitude, row.latitude, row.longitude), row.cell * 1.01);
        EXPECT_LT(TPCommonGetDistance(true, row.latitude, longitude, row.latitude, row.longitude), row.cell * 1.01);
    }
}

TEST(TPGeodesySnap, LongitudesStayInRangeAtTheAntimeridian) {
    // Close to a pole a longitude cell spans many degrees; snapping down near
    // -180 must not leave [-180, 180).
    struct Row {
        double latitude, longitude, cell;
    } const rows[] = {
        {89.9999, -170.0, 1000.0}, {89.99, -179.9999, 1000.0}, {-89.999, -179.95, 1000.0}, {85.0, -179.99, 100000.0},
        {0.0, -179.99999, 1000.0}, {60.0, -180.0, 1000.0},     {45.0, 180.0, 1000.0},      {-89.9, 179.99, 1000.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.latitude << "," << row.longitude << " cell " << row.cell);
        double latitude = row.latitude, longitude = row.longitude;
        TPCommonSnapCoordinate(&latitude, &longitude, row.cell);
        EXPECT_GE(longitude, -180.0);
        EXPECT_LT(longitude, 180.0);
        EXPECT_TRUE(latitude >= -90.0 && latitude <= 90.0);
    }
}

TEST(TPGeodesySnap, PolesAndBadCells) {
    // At the south pole snapping down stops at -90, and at either pole (where
    // the metres per degree of longitude truncate to 0) the longitude is 0.
    double latitude = -90.0, longitude = -45.0;
    TPCommonSnapCoordinate(&latitude, &longitude, 1000.0);
    EXPECT_EQ(latitude, -90.0);
    EXPECT_EQ(longitude, 0.0);

    latitude = -89.99999;
    longitude = 120.0;
    TPCommonSnapCoordinate(&latitude, &longitude, 1000.0);
    EXPECT_EQ(latitude, -90.0);
    EXPECT_EQ(longitude, 0.0);

    for (double cell : {0.0, -1000.0, kNaN, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(cell);
        latitude = 51.5;
        longitude = -0.1;
        TPCommonSnapCoordinate(&latitude, &longitude, cell);
        EXPECT_EQ(latitude, 51.5);
        EXPECT_EQ(longitude, -0.1);
    }
    TPCommonSnapCoordinate(nullptr, &longitude, 1000.0);
    TPCommonSnapCoordinate(&latitude, nullptr, 1000.0);
}

TEST(TPGeodesySnap, SnapToResolution) {
    struct Row {
        const char* name;
        double accuracy, resolution;
        bool snapped;
    } const rows[] = {
        {"coarser than the grid", 5000.0, 1000.0, false},
        {"equal to the diagonal", 1000.0 * kTPGeodesySquareRootOfTwo, 1000.0, false},
        {"finer than the grid", 65.0, 1000.0, true},
        {"unknown accuracy", -1.0, 1000.0, true},
        {"zero resolution", -1.0, 0.0, false},
        {"negative resolution", -1.0, -10.0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPClientLocation source = makeLocation(51.50073, -0.12463);
        source.horizontalAccuracy = row.accuracy;
        source.altitude = 12.0;
        source.timestamp = 700000000.0;
        source.type = 3;
        TPClientLocation destination = makeLocation(1, 1);
        TPClientLocationSnapToResolution(&source, &destination, row.resolution);

        TPClientLocation expected = source;
        if (row.snapped) {
            double latitude = source.coordinate.latitude, longitude = source.coordinate.longitude;
            TPCommonSnapCoordinate(&latitude, &longitude, row.resolution);
            expected.coordinate = {latitude, longitude};
            expected.horizontalAccuracy = row.resolution * 1.4142135623730951;
            EXPECT_LT(+destination.coordinate.latitude, +source.coordinate.latitude);
        }
        EXPECT_EQ(std::memcmp(&destination, &expected, sizeof expected), 0);
    }

    TPClientLocation fix = makeLocation(51.50073, -0.12463);
    fix.horizontalAccuracy = 65.0;
    TPClientLocationSnapToResolution(&fix, &fix, 1000.0);  // in place
    EXPECT_EQ(+fix.horizontalAccuracy, 1414.2135623730951);
    EXPECT_NEAR(fix.coordinate.latitude, 51.49339, 1e-5);
    TPClientLocationSnapToResolution(nullptr, &fix, 1000.0);
    TPClientLocationSnapToResolution(&fix, nullptr, 1000.0);
}

TEST(TPGeodesyPropagate, MovesOnlyAMovingFixAndAlwaysTheTimestamp) {
    struct Row {
        const char* name;
        double speed, course, interval;
        bool moves;
    } const rows[] = {
        {"moving north", 10.0, 0.0, 10.0, true},
        {"no speed", 0.0, 0.0, 10.0, false},
        {"unknown speed", -1.0, 0.0, 10.0, false},
        {"unknown course", 10.0, -1.0, 10.0, false},
        {"zero interval", 10.0, 90.0, 0.0, false},
        {"negative interval", 10.0, 90.0, -10.0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPClientLocation source = makeLocation(0.0, 0.0);
        source.speed = row.speed;
        source.course = row.course;
        source.timestamp = 1000.0;
        source.horizontalAccuracy = 5.0;
        source.floor = 3;
        TPClientLocation destination;
        TPClientLocationPropagate(&source, &destination, row.interval);

        EXPECT_EQ(+destination.timestamp, 1000.0 + row.interval);
        TPClientLocation rest = destination;
        std::memcpy(&rest.coordinate, &source.coordinate, sizeof rest.coordinate);  // packed member
        rest.timestamp = source.timestamp;
        EXPECT_EQ(std::memcmp(&rest, &source, sizeof source), 0);  // every other field copied
        if (row.moves) {
            EXPECT_NEAR(destination.coordinate.latitude, 0.000904369, 1e-9);
            EXPECT_EQ(+destination.coordinate.longitude, 0.0);
        } else {
            EXPECT_EQ(+destination.coordinate.latitude, 0.0);
            EXPECT_EQ(+destination.coordinate.longitude, 0.0);
        }
    }

    TPClientLocation fix = makeLocation(89.9995, 10.0);  // in place, over the pole
    fix.speed = 100.0;
    fix.course = 0.0;
    fix.timestamp = 5.0;
    TPClientLocationPropagate(&fix, &fix, 1.0);
    EXPECT_NEAR(fix.coordinate.latitude, 89.99960469659695, 1e-9);
    EXPECT_NEAR(fix.coordinate.longitude, -170.0, 1e-9);
    EXPECT_EQ(+fix.timestamp, 6.0);
    TPClientLocationPropagate(nullptr, &fix, 1.0);
    TPClientLocationPropagate(&fix, nullptr, 1.0);
}

// The shared calculator is used from many threads at once; each result must
// match what a private calculator gives for the same fix (the cached radii
// only differ within the 0.005-degree re-centring band, far below 1e-9°).
TEST(TPGeodesyPropagate, ConcurrentCallersGetConsistentResults) {
    constexpr int kThreads = 4;
    constexpr int kFixes = 2000;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            TPDistanceCalc own;
            for (int i = 0; i < kFixes; ++i) {
                const double latitude = -60.0 + 30.0 * t + 0.01 * i;
                TPClientLocation fix = makeLocation(latitude, 20.0);
                fix.speed = 25.0;
                fix.course = 45.0;
                TPClientLocation moved;
                TPClientLocationPropagate(&fix, &moved, 4.0);
                double expectedLatitude, expectedLongitude;
                own.propagate(latitude, 20.0, 0.0, 4.0, 25.0, 45.0, &expectedLatitude, &expectedLongitude);
                if (std::fabs(moved.coordinate.latitude - expectedLatitude) > 1e-9 ||
                    std::fabs(moved.coordinate.longitude - expectedLongitude) > 1e-9) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
