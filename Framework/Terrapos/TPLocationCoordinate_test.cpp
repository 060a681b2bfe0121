/*
 * Pins the coordinate functions and exported constants to exact values. Validity is tested at and
 * just past each limit, construction is shown to pass values through, and distance is compared
 * with a direct call to the geodesy function. The tests share no state and can run in any order.
 */
#include "Framework/Terrapos/TPLocationCoordinate.h"

#include <gtest/gtest.h>

#include <limits>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TPLocationCoordinate, IsValid) {
    // The limits themselves are valid, and a millionth of a degree beyond any of the four is not.
    // NaN is tried on each axis, since a check written as "reject if outside" would let it
    // through.
    struct Row {
        double latitude, longitude;
        bool valid;
    } const rows[] = {
        {-180.0, -180.0, false},  // kTPLocationCoordinate2DInvalid
        {90.0, 180.0, true},      {-90.0, -180.0, true},   {0.0, 0.0, true},
        {90.000001, 0.0, false},  {-90.000001, 0.0, false}, {0.0, 180.000001, false},
        {0.0, -180.000001, false}, {kNaN, 0.0, false},      {0.0, kNaN, false},
        {std::numeric_limits<double>::infinity(), 0.0, false},
    };
    for (const Row& row : rows) {
        // All rows fail at the same source line, so the trace tells which pair was at fault.
        SCOPED_TRACE(testing::Message() << row.latitude << "," << row.longitude);
        // Building the pair with TPLocationCoordinate2DMake relies on it leaving bad values alone;
        // if it clamped them, the invalid rows would fail here.
        EXPECT_EQ(TPLocationCoordinate2DIsValid(TPLocationCoordinate2DMake(row.latitude, row.longitude)), row.valid);
    }
    // The first row only repeats the constant's numbers; this checks the exported constant itself.
    EXPECT_FALSE(TPLocationCoordinate2DIsValid(kTPLocationCoordinate2DInvalid));
}

TEST(TPLocationCoordinate, MakeIsUnchecked) {
    // Both numbers are out of range and must come back untouched: -999 is neither wrapped nor
    // clamped.
    const TPLocationCoordinate2D coordinate = TPLocationCoordinate2DMake(123.0, -999.0);
    EXPECT_EQ(coordinate.latitude, 123.0);
    EXPECT_EQ(coordinate.longitude, -999.0);
}

TEST(TPLocationCoordinate, DistanceIsHighPrecision) {
    const TPLocationCoordinate2D sydney = {-33.9, 151.2};
    const TPLocationCoordinate2D melbourne = {-37.8, 144.9};
    const double distance = TPLocationCoordinate2DGetDistanceFrom(&sydney, &melbourne);
    // Exact equality is fair because both sides run the same calculation on the same numbers. It
    // also fixes the argument order and the high-precision flag.
    EXPECT_EQ(distance, TPCommonGetDistance(true, -33.9, 151.2, -37.8, 144.9));
    // The cities are roughly 700 km apart, far enough for the two methods to give different
    // results; over a short span they might not.
    EXPECT_NE(distance, TPClientGetDistanceCoordinates(sydney, melbourne));  // long span: the flag matters
    EXPECT_EQ(TPLocationCoordinate2DGetDistanceFrom(&sydney, &sydney), 0.0);
    // A null on either side gives -1.0, which the line above keeps distinct from the 0.0 of
    // identical points.
    EXPECT_EQ(TPLocationCoordinate2DGetDistanceFrom(nullptr, &sydney), -1.0);
    EXPECT_EQ(TPLocationCoordinate2DGetDistanceFrom(&sydney, nullptr), -1.0);
}

TEST(TPLocationCoordinate, Constants) {
    // The value column is double for all rows, so the int32 integrity levels are cast to share the
    // table; a double holds every int32 exactly. The two client filter constants are held to the
    // same -1.0 as the public ones. The 17 digits given for the maxima are enough to read back as
    // exactly the largest double, so == works there too.
    struct Row {
        const char* name;
        double value, expected;
    } const rows[] = {
        {"kTPDistanceFilterNone", kTPDistanceFilterNone, -1.0},
        {"kTPHeadingFilterNone", kTPHeadingFilterNone, -1.0},
        {"kTPClientDistanceFilterNone", kTPClientDistanceFilterNone, -1.0},
        {"kTPClientHeadingFilterNone", kTPClientHeadingFilterNone, -1.0},
        {"kTPLocationAccuracyBestForNavigation", kTPLocationAccuracyBestForNavigation, -2.0},
        {"kTPLocationAccuracyBest", kTPLocationAccuracyBest, -1.0},
        {"kTPLocationAccuracyNearestTenMeters", kTPLocationAccuracyNearestTenMeters, 10.0},
        {"kTPLocationAccuracyHundredMeters", kTPLocationAccuracyHundredMeters, 100.0},
        {"kTPLocationAccuracyKilometer", kTPLocationAccuracyKilometer, 1000.0},
        {"kTPLocationAccuracyThreeKilometers", kTPLocationAccuracyThreeKilometers, 3000.0},
        {"kTPLocationAccuracyBystander", kTPLocationAccuracyBystander, 2147483646.0},
        {"kTPLocationAccuracyLeech", kTPLocationAccuracyLeech, 2147483647.0},
        {"kTPLocationAccuracyE911CallInviteHigh", kTPLocationAccuracyE911CallInviteHigh, 65.0},
        {"kTPLocationAccuracyE911CallInviteLow", kTPLocationAccuracyE911CallInviteLow, 150.0},
        {"kTPLocationCoordinate2DInvalid.latitude", kTPLocationCoordinate2DInvalid.latitude, -180.0},
        {"kTPLocationCoordinate2DInvalid.longitude", kTPLocationCoordinate2DInvalid.longitude, -180.0},
        {"TPLocationDistanceMax", TPLocationDistanceMax, 1.7976931348623157e308},
        {"TPTimeIntervalMax", TPTimeIntervalMax, 1.7976931348623157e308},
        {"kTPLocationIntegrityNone", double(kTPLocationIntegrityNone), 0.0},
        {"kTPLocationIntegrityLow", double(kTPLocationIntegrityLow), 25.0},
        {"kTPLocationIntegrityMedium", double(kTPLocationIntegrityMedium), 50.0},
        {"kTPLocationIntegrityHigh", double(kTPLocationIntegrityHigh), 75.0},
    };
    for (const Row& row : rows) {
        // Names the constant in a failure message, which would otherwise show only two numbers.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value, row.expected);
    }
}

}  // namespace
