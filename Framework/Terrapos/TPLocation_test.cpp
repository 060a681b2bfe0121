/*
 * Exercises TPLocation from construction through copying, derived values and archives, with the
 * flat TPClientLocation record as the yardstick. Many tests build an object from arguments or from
 * fullRecord(), take the record back with clientLocation(), and compare it by field or as a whole.
 * A recurring check is the split between values held in the record, which a copy keeps, and values
 * held on the object, such as the reference frame, which start afresh. The archive tests send
 * records through keyed and sequential encoding, then feed the decoders input that does not fit.
 */
#include "Framework/Terrapos/TPLocation.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "Client/TPClientRecords.h"
#include "Testing/TPValueTypesTestSupport.h"

using namespace tp_values_test;

namespace {

// The nine archived doubles all differ from one another, and so do the three archived integers, so
// two fields swapped by a coder show up in the comparison.
TPClientLocation fullRecord() {
    TPClientLocation r;
    // Clears any padding along with the fields, so whole-record comparisons do not start from
    // leftover stack contents.
    std::memset(&r, 0, sizeof r);
    r.suitability = 1;
    r.coordinate = {37.33182, -122.03118};
    r.horizontalAccuracy = 4.5;
    r.altitude = 12.25;
    r.verticalAccuracy = 3.0;
    r.speed = 1.5;
    r.speedAccuracy = 0.5;
    r.course = 271.0;
    r.courseAccuracy = 2.0;
    r.timestamp = 700000000.123456;
    r.confidence = 70;
    r.lifespan = 30.0;
    r.type = 4;
    r.rawCoordinate = {37.3, -122.0};
    r.rawCourse = 270.0;
    r.floor = 3;
    r.integrity = 0xFFFFFFF0u;  // above INT32_MAX: travels as a negative int
    r.referenceFrame = 1;
    r.rawReferenceFrame = 2;
    return r;
}

// The twelve archived fields of `a` and `b` are the same bits.
void expectArchivedFieldsEqual(const TPClientLocation& a, const TPClientLocation& b) {
    // Comparing bit patterns lets a NaN match itself and tells -0.0 from 0.0; a plain == on
    // doubles would get both wrong for this purpose.
    auto bits = [](double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        return u;
    };
    EXPECT_EQ(bits(a.coordinate.latitude), bits(b.coordinate.latitude));
    EXPECT_EQ(bits(a.coordinate.longitude), bits(b.coordinate.longitude));
    EXPECT_EQ(bits(a.horizontalAccuracy), bits(b.horizontalAccuracy));
    EXPECT_EQ(bits(a.altitude), bits(b.altitude));
    EXPECT_EQ(bits(a.verticalAccuracy), bits(b.verticalAccuracy));
    EXPECT_EQ(bits(a.speed), bits(b.speed));
    EXPECT_EQ(bits(a.course), bits(b.course));
    EXPECT_EQ(bits(a.timestamp), bits(b.timestamp));
    // The unary plus turns the field into a temporary value. EXPECT_EQ takes its arguments by
    // reference, and a reference cannot bind to a field of a packed struct.
    EXPECT_EQ(+a.type, +b.type);
    EXPECT_EQ(bits(a.lifespan), bits(b.lifespan));
    EXPECT_EQ(+a.floor, +b.floor);
    EXPECT_EQ(+a.integrity, +b.integrity);
}

// Fields no archive carries come back as the invalid-location template's.
void expectUnarchivedFieldsDefault(const TPClientLocation& r) {
    const TPClientLocation& t = kTPClientLocationInvalid;
    EXPECT_EQ(+r.suitability, +t.suitability);
    EXPECT_EQ(+r.speedAccuracy, +t.speedAccuracy);
    EXPECT_EQ(+r.courseAccuracy, +t.courseAccuracy);
    // Confidence is held to a literal 0, so this line still pins the result if the template's own
    // value changes.
    EXPECT_EQ(+r.confidence, 0);
    EXPECT_EQ(+r.rawCoordinate.latitude, +t.rawCoordinate.latitude);
    EXPECT_EQ(+r.rawCourse, +t.rawCourse);
    EXPECT_EQ(+r.referenceFrame, +t.referenceFrame);
    EXPECT_EQ(+r.rawReferenceFrame, +t.rawReferenceFrame);
}

}  // namespace

