/*
 * Checks headings from construction to archive: getters and texts, round trips through the keyed
 * and sequential forms, and archives with missing or mistyped values. The first two tests start
 * from a helper that gives the fields no archive carries non-zero values, so their loss in a round
 * trip is visible. The last test writes archives by hand, because the real encoder would not
 * produce such contents.
 */
#include "Framework/Terrapos/TPHeading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Testing/TPValueTypesTestSupport.h"

using namespace tp_values_test;

namespace {
TPClientHeading reading(double trueHeading, double magnetic, double accuracy) {
    TPClientHeading h;
    // Starts every byte at zero, so a field not set below still has a known value.
    std::memset(&h, 0, sizeof h);
    h.x = 1.25;
    h.y = -2.5;
    h.z = 3.75;
    h.magneticHeading = magnetic;
    h.trueHeading = trueHeading;
    h.accuracy = accuracy;
    // 97445 s is one day (86400) plus 11045 s, which is 3 h 4 min 5 s. Counted from the start of
    // 2001 UTC, that gives the 2001-01-02 03:04:05 expected below.
    h.timestamp = 97445.0;
    h.temperature = 21.0;
    h.magnitude = 48.25;
    h.inclination = 61.5;
    h.calibration = 2;
    return h;
}
}  // namespace

TEST(TPHeading, PropertiesAndDescriptions) {
    TPHeadingRef h = TPHeading::initWithClientHeading(reading(10.0, 8.0, 5.0));
    EXPECT_EQ(h->trueHeading(), 10.0);
    EXPECT_EQ(h->magneticHeading(), 8.0);
    EXPECT_EQ(h->headingAccuracy(), 5.0);
    EXPECT_EQ(h->y(), -2.5);
    EXPECT_EQ(h->timestamp()->absoluteTime(), 97445.0);
    EXPECT_EQ(h->description(),
              "magneticHeading 8.00 trueHeading 10.00 accuracy 5.00 x +1.250 y -2.500 z +3.750 @ "
              "2001-01-02 03:04:05 +0000");

    // The rows cover a usable true heading, a negative one that falls back to magnetic, and NaN,
    // which is not negative and so stays as "nant". A negative accuracy prints without the
    // plus-minus sign. 1.25, 3.75 and 48.25 are exact in binary, so one decimal meets a true tie
    // and takes the even digit: 1.2, 3.8, 48.2.
    struct Row {
        double trueHeading, magnetic, accuracy;
        const char* expected;
    } rows[] = {
        {10, 8, 5, "10.00t \u00b15.00\u00b0 2 (1.2,-2.5,3.8) 48.2\u00b5T 61.5\u00b0"},
        {-1, 123.456, -1, "123.46m -1.00\u00b0 2 (1.2,-2.5,3.8) 48.2\u00b5T 61.5\u00b0"},
        {NAN, 7, 0, "nant \u00b10.00\u00b0 2 (1.2,-2.5,3.8) 48.2\u00b5T 61.5\u00b0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(TPHeading::initWithClientHeading(reading(row.trueHeading, row.magnetic, row.accuracy))
                      ->shortDescription(),
                  row.expected);
    }
}

TEST(TPHeading, ArchivesKeepTheSevenFieldsBitForBit) {
    // These values defeat an == check or a careless conversion: -0.0 equals 0.0, NaN differs from
    // itself, and 1e-310 is subnormal. Hence the byte comparison in check.
    TPClientHeading record = reading(-0.0, NAN, 1e-310);
    TPHeadingRef h = TPHeading::initWithClientHeading(record);
    // ASSERT_TRUE leaves only this lambda, so a null result from one decoding route does not stop
    // the others from being tried.
    auto check = [&](const TPHeadingRef& back) {
        ASSERT_TRUE(back);
        TPClientHeading r = back->clientHeading();
        for (size_t offset : {offsetof(TPClientHeading, x), offsetof(TPClientHeading, y),
                              offsetof(TPClientHeading, z), offsetof(TPClientHeading, magneticHeading),
                              offsetof(TPClientHeading, trueHeading), offsetof(TPClientHeading, accuracy),
                              offsetof(TPClientHeading, timestamp)})
            EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&r) + offset,
                                  reinterpret_cast<const char*>(&record) + offset, 8),
                      0)
                << offset;
        // Not archived: decoded as 0.
        EXPECT_EQ(r.temperature, 0.0);
        EXPECT_EQ(r.magnitude, 0.0);
        EXPECT_EQ(r.inclination, 0.0);
        EXPECT_EQ(r.calibration, 0);
    };
    std::string error;
    // One set of keyed bytes is decoded both through unarchive and through the plain route, so the
    // two must agree.
    std::vector<uint8_t> keyed = keyedBytes(h);
    check(TPHeading::unarchive(keyed.data(), keyed.size(), &error));
    check(plainDecode<TPHeading>(keyed));
    check(sequentialDecode<TPHeading>("TPHeading", sequentialBytes(h), &error));

    // Unlike an archive, a copy must keep the whole record, including temperature and calibration,
    // while being a separate object.
    auto copy = TPCast<TPHeading>(h->copy());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), h.get());
    EXPECT_TRUE(sameBytes(copy->clientHeading(), h->clientHeading()));
}

TEST(TPHeading, BadArchives) {
    auto empty = secureDecode<TPHeading>("TPHeading", fakeKeyed("TPHeading", [](TPKeyedArchiver&) {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->trueHeading(), 0.0);
    // A string under a number's key must fail the whole decode instead of reading as 0 like a
    // missing key.
    EXPECT_FALSE(secureDecode<TPHeading>("TPHeading", fakeKeyed("TPHeading", [](TPKeyedArchiver& c) {
        c.encodeString("north", "kTPHeadingCodingKeyTrueHeading");
    })));
    // Six doubles where seven are expected: a short sequence is refused, not padded with zeros.
    auto short6 = fakeSequential("TPHeading", [](TPSequentialArchiver& c) {
        double d = 1;
        c.encodeValuesOfTypes("dddddd", &d, &d, &d, &d, &d, &d);
    });
    EXPECT_FALSE(sequentialDecode<TPHeading>("TPHeading", short6));
    // The right count but the wrong type: floats are not widened to doubles.
    auto floats = fakeSequential("TPHeading", [](TPSequentialArchiver& c) {
        float f = 1;
        c.encodeValuesOfTypes("fffffff", &f, &f, &f, &f, &f, &f, &f);
    });
    EXPECT_FALSE(sequentialDecode<TPHeading>("TPHeading", floats));
}
