/*
 * Checks how a placemark is built, read, described, copied and archived, with small builders
 * supplying address dictionaries, fence boxes and map items. Cases that need a map item share one
 * Suva item in which only the coordinate, fence, frame and validity vary, so the expected names
 * and time zone stay the same. Copies and placemarks rebuilt from an archived map item go through
 * one shared comparison. It leaves out the timestamp, because rebuilding from a map item stamps
 * the location afresh. The round-trip case decodes the same bytes both through the placemark's own
 * entry and through the general unarchiver.
 */
#include "Framework/Terrapos/TPPlacemark.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {

// A null name leaves the "Name" key out altogether, while the lines array is stored even when it
// is empty. A description case can therefore have a name without lines, or lines without a name.
TPDictionaryRef address(const char* name, std::vector<const char*> lines) {
    auto d = TPDictionary::create();
    if (name) d->set("Name", TPStr(name));
    auto a = TPArray::create();
    for (const char* l : lines) a->append(TPStr(l));
    d->set("FormattedAddressLines", a);
    return d;
}

// The four edges have the same type, so a swapped pair would still compile: the order is north,
// south, west, east. West may be greater than east; 170 to -170 means a box 20 degrees wide lying
// across the 180th meridian.
KRTMapRegionRef box(double north, double south, double west, double east) {
    auto b = KRTMapRegion::init();
    b->setNorthLat(north);
    b->setSouthLat(south);
    b->setWestLng(west);
    b->setEastLng(east);
    return b;
}

// Each call builds its own dictionary and arrays, so a test that changes a container cannot
// disturb another item. The fence may be null, which stands for an item without a box.
KRTMapItemRef item(double lat, double lon, KRTMapRegionRef fence, int frame = 0, bool valid = true) {
    KRTMapItemFields f;
    f.valid = valid;
    f.coordinate = {lat, lon};
    f.referenceFrame = frame;
    f.name = "Suva";
    f.addressDictionary = TPDictionary::create();
    f.addressDictionary->set("Name", TPStr("Suva"));
    f.addressDictionary->set("City", TPStr("Suva"));
    f.addressDictionary->set("State", TPStr("Central"));
    f.addressDictionary->set("SubAdministrativeArea", TPStr("Rewa"));
    f.addressDictionary->set("Country", TPStr("Fiji"));
    f.addressDictionary->set("CountryCode", TPStr("FJ"));
    f.addressDictionary->set("FormattedAddressLines", TPArray::create({TPStr("Suva"), TPStr("Central"), TPStr("Fiji")}));
    f.areasOfInterest = TPArray::create({TPStr("Albert Park")});
    f.timeZone = KRTTimeZone::timeZoneWithName("Pacific/Fiji");
    f.fence = std::move(fence);
    return KRTMapItem::itemWithFields(std::move(f));
}

// An encoding failure is recorded with its reason, but the bytes are still returned and the caller
// carries on. ASSERT_TRUE would not compile here, since it returns without a value and this
// function has to return one.
std::vector<uint8_t> archive(const TPPlacemarkRef& p) {
    std::vector<uint8_t> bytes;
    std::string why;
    EXPECT_TRUE(TPKeyedArchiver::archivedData(p, bytes, &why)) << why;
    return bytes;
}