TEST(TPLocation, InitFillsTheRecordThroughTheChain) {
    // init() stamps the record with the current time, which cannot be predicted, so it is
    // bracketed by two clock readings. The bounds are inclusive because the clock may not advance
    // between calls.
    double before = TPDate::now()->absoluteTime();
    TPLocationRef location = TPLocation::init();
    double after = TPDate::now()->absoluteTime();
    ASSERT_TRUE(location);
    TPClientLocation r = location->clientLocation();
    EXPECT_EQ(+r.coordinate.latitude, 0.0);
    EXPECT_EQ(+r.coordinate.longitude, 0.0);
    EXPECT_EQ(+r.altitude, 0.0);
    EXPECT_EQ(+r.horizontalAccuracy, 0.0);
    EXPECT_EQ(+r.verticalAccuracy, -1.0);
    EXPECT_EQ(+r.speed, -1.0);
    EXPECT_EQ(+r.course, -1.0);
    EXPECT_EQ(+r.lifespan, -1.0);
    EXPECT_EQ(+r.type, 0);
    EXPECT_EQ(+r.integrity, 0u);
    EXPECT_EQ(+r.confidence, 0);
    EXPECT_GE(+r.timestamp, before);
    EXPECT_LE(+r.timestamp, after);
    // The fields the chain leaves open take the template's values.
    EXPECT_EQ(+r.suitability, +kTPClientLocationInvalid.suitability);
    EXPECT_EQ(+r.floor, +kTPClientLocationInvalid.floor);
    EXPECT_EQ(+r.rawCourse, +kTPClientLocationInvalid.rawCourse);
    // Object fields.
    EXPECT_EQ(location->referenceFrame(), 0);
    EXPECT_FALSE(location->floor());
    EXPECT_EQ(location->trustedTimestamp(), 0);
    EXPECT_EQ(location->speedAccuracy(), 0);
}

TEST(TPLocation, StoresArgumentsUncheckedAndNoDateGivesZero) {
    // The arguments after the coordinate are altitude, horizontal accuracy, vertical accuracy,
    // course, speed and date. Latitude 91 and longitude -500 are out of range and must come back
    // as given, neither clamped nor wrapped.
    TPLocationRef l = TPLocation::initWithCoordinate({91.0, -500.0}, 5.0, -3.0, 2.0, 10.0, 20.0, nullptr);
    EXPECT_EQ(l->coordinate().latitude, 91.0);
    EXPECT_EQ(l->coordinate().longitude, -500.0);
    EXPECT_EQ(l->horizontalAccuracy(), -3.0);
    EXPECT_EQ(l->course(), 10.0);
    EXPECT_EQ(l->speed(), 20.0);
    EXPECT_EQ(l->timestamp()->absoluteTime(), 0.0);
}

TEST(TPLocation, DistanceAndIso6709) {
    TPLocationRef a = TPLocation::initWithLatitude(10.0, 20.0);
    TPLocationRef b = TPLocation::initWithLatitude(10.001, 20.0);
    // A missing other location is reported as -1, which no real distance can equal, so callers can
    // tell it from the 0 of two identical places.
    EXPECT_EQ(a->distanceFromLocation(nullptr), -1.0);
    EXPECT_EQ(a->distanceFromLocation(a), 0.0);
    // One degree of latitude near 10 degrees north is about 110.6 km, so a step of 0.001 degree is
    // about 110.6 m.
    EXPECT_NEAR(a->distanceFromLocation(b), 110.6, 0.5);
    EXPECT_EQ(a->getDistanceFrom(b), a->distanceFromLocation(b));

    // Vertical accuracy -1 leaves the altitude out; 0 or more adds it.
    EXPECT_EQ(a->iso6709Notation(), "+10.0000+020.0000/");
    TPLocationRef withAltitude = TPLocation::initWithCoordinate({10.0, 20.0}, 15.0, 5.0, 0.0, TPDate::now());
    // Vertical accuracy 0.0 is the lowest value that still adds the altitude. Longitude and
    // altitude are padded to three whole digits, latitude to two, so 15 m prints as +015.000.
    EXPECT_EQ(withAltitude->iso6709Notation(), "+10.0000+020.0000+015.000/");
}

