/*
 * Checks that a beacon survives both archive forms, that the keyed form narrows proximity, and
 * that malformed archives give null instead of a partly filled beacon. The round trips encode real
 * beacons, while the malformed cases write their archives by hand through a lambda, which allows
 * contents the beacon's own encoder would not produce.
 */
#include "Framework/Terrapos/TPBeacon.h"

#include <gtest/gtest.h>

#include "Testing/TPValueTypesTestSupport.h"

using namespace tp_values_test;

namespace {
TPUUIDRef uuid() { return TPUUID::createFromString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"); }
// A failed ASSERT_TRUE leaves only this helper: it prevents the null dereference below, but the
// calling test carries on.
void expectSame(const TPBeaconRef& a, const TPBeaconRef& b) {
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(TPEqual(a->proximityUUID(), b->proximityUUID()));
    EXPECT_TRUE(TPEqual(a->major(), b->major()));
    EXPECT_TRUE(TPEqual(a->minor(), b->minor()));
    EXPECT_EQ(a->proximity(), b->proximity());
    // Compared without a tolerance, because archiving does no arithmetic on the value.
    EXPECT_EQ(a->accuracy(), b->accuracy());
    EXPECT_EQ(a->rssi(), b->rssi());
}
}  // namespace

TEST(TPBeacon, ArchivesRoundTrip) {
    // The first beacon has every field set; the second combines null objects, negative numbers and
    // the smallest 64-bit rssi.
    TPBeaconRef beacons[] = {
        TPBeacon::initWithProximityUUID(uuid(), TPNumber::createInt32(1), TPNumber::createInt32(65535), 3, 1.25, -67),
        TPBeacon::initWithProximityUUID(nullptr, nullptr, nullptr, -1, -0.5, INT64_MIN),
    };
    for (const TPBeaconRef& b : beacons) {
        SCOPED_TRACE(b->description());
        std::vector<uint8_t> keyed = keyedBytes(b);
        std::string error;
        expectSame(TPBeacon::unarchive(keyed.data(), keyed.size(), &error), b);
        EXPECT_EQ(error, "");
        expectSame(plainDecode<TPBeacon>(keyed), b);
        expectSame(sequentialDecode<TPBeacon>("TPBeacon", sequentialBytes(b), &error), b);
    }
    EXPECT_EQ(beacons[0]->description(),
              "TPBeacon (uuid:E2C56DB5-DFFB-48D2-B060-D0F5A71096E0, major:1, minor:65535, proximity:3 +/- 1.25m, "
              "rssi:-67)");
    EXPECT_EQ(beacons[1]->description(),
              "TPBeacon (uuid:(null), major:(null), minor:(null), proximity:-1 +/- -0.50m, rssi:-9223372036854775808)");
    // Pointers are compared, not contents: copying an immutable beacon must return the same
    // object.
    EXPECT_EQ(beacons[0]->copy().get(), beacons[0].get());
}

TEST(TPBeacon, KeyedArchiveKeepsTheLow32BitsOfProximity) {
    // The low half of 0x1FFFFFFFF is 0xFFFFFFFF, which reads back as -1; 0x80000000 has just the
    // 32-bit sign bit set and becomes INT32_MIN; -5 fits in 32 bits and is unchanged.
    struct Row {
        int64_t proximity, expected;
    } rows[] = {{0x100000003ll, 3}, {0x1FFFFFFFFll, -1}, {0x80000000ll, INT32_MIN}, {-5, -5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proximity);
        TPBeaconRef b = TPBeacon::initWithProximityUUID(uuid(), nullptr, nullptr, row.proximity, 0, 0);
        std::vector<uint8_t> keyed = keyedBytes(b);
        TPBeaconRef back = TPBeacon::unarchive(keyed.data(), keyed.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->proximity(), row.expected);
        // The sequential form keeps all 64 bits.
        EXPECT_EQ(sequentialDecode<TPBeacon>("TPBeacon", sequentialBytes(b))->proximity(), row.proximity);
    }
}

TEST(TPBeacon, BadArchives) {
    auto empty = secureDecode<TPBeacon>("TPBeacon", fakeKeyed("TPBeacon", [](TPKeyedArchiver&) {}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->proximityUUID());
    EXPECT_EQ(empty->rssi(), 0);

    // Each row stores a single value of the wrong kind, such as a UUID where major needs a number.
    // The keys are spelled out here, so renaming one in the encoder shows up as a failure.
    std::function<void(TPKeyedArchiver&)> rows[] = {
        [](TPKeyedArchiver& c) { c.encodeString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", "kTPBeaconCodingKeyProximityUUID"); },
        [](TPKeyedArchiver& c) { c.encodeObject(uuid(), "kTPBeaconCodingKeyMajor"); },
        [](TPKeyedArchiver& c) { c.encodeObject(TPData::create("x", 1), "kTPBeaconCodingKeyMinor"); },
        [](TPKeyedArchiver& c) { c.encodeString("far", "kTPBeaconCodingKeyAccuracy"); },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(secureDecode<TPBeacon>("TPBeacon", fakeKeyed("TPBeacon", rows[i])));
    }
    // The text lacks the last of a UUID's five groups while everything after it is well formed, so
    // the UUID is the reason for the rejection.
    auto badText = fakeSequential("TPBeacon", [](TPSequentialArchiver& c) {
        int64_t q = 0;
        double d = 0;
        c.encodeObject(TPStr("E2C56DB5-DFFB-48D2-B060"));
        c.encodeObject(nullptr);
        c.encodeObject(nullptr);
        c.encodeValuesOfTypes("qdq", &q, &d, &q);
    });
    EXPECT_FALSE(sequentialDecode<TPBeacon>("TPBeacon", badText));
}