// Everything a caller can observe, except the location's timestamp.
void expectSamePlace(const TPPlacemark& a, const TPPlacemark& b) {
    // Presence is compared before anything is dereferenced: both sides must have a location or
    // both must lack one. A failed ASSERT leaves only this helper, so the calling test still runs
    // its remaining checks.
    ASSERT_EQ(!a.location(), !b.location());
    if (a.location()) {
        // Exact equality is intended, without a tolerance: a copy or a decoded placemark must
        // carry the very same doubles.
        EXPECT_EQ(a.location()->coordinate().latitude, b.location()->coordinate().latitude);
        EXPECT_EQ(a.location()->coordinate().longitude, b.location()->coordinate().longitude);
        EXPECT_EQ(a.location()->horizontalAccuracy(), b.location()->horizontalAccuracy());
        EXPECT_EQ(a.location()->verticalAccuracy(), b.location()->verticalAccuracy());
        EXPECT_EQ(a.location()->referenceFrame(), b.location()->referenceFrame());
    }
    EXPECT_TRUE(TPEqual(a.addressDictionary(), b.addressDictionary()));
    EXPECT_TRUE(TPEqual(a.areasOfInterest(), b.areasOfInterest()));
    ASSERT_EQ(!a.region(), !b.region());
    if (a.region()) {
        // The placemark exposes its region through the base type, so the class name is compared
        // too; a region that came back as another kind would otherwise go unnoticed.
        EXPECT_EQ(a.region()->className(), b.region()->className());
        EXPECT_EQ(a.region()->identifier()->str(), b.region()->identifier()->str());
        EXPECT_EQ(a.region()->center().latitude, b.region()->center().latitude);
        EXPECT_EQ(a.region()->center().longitude, b.region()->center().longitude);
        EXPECT_EQ(a.region()->radius(), b.region()->radius());
        EXPECT_EQ(a.region()->referenceFrame(), b.region()->referenceFrame());
    }
    EXPECT_TRUE(TPEqual(a._krtMapItem(), b._krtMapItem()));
    EXPECT_TRUE(TPEqual(a.timeZone(), b.timeZone()));
}

}  // namespace

TEST(TPPlacemark, RegionFromTheFenceBoxAcrossAndAwayFromThe180thMeridian) {
    // The first four numbers are the box, the last two the expected centre. For 175 to -165 the
    // width is -165 - 175 + 360 = 20 degrees; half of that added to 175 gives 185, which wraps to
    // -175. For 165 to -175 the same sum gives 175 and needs no wrapping.
    struct Case {
        double north, south, west, east;
        double latitude, longitude;
    } cases[] = {
        {-17.0, -19.0, 170.0, -170.0, -18.0, 180.0},   // centred on the meridian itself: not wrapped
        {1.0, -1.0, 175.0, -165.0, 0.0, -175.0},       // centre east of it: wrapped to the west side
        {1.0, -1.0, 165.0, -175.0, 0.0, 175.0},        // centre west of it
        {48.9, 48.8, 2.2, 2.4, 48.85, 2.3},            // an ordinary box
        {10.0, -10.0, -10.0, 10.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.west) + ".." + std::to_string(c.east));
        TPPlacemarkRef p = TPPlacemark::placemarkWithKRTMapItem(item(c.latitude, c.longitude, box(c.north, c.south, c.west, c.east)));
        ASSERT_TRUE(p);
        auto region = std::dynamic_pointer_cast<TPCircularRegion>(p->region());
        ASSERT_TRUE(region);
        EXPECT_NEAR(region->center().latitude, c.latitude, 1e-9);
        EXPECT_NEAR(region->center().longitude, c.longitude, 1e-9);
        // The expected radius is measured from the region's own centre, not from the table's, so a
        // rounding difference in the centre cannot upset the tight comparison that follows.
        double radius =
            TPCommonGetDistance(true, region->center().latitude, region->center().longitude, c.south, c.west);
        EXPECT_DOUBLE_EQ(region->radius(), radius);
        // A box some degrees wide is some hundreds of kilometres across, never
        // the half-world a wrong meridian crossing would give.
        EXPECT_LT(region->radius(), 1.6e6);
        // The identifier is compared as text, so sign, eight decimals for the coordinate and two
        // for the radius all matter. The longest text here has fewer than 50 characters and fits
        // the buffer easily.
        char expected[128];
        std::snprintf(expected, sizeof expected, "<%+.8f,%+.8f> radius %.2f", region->center().latitude,
                      region->center().longitude, radius);
        EXPECT_EQ(region->identifier()->str(), expected);
    }
}