TEST(TPLocation, ShortDescriptionCompassAndSpeed) {
    // Compass points cover 45 degrees, centred on their direction: N runs up to but not including
    // 22.5, where NE starts, and resumes at 337.5. Courses just past a full turn still map to N,
    // up to 382.5 (360 + 22.5); from there, and for negative or NaN courses, the number is printed
    // instead. Speed is converted from metres per second and rounded: 10 m/s is 22.37 mph, shown
    // as 22. A negative or NaN speed shows as -1.
    struct Row {
        double speed, course;
        const char* expected;  // the "<speed>mph <compass>" part
    } rows[] = {
        {-1, -1, "-1mph -1.0"},
        {NAN, 0, "-1mph N"},
        {10, 359, "22mph N"},
        {0, 22.4, "0mph N"},
        {0, 22.5, "0mph NE"},
        {0, 180, "0mph S"},
        {0, 337.5, "0mph N"},
        {0, 382.4, "0mph N"},
        {0, 382.5, "0mph 382.5"},
        {0, NAN, "0mph nan"},
        {0, 1e12, "0mph 1000000"},  // the compass buffer holds 7 characters
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        TPLocationRef l = TPLocation::initWithCoordinate({1.5, -2.25}, 0, 3.0, -1, row.course, row.speed, TPDate::now());
        std::string text = l->shortDescription();
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind("<+1.50000,-2.25000> \u00b13.00m ", 0), 0u) << text;
        // The spaces on both sides make the match exact; without the trailing one, "0mph N" would
        // also be found inside "0mph NE".
        EXPECT_NE(text.find(std::string(" ") + row.expected + " "), std::string::npos) << text;
    }
}

TEST(TPLocation, DescriptionUsesTheLocaleFormats) {
    // The expected text depends on time zone and locale, so both are fixed first; tzset() makes
    // the C library reread TZ. These settings are process-wide and stay in force after this test.
    setenv("TZ", "UTC", 1);
    tzset();
    std::setlocale(LC_TIME, "C");
    // 2001-01-02 03:04:05 UTC.
    TPLocationRef l = TPLocation::initWithCoordinate({1.0, -2.0}, 0, 5.0, -1, 90.0, 1.25, TPDate::create(97445.0));
    // 97445 seconds are one day (86400), three hours (10800), four minutes (240) and five seconds
    // after the start of 2001. The text puts speed before course, while the factory takes course
    // first.
    EXPECT_EQ(l->description(),
              "<+1.00000000,-2.00000000> +/- 5.00m (speed 1.25 mps / course 90.00) @ 01/02/01, 03:04:05 UTC");
    EXPECT_EQ(TPLocationFormatTimestamp(NAN), "<invalid date>");
}

TEST(TPLocation, SnapAndPropagateLeaveTheReceiverAlone) {
    TPLocationRef l = TPLocation::initWithCoordinate({45.123456, 7.654321}, 0, 1.0, -1, 90.0, 10.0,
                                                     TPDate::create(1000.0));
    TPClientLocation before = l->clientLocation();

    TPLocationRef snapped = l->snapToResolution(1000.0);
    EXPECT_NE(snapped->coordinate().latitude, +before.coordinate.latitude);
    // The original accuracy was 1 m. A position snapped to a 1000 m resolution has to admit an
    // error larger than that resolution.
    EXPECT_GT(snapped->horizontalAccuracy(), 1000.0);
    EXPECT_TRUE(sameBytes(l->clientLocation(), before));

    TPLocationRef same = l->propagateLocationToTime(0.0);
    EXPECT_EQ(same->coordinate().latitude, +before.coordinate.latitude);
    EXPECT_EQ(same->coordinate().longitude, +before.coordinate.longitude);
    EXPECT_EQ(same->timestamp()->absoluteTime(), 1000.0);

    // Going back in time shifts the timestamp, 1000 - 10 = 990, but leaves the position where it
    // was; only the forward case below moves it along the course.
    TPLocationRef back = l->propagateLocationToTime(-10.0);
    EXPECT_EQ(back->coordinate().longitude, +before.coordinate.longitude);
    EXPECT_EQ(back->timestamp()->absoluteTime(), 990.0);

    TPLocationRef ahead = l->propagateLocationToTime(10.0);
    EXPECT_GT(ahead->coordinate().longitude, +before.coordinate.longitude);  // eastwards, 100 m
    EXPECT_EQ(ahead->timestamp()->absoluteTime(), 1010.0);
    EXPECT_TRUE(sameBytes(l->clientLocation(), before));
}

