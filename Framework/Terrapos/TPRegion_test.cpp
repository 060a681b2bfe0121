/*
 * Exercises the plain, circular and beacon regions from construction to archiving, mostly by
 * reading back the record snapshot each region holds. The early tests fix the identifier limit,
 * containment, equality, copying and the beacon advertisement. One test sets a flag on a second
 * thread while the first takes snapshots. The archive tests send regions through keyed and
 * sequential bytes and compare records, then build malformed archives by hand and expect a null
 * result. Tests share no mutable state of their own, but the beacon region returned by any() is
 * one object for the whole process.
 */
#include "Framework/Terrapos/TPRegion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

#include "Testing/TPValueTypesTestSupport.h"

using namespace tp_values_test;

namespace {
// Upper-case hex matters here: the text is compared character for character with what the record
// stores and with what description() prints.
const char* const kUUIDText = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
TPUUIDRef uuid() { return TPUUID::createFromString(kUUIDText); }
// The centre and radius are exact in binary floating point, so tests may compare them with == and
// expect fixed digits in the description.
TPCircularRegionRef circle(const char* id) { return TPCircularRegion::initWithCenter({1.5, -2.5}, 100.0, TPStr(id)); }
}  // namespace

TEST(TPRegion, IdentifierLimitAndDefaults) {
    // The limit is 511 because the record's 512 bytes also hold the terminating NUL. Length 0 is
    // accepted: an empty identifier is a value, unlike a null one.
    struct Row {
        size_t length;
        bool accepted;
    } rows[] = {{0, true}, {511, true}, {512, false}, {4096, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        TPStringRef id = TPStr(std::string(row.length, 'r'));
        EXPECT_EQ(TPRegion::initWithIdentifier(id) != nullptr, row.accepted);
        EXPECT_EQ(TPCircularRegion::initWithCenter({0, 0}, 1, id) != nullptr, row.accepted);
        EXPECT_EQ(TPBeaconRegion::initWithIdentifier(id) != nullptr, row.accepted);
        EXPECT_EQ(TPBeaconRegion::initWithProximityUUID(uuid(), id) != nullptr, row.accepted);
        EXPECT_EQ(TPRegion::initCircularRegionWithCenter({0, 0}, 1, id) != nullptr, row.accepted);
    }
    // 511 bytes of two-byte characters plus one: 512 bytes, refused.
    std::string multibyte;
    // 255 characters of two bytes make 510 bytes. Adding "x" gives 511, which fits; adding one
    // more two-byte character gives 512, which does not. Both strings have 256 characters, so only
    // a limit counted in bytes tells them apart.
    for (int i = 0; i < 255; ++i) multibyte += "\u00e9";
    EXPECT_TRUE(TPRegion::initWithIdentifier(TPStr(multibyte + "x")));
    EXPECT_FALSE(TPRegion::initWithIdentifier(TPStr(multibyte + "\u00e9")));
    EXPECT_FALSE(TPRegion::initWithIdentifier(nullptr));

    TPRegionRef plain = TPRegion::initWithIdentifier(TPStr("home"));
    EXPECT_TRUE(plain->notifyOnEntry());
    EXPECT_TRUE(plain->notifyOnExit());
    // A plain region leaves the type at zero, which is also the beacon value, so the record's type
    // alone cannot tell a plain region from a beacon one.
    EXPECT_EQ(plain->clientRegion().type, kTPClientRegionTypeBeacon);  // zero
    EXPECT_EQ(plain->identifier()->str(), "home");

    TPCircularRegionRef c = circle("c");
    TPClientRegion r = c->clientRegion();
    EXPECT_EQ(r.type, kTPClientRegionTypeCircular);
    EXPECT_EQ(r.circularAttributes.desiredAccuracy, -1.0);
    EXPECT_EQ(r.circularAttributes.radius, 100.0);
    // Coordinates print with an explicit sign and eight decimals, the radius with two decimals and
    // a unit. The description comes out the same for the older circular form below, apart from the
    // class name.
    EXPECT_EQ(c->description(), "TPCircularRegion (identifier:'c', center:<+1.50000000,-2.50000000>, radius:100.00m)");
    EXPECT_EQ(TPRegion::initCircularRegionWithCenter({1, 2}, 3, TPStr("o"))->description(),
              "TPRegion (identifier:'o', center:<+1.00000000,+2.00000000>, radius:3.00m)");

    // The setter must write into the record itself, since both the getter and a later snapshot
    // have to show the change.
    c->setNotifyOnEntry(false);
    EXPECT_FALSE(c->notifyOnEntry());
    EXPECT_FALSE(c->clientRegion().notifyOnEntry);
}

TEST(TPRegion, Containment) {
    TPCircularRegionRef c = TPCircularRegion::initWithCenter({0, 0}, 100.0, TPStr("c"));
    EXPECT_TRUE(c->containsCoordinate({0.0008, 0}));   // ~88 m
    EXPECT_FALSE(c->containsCoordinate({0.001, 0}));   // ~111 m
    EXPECT_TRUE(c->containsCoordinate({0, 0}));
    // Comparisons with NaN are false, so the test "radius >= distance" rejects a NaN coordinate.
    // The next line gets the same result from a NaN radius, which construction accepts. Rewriting
    // the test as "not (distance > radius)" would turn both answers into true.
    EXPECT_FALSE(c->containsCoordinate({NAN, 0}));
    EXPECT_FALSE(TPCircularRegion::initWithCenter({0, 0}, NAN, TPStr("n"))->containsCoordinate({0, 0}));

    // A region wide enough for the two distance models to disagree: 500 m
    // beyond a 1000 km radius by the ellipsoidal distance, within it on the
    // low-precision sphere. Containment follows the precise one.
    const double radius = 1000000.0;
    // Turns an arc length along the equator into degrees: 1000500 / 6378160 is about 0.15686
    // radians, or about 8.988 degrees.
    const double longitude = (radius + 500.0) / 6378160.0 * 180.0 / M_PI;
    // These two assertions guard the premise. If both models put the point on the same side of the
    // radius, the final check could not show which one containsCoordinate uses.
    ASSERT_GT(TPCommonGetDistance(true, 0, longitude, 0, 0), radius);
    ASSERT_LT(TPCommonGetDistance(false, 0, longitude, 0, 0), radius);
    EXPECT_FALSE(TPCircularRegion::initWithCenter({0, 0}, radius, TPStr("w"))->containsCoordinate({0, longitude}));
}

TEST(TPRegion, ClassAwareEqualityAndHash) {
    TPRegionRef plain = TPRegion::initWithIdentifier(TPStr("same"));
    TPCircularRegionRef circular = TPCircularRegion::initWithCenter({10, 10}, 5, TPStr("same"));
    TPCircularRegionRef elsewhere = TPCircularRegion::initWithCenter({-10, 3}, 500, TPStr("same"));
    TPBeaconRegionRef beacon = TPBeaconRegion::initWithIdentifier(TPStr("same"));
    TPBeaconRegionRef beacon2 = TPBeaconRegion::initWithProximityUUID(uuid(), 7, TPStr("same"));
    // The rows hold references, so the shared pointers above must outlive the table. Each region
    // has the identifier "same", which leaves class as the only possible reason for inequality.
    // Mixed pairs appear in both orders because isEqual dispatches on the receiver and must be
    // symmetric.
    struct Row {
        const char* name;
        const TPRegion& a;
        const TPRegion& b;
        bool equal;
    } rows[] = {
        {"plain/circular", *plain, *circular, true},  {"circular/plain", *circular, *plain, true},
        {"centres differ", *circular, *elsewhere, true}, {"circular/beacon", *circular, *beacon, false},
        {"beacon/circular", *beacon, *circular, false}, {"beacon/plain", *beacon, *plain, false},
        {"plain/beacon", *plain, *beacon, false},       {"beacon/beacon", *beacon, *beacon2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.a.isEqual(row.b), row.equal);
        // Equal objects must hash alike. Nothing is required of unequal pairs, and here they
        // collide anyway, because the hash covers only the identifier.
        if (row.equal) {
            EXPECT_EQ(row.a.hash(), row.b.hash());
        }
    }
    EXPECT_FALSE(circle("a")->isEqual(*circle("b")));
    // A string with the same text as the identifier is still not equal to the region.
    EXPECT_FALSE(plain->isEqual(*TPStr("same")));
}

TEST(TPRegion, CopyKeepsTheRecordAndResetsObjectFields) {
    TPBeaconRegionRef b = TPBeaconRegion::initWithProximityUUID(uuid(), 1, 2, TPStr("b"));
    // Each value set here differs from its initial one, so a flag lost from the record, or an
    // object field wrongly carried over, shows up in the copy.
    b->setNotifyOnExit(false);
    b->setNotifyEntryStateOnDisplay(true);
    b->setConservativeEntry(true);
    b->setReferenceFrame(2);
    b->setOnBehalfOfBundleId(TPStr("com.example"));
    auto copy = TPCast<TPBeaconRegion>(b->copy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(sameBytes(copy->clientRegion(), b->clientRegion()));
    EXPECT_FALSE(copy->conservativeEntry());
    EXPECT_EQ(copy->referenceFrame(), 0);
    EXPECT_FALSE(copy->onBehalfOfBundleId());
    EXPECT_TRUE(copy->isEqual(*b));

    // copy() is called through different classes to check that each yields its own class and not a
    // bare TPRegion. The cast gives null if the class is lost.
    auto circularCopy = TPCast<TPCircularRegion>(circle("x")->copy());
    ASSERT_TRUE(circularCopy);
    EXPECT_EQ(circularCopy->radius(), 100.0);
    auto plainCopy = TPRegion::initWithIdentifier(TPStr("p"))->copy();
    EXPECT_EQ(plainCopy->className(), "TPRegion");
}

TEST(TPBeaconRegion, GutsAndAdvertisement) {
    EXPECT_FALSE(TPBeaconRegion::initWithProximityUUID(nullptr, TPStr("b")));
    EXPECT_FALSE(TPBeaconRegion::initWithProximityUUID(nullptr, 1, 2, TPStr("b")));

    TPBeaconRegionRef onlyUUID = TPBeaconRegion::initWithProximityUUID(uuid(), TPStr("b"));
    // The definition mask records which beacon values are present: 1 with only a UUID, 7 with
    // UUID, major and minor, 0 with none. It lets an absent major be told from a major of 0, as
    // both are stored as 0.
    EXPECT_EQ(onlyUUID->clientRegion().beaconAttributes.definitionMask, 1);
    EXPECT_FALSE(onlyUUID->major());
    EXPECT_FALSE(onlyUUID->minor());
    EXPECT_STREQ(onlyUUID->clientRegion().beaconAttributes.proximityUUID, kUUIDText);
    EXPECT_TRUE(onlyUUID->proximityUUID()->isEqual(*uuid()));
    EXPECT_EQ(onlyUUID->clientRegion().type, kTPClientRegionTypeBeacon);
    EXPECT_FALSE(onlyUUID->notifyEntryStateOnDisplay());

    // 0xFFFF must read back as 65535 and not -1, which checks that major is treated as unsigned.
    // 0x0102 has two different bytes, so the advertisement checks below can detect swapped byte
    // order; 0xFFFF could not.
    TPBeaconRegionRef full = TPBeaconRegion::initWithProximityUUID(uuid(), 0xFFFF, 0x0102, TPStr("b"));
    EXPECT_EQ(full->clientRegion().beaconAttributes.definitionMask, 7);
    EXPECT_EQ(full->major()->int64Value(), 65535);
    TPDataRef data = full->peripheralDataWithMeasuredPower(nullptr);
    ASSERT_EQ(data->length(), 21u);
    EXPECT_EQ(std::memcmp(data->bytes(), uuid()->bytes().data(), 16), 0);
    EXPECT_EQ(data->bytes()[16], 0xFF);
    EXPECT_EQ(data->bytes()[17], 0xFF);
    EXPECT_EQ(data->bytes()[18], 0x01);
    EXPECT_EQ(data->bytes()[19], 0x02);
    // The power is a signed byte in two's complement: the default of -59 becomes 256 - 59 = 197,
    // or 0xC5. On the next line -70 becomes 186, or 0xBA.
    EXPECT_EQ(data->bytes()[20], 0xC5);
    EXPECT_EQ(full->peripheralDataWithMeasuredPower(TPNumber::createInt32(-70))->bytes()[20], 0xBA);
    EXPECT_EQ(full->description(), std::string("TPBeaconRegion (identifier:'b', uuid:") + kUUIDText +
                                       ", major:65535, minor:258)");

    TPDataRef none = TPBeaconRegion::initWithIdentifier(TPStr("n"))->peripheralDataWithMeasuredPower(nullptr);
    // Only the first 20 bytes are compared with zero, since the 21st still carries the power when
    // UUID, major and minor are absent.
    const uint8_t zeros[20] = {};
    EXPECT_EQ(std::memcmp(none->bytes(), zeros, 20), 0);

    TPBeaconRegionRef any = TPBeaconRegion::any();
    // Compares the shared pointers, so it requires the same object on both calls and not merely an
    // equal region.
    EXPECT_EQ(any, TPBeaconRegion::any());
    EXPECT_EQ(any->identifier()->str(), "TPBeaconRegionAnyIdentifier");
    EXPECT_FALSE(any->proximityUUID());
    EXPECT_EQ(any->description(),
              "TPBeaconRegion (identifier:'TPBeaconRegionAnyIdentifier', uuid:(null), major:(null), minor:(null))");

    // A record whose UUID text does not parse reports no UUID.
    TPClientRegion r = onlyUUID->clientRegion();
    // Only the text changes; the mask copied from the earlier record still says that a UUID is
    // present. The getter therefore has to cope with a failed parse as well as with a clear mask
    // bit.
    std::strcpy(r.beaconAttributes.proximityUUID, "not-a-uuid");
    EXPECT_FALSE(TPBeaconRegion::initWithClientRegion(r)->proximityUUID());
}

TEST(TPRegion, FlagsUnderTheLockFromAnotherThread) {
    TPCircularRegionRef c = circle("t");
    std::thread writer([&] {
        // The last pass has i = 999, which is odd, so the final value written is false whatever
        // the interleaving.
        for (int i = 0; i < 1000; ++i) c->setNotifyOnExit(i % 2 == 0);
    });
    // The snapshots are discarded because their flag value depends on timing. The loop exists to
    // make reads of the record overlap the writes.
    for (int i = 0; i < 1000; ++i) (void)c->clientRegion();
    // The join must come before the final check, which relies on the last write, and before the
    // captured pointer goes out of scope.
    writer.join();
    EXPECT_FALSE(c->notifyOnExit());
}

TEST(TPRegion, ArchivesRoundTripEveryClass) {
    TPRegionRef older = TPRegion::initCircularRegionWithCenter({-33.5, 151.25}, 250.5, TPStr("older"));
    older->setNotifyOnEntry(false);
    // Values that are easily damaged on the way: a negative zero, which == cannot tell from zero,
    // a tiny double that a float would flush to zero, and a non-ASCII identifier.
    TPCircularRegionRef circular = TPCircularRegion::initWithCenter({-0.0, 1e-300}, 42.0, TPStr("circle \u00e9"));
    circular->setNotifyOnExit(false);
    TPBeaconRegionRef beacon = TPBeaconRegion::initWithProximityUUID(uuid(), 9, 65535, TPStr("beacon"));
    beacon->setNotifyEntryStateOnDisplay(true);
    // Covers absent values: a bare beacon must come back with no UUID, major or minor, and not
    // with zeros marked as present.
    TPBeaconRegionRef bare = TPBeaconRegion::initWithIdentifier(TPStr("bare"));

    const TPRegionRef regions[] = {older, circular, beacon, bare};
    for (const TPRegionRef& region : regions) {
        SCOPED_TRACE(region->description());
        const std::string name = region->className();
        std::string error;
        std::vector<uint8_t> keyed = keyedBytes(region);
        ASSERT_FALSE(keyed.empty());
        // All three decodes run before the loop body starts, because the braced list is built
        // first. The class name is checked on each result since the pointers are typed as the base
        // class.
        for (const TPRegionRef& back : {secureDecode<TPRegion>(name, keyed, &error), plainDecode<TPRegion>(keyed),
                                        sequentialDecode<TPRegion>(name, sequentialBytes(region), &error)}) {
            ASSERT_TRUE(back) << error;
            EXPECT_EQ(back->className(), name);
            EXPECT_TRUE(sameBytes(back->clientRegion(), region->clientRegion()));
        }
    }
    // Another region class at the root is refused by a class's secure decode.
    std::vector<uint8_t> circleBytes = keyedBytes(circular);
    // TPRegion refuses the archive even though the stored class derives from it, so a secure
    // decode does not accept subclasses at the root.
    EXPECT_FALSE(TPRegion::unarchive(circleBytes.data(), circleBytes.size()));
    EXPECT_FALSE(TPBeaconRegion::unarchive(circleBytes.data(), circleBytes.size()));
}

TEST(TPRegion, ArchiveFlagDefaultsDifferByFormat) {
    // Only the identifier is written, so every other field shows its default. In the older format
    // missing flags read as true; in the newer one, further down, they read as false. Sharing one
    // default between the two readers would change what existing archives mean.
    auto older = secureDecode<TPRegion>("TPRegion", fakeKeyed("TPRegion", [](TPKeyedArchiver& c) {
        c.encodeString("o", "kTPRegionCodingKeyIdentifier");
    }));
    ASSERT_TRUE(older);
    EXPECT_TRUE(older->notifyOnEntry());
    EXPECT_TRUE(older->notifyOnExit());
    EXPECT_EQ(older->clientRegion().type, kTPClientRegionTypeCircular);
    EXPECT_EQ(older->clientRegion().circularAttributes.desiredAccuracy, -1.0);

    auto newer = secureDecode<TPCircularRegion>("TPCircularRegion", fakeKeyed("TPCircularRegion", [](TPKeyedArchiver& c) {
        c.encodeString("n", "kTPRegionCodingKeyIdentifier");
    }));
    ASSERT_TRUE(newer);
    EXPECT_FALSE(newer->notifyOnEntry());
    EXPECT_FALSE(newer->notifyOnExit());
    EXPECT_EQ(newer->clientRegion().circularAttributes.desiredAccuracy, -1.0);
}

TEST(TPRegion, BadArchivesFailCleanly) {
    // One byte over the longest identifier that fits the record.
    const std::string tooLong(512, 'x');
    struct Row {
        const char* name;
        const char* className;
        std::function<void(TPKeyedArchiver&)> write;
    } rows[] = {
        {"older, no identifier", "TPRegion", [](TPKeyedArchiver& c) { c.encodeDouble(1, "kTPRegionCodingKeyRadius"); }},
        {"older, 512-byte identifier", "TPRegion",
         [&](TPKeyedArchiver& c) { c.encodeString(tooLong, "kTPRegionCodingKeyIdentifier"); }},
        {"older, number identifier", "TPRegion",
         [](TPKeyedArchiver& c) { c.encodeObject(TPNumber::createInt32(3), "kTPRegionCodingKeyIdentifier"); }},
        {"older, string radius", "TPRegion",
         [](TPKeyedArchiver& c) {
             // The identifier is valid here, so the wrongly typed radius is the only reason to
             // fail. The beacon rows below follow the same pattern.
             c.encodeString("o", "kTPRegionCodingKeyIdentifier");
             c.encodeString("far", "kTPRegionCodingKeyRadius");
         }},
        {"circular, no identifier", "TPCircularRegion", [](TPKeyedArchiver&) {}},
        {"circular, 512-byte identifier", "TPCircularRegion",
         [&](TPKeyedArchiver& c) { c.encodeString(tooLong, "kTPRegionCodingKeyIdentifier"); }},
        {"circular, data identifier", "TPCircularRegion",
         [](TPKeyedArchiver& c) { c.encodeObject(TPData::create("ab", 2), "kTPRegionCodingKeyIdentifier"); }},
        {"beacon, no identifier", "TPBeaconRegion", [](TPKeyedArchiver&) {}},
        {"beacon, string UUID", "TPBeaconRegion",
         [](TPKeyedArchiver& c) {
             c.encodeString("b", "kTPRegionCodingKeyIdentifier");
             // The keyed format wants a UUID object and refuses its text. The sequential format is
             // the reverse, as its own table shows.
             c.encodeString(kUUIDText, "kTPBeaconRegionCodingKeyProximityUUID");
         }},
        {"beacon, string major", "TPBeaconRegion",
         [](TPKeyedArchiver& c) {
             c.encodeString("b", "kTPRegionCodingKeyIdentifier");
             c.encodeString("1", "kTPBeaconRegionCodingKeyMajor");
         }},
        {"beacon, region inside", "TPBeaconRegion",
         [](TPKeyedArchiver& c) {
             c.encodeString("b", "kTPRegionCodingKeyIdentifier");
             // The nested region can be archived without trouble; it is refused because a number
             // belongs under this key.
             c.encodeObject(TPBeaconRegion::any(), "kTPBeaconRegionCodingKeyMinor");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> bytes = fakeKeyed(row.className, row.write);
        // Without this check an empty buffer would also fail to decode, and the row would pass
        // without testing its fault.
        ASSERT_FALSE(bytes.empty());
        std::string error;
        EXPECT_FALSE(secureDecode<TPRegion>(row.className, bytes, &error));
        EXPECT_FALSE(error.empty());
        // No class name is passed to this decode, so the bad value has to be refused without the
        // secure decode's class check at the root.
        EXPECT_FALSE(plainDecode<TPRegion>(bytes));
    }
    // A beacon region without UUID, major or minor decodes.
    auto bare = secureDecode<TPBeaconRegion>("TPBeaconRegion", fakeKeyed("TPBeaconRegion", [](TPKeyedArchiver& c) {
        c.encodeString("b", "kTPRegionCodingKeyIdentifier");
    }));
    ASSERT_TRUE(bare);
    // A mask of 0 shows that missing keys are read as absent values, not as errors.
    EXPECT_EQ(bare->clientRegion().beaconAttributes.definitionMask, 0);
}

TEST(TPRegion, BadSequentialArchivesFailCleanly) {
    const std::string tooLong(512, 'x');
    // Writes the base part that the circular and beacon formats both begin with: the identifier,
    // then the two notification flags. A sequential archive has no keys, so order and type codes
    // are all a reader can go by, and each row must append its own part after this one.
    auto base = [](TPSequentialArchiver& c, TPObjectRef identifier) {
        c.encodeObject(identifier);
        bool t = true;
        c.encodeValuesOfTypes("cc", &t, &t);
    };
    struct Row {
        const char* name;
        const char* className;
        std::function<void(TPSequentialArchiver&)> write;
    } rows[] = {
        {"older, no identifier", "TPRegion",
         [](TPSequentialArchiver& c) {
             double d = 1;
             bool t = true;
             // The older format puts the three doubles ahead of the identifier and flags, whereas
             // the newer one starts with the base part.
             c.encodeValuesOfTypes("ddd", &d, &d, &d);
             c.encodeObject(nullptr);
             c.encodeValuesOfTypes("cc", &t, &t);
         }},
        {"circular, 512 bytes", "TPCircularRegion",
         [&](TPSequentialArchiver& c) {
             base(c, TPStr(tooLong));
             double d = 1;
             c.encodeValuesOfTypes("ddd", &d, &d, &d);
         }},
        {"circular, missing radius", "TPCircularRegion",
         [&](TPSequentialArchiver& c) {
             base(c, TPStr("c"));
             double d = 1;
             // Two doubles stand where the circular part needs three, so the reader must notice
             // the shortfall and not leave the radius unset.
             c.encodeValuesOfTypes("dd", &d, &d);
         }},
        {"beacon, UUID text that does not parse", "TPBeaconRegion",
         [&](TPSequentialArchiver& c) {
             base(c, TPStr("b"));
             bool f = false;
             // The length and hyphens are right and only the last character is not a hex digit, so
             // a check of length alone would let it through.
             c.encodeObject(TPStr("E2C56DB5-DFFB-48D2-B060-D0F5A71096EZ"));
             c.encodeObject(nullptr);
             c.encodeObject(nullptr);
             c.encodeValueOfType("c", &f);
         }},
        {"beacon, UUID object instead of text", "TPBeaconRegion",
         [&](TPSequentialArchiver& c) {
             base(c, TPStr("b"));
             bool f = false;
             c.encodeObject(uuid());
             c.encodeObject(nullptr);
             c.encodeObject(nullptr);
             c.encodeValueOfType("c", &f);
         }},
        {"beacon, string major", "TPBeaconRegion",
         [&](TPSequentialArchiver& c) {
             base(c, TPStr("b"));
             bool f = false;
             c.encodeObject(nullptr);
             c.encodeObject(TPStr("1"));
             c.encodeObject(nullptr);
             c.encodeValueOfType("c", &f);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // As with the keyed table, a non-empty archive is required first, so that a failure comes
        // from the contents.
        std::vector<uint8_t> bytes = fakeSequential(row.className, row.write);
        ASSERT_FALSE(bytes.empty());
        EXPECT_FALSE(sequentialDecode<TPRegion>(row.className, bytes));
    }
}

// Objects that encoders make on the fly (UUIDs, numbers) must not share UIDs
// when a later one reuses a freed one's address.
TEST(TPRegion, ArrayOfBeaconRegionsKeepsEachRegionsValues) {
    auto array = TPArray::create();
    for (uint16_t i = 0; i < 20; ++i)
        array->append(TPBeaconRegion::initWithProximityUUID(uuid(), i, static_cast<uint16_t>(100 + i),
                                                            TPStr("b" + std::to_string(i))));
    std::vector<uint8_t> bytes = keyedBytes(array);
    // This test calls the unarchiver directly, so it asks for the registration itself before
    // decoding.
    TPEnsureValueTypeArchiveClassesRegistered();
    std::string error;
    auto back = TPCast<TPArray>(
        TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPArray", "TPBeaconRegion"}, bytes.data(), bytes.size(), &error));
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->count(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        auto region = TPCast<TPBeaconRegion>(back->at(i));
        ASSERT_TRUE(region);
        // Compares each region with the one at the same index, which checks order as well as
        // values.
        EXPECT_TRUE(sameBytes(region->clientRegion(), TPCast<TPBeaconRegion>(array->at(i))->clientRegion())) << i;
    }
}