TEST(TPPlacemark, FromAMapItem) {
    // The numbers are picked so that each source can be told apart: the item's latitude is
    // -18.1416 while the middle of the box is -18.15, so a location taken from the fence would
    // fail the checks below.
    TPPlacemarkRef p = TPPlacemark::placemarkWithKRTMapItem(item(-18.1416, 178.4419, box(-18.0, -18.3, 178.3, 178.6), 2));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name()->str(), "Suva");
    // The accessor names differ from the dictionary keys: locality reads "City" and
    // administrativeArea reads "State", which the item builder fills with "Suva" and "Central".
    EXPECT_EQ(p->locality()->str(), "Suva");
    EXPECT_EQ(p->administrativeArea()->str(), "Central");
    EXPECT_EQ(p->subAdministrativeArea()->str(), "Rewa");
    EXPECT_EQ(p->country()->str(), "Fiji");
    EXPECT_EQ(p->ISOcountryCode()->str(), "FJ");
    EXPECT_EQ(p->formattedAddressLines()->count(), 3u);
    // The item builder sets none of the keys behind these seven accessors, so each of them has to
    // come back as none rather than as an empty string.
    for (TPStringRef absent : {p->thoroughfare(), p->subThoroughfare(), p->subLocality(), p->postalCode(),
                               p->fullThoroughfare(), p->inlandWater(), p->ocean()})
        EXPECT_FALSE(absent);
    EXPECT_EQ(p->areasOfInterest()->count(), 1u);
    ASSERT_TRUE(p->timeZone());
    EXPECT_EQ(p->timeZone()->name(), "Pacific/Fiji");
    ASSERT_TRUE(p->_krtMapItem());
    EXPECT_EQ(p->_krtMapItem()->coordinate().latitude, -18.1416);
    // The location: the item's coordinate, accuracy 100, no altitude, now.
    ASSERT_TRUE(p->location());
    EXPECT_EQ(p->location()->coordinate().latitude, -18.1416);
    EXPECT_EQ(p->location()->coordinate().longitude, 178.4419);
    EXPECT_EQ(p->location()->horizontalAccuracy(), 100.0);
    EXPECT_EQ(p->location()->verticalAccuracy(), -1.0);
    EXPECT_EQ(p->location()->altitude(), 0.0);
    // The location is stamped while the placemark is being built, slightly before this line reads
    // the clock, so only closeness can be tested.
    EXPECT_NEAR(p->location()->timestamp()->absoluteTime(), TPDate::now()->absoluteTime(), 5.0);
    // The item's reference frame goes to the location and the region.
    EXPECT_EQ(p->location()->referenceFrame(), 2);
    EXPECT_EQ(p->region()->referenceFrame(), 2);
    // An unknown frame reads as 0.
    TPPlacemarkRef unknown = TPPlacemark::placemarkWithKRTMapItem(item(0, 0, box(1, -1, -1, 1), 7));
    EXPECT_EQ(unknown->location()->referenceFrame(), 0);
    EXPECT_EQ(unknown->region()->referenceFrame(), 0);
}

TEST(TPPlacemark, UnusableItemsAndIncompleteBoxes) {
    // Each line breaks one condition: no item at all, a latitude beyond 90, a longitude beyond
    // 180, and finally a good coordinate on an item marked as not valid.
    EXPECT_FALSE(TPPlacemark::placemarkWithKRTMapItem(nullptr));
    EXPECT_FALSE(TPPlacemark::placemarkWithKRTMapItem(item(95.0, 0.0, nullptr)));
    EXPECT_FALSE(TPPlacemark::placemarkWithKRTMapItem(item(0.0, 181.0, nullptr)));
    EXPECT_FALSE(TPPlacemark::placemarkWithKRTMapItem(item(10.0, 10.0, nullptr, 0, /*valid=*/false)));

    auto partial = KRTMapRegion::init();
    partial->setNorthLat(1);
    partial->setSouthLat(-1);
    partial->setWestLng(-1);  // no east edge
    // No fence and a fence with three edges must behave alike: only the region is lost, and the
    // placemark with its location is still made.
    for (KRTMapRegionRef fence : {KRTMapRegionRef(), partial}) {
        TPPlacemarkRef p = TPPlacemark::placemarkWithKRTMapItem(item(0.0, 0.0, fence));
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->region());
        EXPECT_EQ(p->location()->horizontalAccuracy(), 100.0);
        EXPECT_EQ(p->location()->verticalAccuracy(), -1.0);
    }
}