TEST(TPLocation, CopyKeepsTheRecordButNotTheObjectFields) {
    TPLocationRef l = TPLocation::initWithClientLocation(fullRecord());
    // This sets the object's own reference frame, which is separate from the record's
    // referenceFrame field. The record says 1, the object 2, and the copy's object value is back
    // at 0.
    l->setReferenceFrame(2);
    // Unlike the reference frame, this setter writes into the record, which is why 77 reaches the
    // copy.
    l->setHorizontalAccuracy(77.0);
    auto copy = TPCast<TPLocation>(l->copy());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), l.get());
    EXPECT_TRUE(sameBytes(copy->clientLocation(), l->clientLocation()));
    EXPECT_EQ(copy->referenceFrame(), 0);
    EXPECT_EQ(copy->horizontalAccuracy(), 77.0);
    // Identity equality only.
    EXPECT_FALSE(copy->isEqual(*l));
    EXPECT_TRUE(l->isEqual(*l));
}

TEST(TPLocation, SetHorizontalAccuracyUnderConcurrentSnapshots) {
    TPLocationRef l = TPLocation::initWithClientLocation(fullRecord());
    // fullRecord() starts with an accuracy of 4.5, which would fail the whole-number check below
    // if the reader ran before the writer's first store.
    l->setHorizontalAccuracy(0.0);
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) l->setHorizontalAccuracy(i);
    });
    for (int i = 0; i < 2000; ++i) {
        double a = l->clientLocation().horizontalAccuracy;
        // The writer stores only whole numbers, so a fractional value here would mean a snapshot
        // had mixed the bytes of two writes.
        EXPECT_EQ(a, std::floor(a));
    }
    // Joining first orders the writer's last store, 1999, before the final read.
    writer.join();
    EXPECT_EQ(l->horizontalAccuracy(), 1999.0);
}

TEST(TPLocation, ArchivesRoundTripBitForBit) {
    TPClientLocation records[3] = {fullRecord(), fullRecord(), fullRecord()};
    // The edge values are ones that a detour through text, a float or a plain comparison could
    // lose: negative zero, NaN, infinity, the smallest int and the smallest denormal double.
    records[1].coordinate.latitude = -0.0;
    records[1].speed = std::numeric_limits<double>::quiet_NaN();
    records[1].course = std::numeric_limits<double>::infinity();
    records[1].floor = INT32_MIN;
    records[2].timestamp = std::numeric_limits<double>::denorm_min();
    records[2].integrity = 75;
    for (const TPClientLocation& record : records) {
        TPLocationRef l = TPLocation::initWithClientLocation(record);
        // A nonzero frame on the object shows that the archive leaves it out: the decoded object
        // must report 0, not 5.
        l->setReferenceFrame(5);
        std::vector<uint8_t> keyed = keyedBytes(l);
        ASSERT_FALSE(keyed.empty());
        std::string error;
        TPLocationRef secure = TPLocation::unarchive(keyed.data(), keyed.size(), &error);
        ASSERT_TRUE(secure) << error;
        expectArchivedFieldsEqual(secure->clientLocation(), record);
        expectUnarchivedFieldsDefault(secure->clientLocation());
        EXPECT_EQ(secure->referenceFrame(), 0);
        EXPECT_EQ(secure->speedAccuracy(), 0);
        EXPECT_FALSE(secure->floor());

        auto plain = plainDecode<TPLocation>(keyed);
        ASSERT_TRUE(plain);
        expectArchivedFieldsEqual(plain->clientLocation(), record);

        // The sequential format has no keys and relies on the order of values alone, so it needs
        // its own check that each one lands in its field.
        auto sequential = sequentialDecode<TPLocation>("TPLocation", sequentialBytes(l), &error);
        ASSERT_TRUE(sequential) << error;
        expectArchivedFieldsEqual(sequential->clientLocation(), record);
        expectUnarchivedFieldsDefault(sequential->clientLocation());
    }
}

TEST(TPLocation, KeyedArchiveHoldsExactlyTheTwelveValuesInOrder) {
    TPLocationRef l = TPLocation::initWithClientLocation(fullRecord());
    TPDictionaryRef archive = TPKeyedArchiver::archivedPlist(l);
    ASSERT_TRUE(archive);
    auto objects = archive->getAs<TPArray>("$objects");
    ASSERT_TRUE(objects);
    TPDictionaryRef fields;
    // The "$objects" list holds more than the location, so the instance is picked out by its
    // "$class" entry.
    for (const auto& o : objects->items())
        if (auto d = TPCast<TPDictionary>(o); d && d->contains("$class")) fields = d;
    ASSERT_TRUE(fields);
    std::vector<std::string> keys;
    for (const auto& [k, v] : fields->entries())
        if (k != "$class") keys.push_back(k);
    const std::vector<std::string> expected = {
        "kTPLocationCodingKeyCoordinateLatitude", "kTPLocationCodingKeyCoordinateLongitude",
        "kTPLocationCodingKeyHorizontalAccuracy", "kTPLocationCodingKeyAltitude",
        "kTPLocationCodingKeyVerticalAccuracy", "kTPLocationCodingKeySpeed",
        "kTPLocationCodingKeyCourse", "kTPLocationCodingKeyTimestamp",
        "kTPLocationCodingKeyType", "kTPLocationCodingKeyLifespan",
        "kTPLocationCodingKeyFloor", "kTPLocationCodingKeyIntegrity"};
    // Comparing the vectors checks names, count and order at once, so a reordered encoder fails
    // here even if its output still decodes.
    EXPECT_EQ(keys, expected);
    // 0xFFFFFFF0 does not fit a signed 32-bit integer and is stored as -16.
    EXPECT_EQ(fields->getAs<TPNumber>("kTPLocationCodingKeyIntegrity")->int64Value(),
              static_cast<int32_t>(0xFFFFFFF0u));
    EXPECT_EQ(fields->getAs<TPNumber>("kTPLocationCodingKeyType")->kind(), TPNumber::Kind::Int32);
}

TEST(TPLocation, BadArchives) {
    // Missing keys read as 0.
    auto empty = secureDecode<TPLocation>("TPLocation", fakeKeyed("TPLocation", [](TPKeyedArchiver&) {}));
    ASSERT_TRUE(empty);
    // init() sets the vertical accuracy to -1, so 0 here shows that an absent key is read as zero
    // and does not fall back to that default.
    EXPECT_EQ(+empty->clientLocation().verticalAccuracy, 0.0);
    EXPECT_EQ(+empty->clientLocation().floor, 0);

    // Each row stores a wrong kind of value under a key the decoder reads as a number. Unlike a
    // missing key, this must fail the whole decode and leave an error message.
    struct Row {
        const char* name;
        std::function<void(TPKeyedArchiver&)> write;
    } rows[] = {
        {"string for a double", [](TPKeyedArchiver& c) { c.encodeString("x", "kTPLocationCodingKeySpeed"); }},
        {"data for an int", [](TPKeyedArchiver& c) { c.encodeBytes("ab", 2, "kTPLocationCodingKeyType"); }},
        {"location inside", [](TPKeyedArchiver& c) { c.encodeObject(TPLocation::init(), "kTPLocationCodingKeyFloor"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(secureDecode<TPLocation>("TPLocation", fakeKeyed("TPLocation", row.write), &error));
        EXPECT_FALSE(error.empty());
    }
    // Another class at the root is refused by the secure decode.
    EXPECT_FALSE(TPLocation::unarchive(keyedBytes(TPStr("x")).data(), keyedBytes(TPStr("x")).size()));

    // Sequential: wrong codes, truncation, trailing object kinds.
    std::vector<uint8_t> good = sequentialBytes(TPLocation::init());
    // Starts with an empty buffer and cuts at every seventh byte, staying below the full length,
    // so none of the prefixes is a complete archive.
    for (size_t cut = 0; cut < good.size(); cut += 7) {
        std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_FALSE(sequentialDecode<TPLocation>("TPLocation", truncated)) << cut;
    }
    // The record has three integers, type, floor and integrity, but this stream carries a single
    // one among doubles, so its type codes cannot match.
    auto wrongCodes = fakeSequential("TPLocation", [](TPSequentialArchiver& c) {
        double d = 1;
        int32_t i = 1;
        c.encodeValuesOfTypes("ddddddddddid", &d, &d, &d, &d, &d, &d, &d, &d, &d, &d, &i, &d);
    });
    EXPECT_FALSE(sequentialDecode<TPLocation>("TPLocation", wrongCodes));
}