TEST(TPPlacemark, AddressValuesOfAnotherKindReadAsNone) {
    auto d = TPDictionary::create();
    // A value of the wrong type sits under a key the accessors do read. They must treat it as
    // absent, and with no location or region either, the description has nothing left to print.
    d->set("Name", TPNumber::createInt32(3));
    d->set("FormattedAddressLines", TPStr("not an array"));
    TPPlacemarkRef p = TPPlacemark::initWithLocation(nullptr, d, nullptr, nullptr);
    EXPECT_FALSE(p->name());
    EXPECT_FALSE(p->formattedAddressLines());
    EXPECT_EQ(p->description(), "");
    EXPECT_FALSE(TPPlacemark::initWithLocation(nullptr, nullptr, nullptr, nullptr)->locality());
}

TEST(TPPlacemark, Description) {
    // The arguments after the coordinate are altitude, horizontal accuracy, vertical accuracy and
    // time. The second location differs only in its horizontal accuracy of -1, which is what keeps
    // it out of the description.
    TPLocationRef here = TPLocation::initWithCoordinate({47.5, -122.25}, 0, 100.0, -1.0, TPDate::now());
    TPLocationRef invalid = TPLocation::initWithCoordinate({47.5, -122.25}, 0, -1.0, -1.0, TPDate::now());
    TPRegionRef region = TPCircularRegion::initWithCenter({47.5, -122.25}, 50.0, TPStr("home"));
    // The cases pin down the separators. Empty address lines are dropped without leaving a stray
    // comma, whether they come first or last, and " @ " or ", region " appears only when some text
    // precedes it; a location or region on its own is printed bare.
    struct Case {
        const char* what;
        TPDictionaryRef address;
        TPLocationRef location;
        TPRegionRef region;
        std::string expected;
    } cases[] = {
        {"name and lines", address("Home", {"1 Main St", ""}), here, nullptr,
         "Home, 1 Main St @ <+47.50000000,-122.25000000> +/- 100.00m"},
        {"lines only", address(nullptr, {"", "1 Main St", "Springfield"}), nullptr, nullptr, "1 Main St, Springfield"},
        {"location only", nullptr, here, nullptr, "<+47.50000000,-122.25000000> +/- 100.00m"},
        {"invalid location", address("Home", {}), invalid, nullptr, "Home"},
        {"region", address("Home", {}), nullptr, region, "Home, region " + region->description()},
        {"region only", nullptr, nullptr, region, region->description()},
        {"nothing", nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TPPlacemark::initWithLocation(c.location, c.address, c.region, nullptr)->description(), c.expected);
    }
}

TEST(TPPlacemark, CopiesAreEqualAndIndependent) {
    TPPlacemarkRef original = TPPlacemark::placemarkWithKRTMapItem(item(-18.1, 178.4, box(-18.0, -18.3, 178.3, 178.6), 1));
    auto copy = TPCast<TPPlacemark>(original->copy());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), original.get());
    expectSamePlace(*original, *copy);
    // Equal content is not enough: distinct pointers show that the copy does not simply share the
    // original's objects.
    EXPECT_NE(copy->location().get(), original->location().get());
    EXPECT_NE(copy->region().get(), original->region().get());
    EXPECT_NE(copy->_krtMapItem().get(), original->_krtMapItem().get());
    // Changing the copy's containers leaves the original alone.
    copy->addressDictionary()->set("City", TPStr("Nadi"));
    // The array lies inside the dictionary, so this append tells a deep copy from a shallow one.
    // With a shallow copy the original would show four address lines instead of three.
    TPCast<TPArray>(copy->addressDictionary()->get("FormattedAddressLines"))->append(TPStr("extra"));
    copy->areasOfInterest()->append(TPStr("Thurston Gardens"));
    copy->region()->setNotifyOnEntry(false);
    EXPECT_EQ(original->locality()->str(), "Suva");
    EXPECT_EQ(original->formattedAddressLines()->count(), 3u);
    EXPECT_EQ(original->areasOfInterest()->count(), 1u);
    EXPECT_TRUE(original->region()->notifyOnEntry());

    // Copying from none still yields a placemark, so its accessors can be called; it is the fields
    // that are empty.
    TPPlacemarkRef fromNone = TPPlacemark::initWithPlacemark(nullptr);
    EXPECT_FALSE(fromNone->location() || fromNone->addressDictionary() || fromNone->region() ||
                 fromNone->areasOfInterest() || fromNone->_krtMapItem() || fromNone->timeZone());
}

TEST(TPPlacemark, KeyedArchiveRoundTripsPlainAndSecure) {
    // Needed before the general unarchiver is used below, because that path does not pass through
    // the placemark entries that register the decoders themselves.
    TPPlacemark::registerArchiveClass();
    // The box runs from 179.8 to -179.9, 0.3 degrees across the 180th meridian, with its centre at
    // 179.95. Decoding has to recompute the same region from the archived item, so the crossing is
    // tested on that path as well.
    TPPlacemarkRef withItem = TPPlacemark::placemarkWithKRTMapItem(item(-16.8, 179.9, box(-16.7, -16.9, 179.8, -179.9), 2));
    // Built from parts, this placemark has no map item to be rebuilt from, so its fields must
    // survive by themselves. The fixed time 7.0e8 makes it possible to check the timestamp
    // exactly.
    TPPlacemarkRef fromParts = TPPlacemark::initWithLocation(
        TPLocation::initWithCoordinate({52.52, 13.405}, 34.0, 10.0, 3.0, TPDate::create(7.0e8)), address("Home", {"Unter den Linden 1"}),
        TPCircularRegion::initWithCenter({52.52, 13.405}, 200.0, TPStr("home")), TPArray::create({TPStr("Museum Island")}));
    for (const TPPlacemarkRef& p : {withItem, fromParts}) {
        SCOPED_TRACE(p->description());
        std::vector<uint8_t> bytes = archive(p);
        std::string why;
        TPPlacemarkRef secure = TPPlacemark::unarchive(bytes.data(), bytes.size(), &why);
        ASSERT_TRUE(secure) << why;
        auto plain = TPCast<TPPlacemark>(TPKeyedUnarchiver::unarchivedObject(bytes.data(), bytes.size(), &why));
        ASSERT_TRUE(plain) << why;
        for (const TPPlacemarkRef& back : {secure, plain}) {
            if (p->_krtMapItem()) {
                // Rebuilt from the map item, time zone included.
                expectSamePlace(*p, *back);
                ASSERT_TRUE(back->timeZone());
                EXPECT_EQ(back->timeZone()->name(), "Pacific/Fiji");
            } else {
                EXPECT_FALSE(back->_krtMapItem());
                EXPECT_FALSE(back->timeZone());
                EXPECT_TRUE(TPEqual(back->addressDictionary(), p->addressDictionary()));
                EXPECT_TRUE(TPEqual(back->areasOfInterest(), p->areasOfInterest()));
                EXPECT_EQ(back->location()->altitude(), 34.0);
                EXPECT_EQ(back->location()->horizontalAccuracy(), 10.0);
                EXPECT_EQ(back->location()->timestamp()->absoluteTime(), 7.0e8);
                EXPECT_EQ(back->region()->identifier()->str(), "home");
                EXPECT_EQ(back->region()->radius(), 200.0);
            }
        }
    }
}

TEST(TPPlacemark, SecureDecodingRefusesForeignValues) {
    // A UUID inside the address is not one of the classes an address may hold.
    auto d = address("Home", {"1 Main St"});
    d->set("Odd", TPUUID::create());
    // Encoding accepts the UUID; the refusal is expected only on decoding, with an error that
    // names the offending class.
    std::vector<uint8_t> bytes = archive(TPPlacemark::initWithLocation(nullptr, d, nullptr, nullptr));
    std::string why;
    EXPECT_FALSE(TPPlacemark::unarchive(bytes.data(), bytes.size(), &why));
    EXPECT_NE(why.find("TPUUID"), std::string::npos) << why;
    // Another root class is refused.
    std::vector<uint8_t> notPlacemark;
    // The archive itself is well formed and holds a string, so the null result below comes from
    // the root class and not from damaged bytes.
    ASSERT_TRUE(TPKeyedArchiver::archivedData(TPStr("x"), notPlacemark, &why));
    EXPECT_FALSE(TPPlacemark::unarchive(notPlacemark.data(), notPlacemark.size(), &why));
}
