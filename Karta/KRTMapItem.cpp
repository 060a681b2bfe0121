/*
 * Turns map items into text, and copies them into storages that can be compared, copied and
 * archived. A storage is filled either from an item or from a keyed archive. Encoding and decoding
 * share one set of keys and must change together. Decoding treats the archive as untrusted input:
 * it checks presence, classes and ranges, and gives null with the coder marked as failed rather
 * than a half-filled storage.
 */
#include "Karta/KRTMapItem.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace {
// These strings are part of the archive format. If one changes, archives already written no longer
// match it; a changed latitude key, for instance, makes them fail for lack of a coordinate.
constexpr const char* kKeyLatitude = "kKRTMapItemStorageCodingKeyLatitude";
constexpr const char* kKeyLongitude = "kKRTMapItemStorageCodingKeyLongitude";
constexpr const char* kKeyReferenceFrame = "kKRTMapItemStorageCodingKeyReferenceFrame";
constexpr const char* kKeyAddress = "kKRTMapItemStorageCodingKeyAddress";
constexpr const char* kKeyAreasOfInterest = "kKRTMapItemStorageCodingKeyAreasOfInterest";
constexpr const char* kKeyTimeZone = "kKRTMapItemStorageCodingKeyTimeZone";
constexpr const char* kKeyHasFence = "kKRTMapItemStorageCodingKeyHasFence";
constexpr const char* kKeyFenceNorth = "kKRTMapItemStorageCodingKeyFenceNorth";
constexpr const char* kKeyFenceSouth = "kKRTMapItemStorageCodingKeyFenceSouth";
constexpr const char* kKeyFenceEast = "kKRTMapItemStorageCodingKeyFenceEast";
constexpr const char* kKeyFenceWest = "kKRTMapItemStorageCodingKeyFenceWest";
}  // namespace

KRTMapItemRef KRTMapItem::itemWithFields(KRTMapItemFields fields) { return std::make_shared<KRTMapItem>(std::move(fields)); }

std::string KRTMapItem::description() const {
    char buf[96];
    // Signed degrees with six decimals, so 48.8566, 2.3522 prints as " <+48.856600,+2.352200>".
    // snprintf cuts an oversized value at the buffer's end instead of overrunning it.
    std::snprintf(buf, sizeof buf, " <%+.6f,%+.6f>", f_.coordinate.latitude, f_.coordinate.longitude);
    return "KRTMapItem " + f_.name + buf + (f_.valid ? "" : " (invalid)");
}

KRTMapItemStorageRef KRTMapItemStorage::mapItemStorageForKRTMapItem(const KRTMapItemRef& item) {
    if (!item) return nullptr;
    auto s = std::make_shared<KRTMapItemStorage>();
    s->coordinate_ = item->coordinate();
    s->referenceFrame_ = item->referenceFrame();
    // Deep copies keep the storage independent of the item's containers; the time zone below is
    // shared by reference.
    if (item->addressDictionary()) s->address_ = item->addressDictionary()->deepCopy();
    if (item->areasOfInterest()) s->areasOfInterest_ = item->areasOfInterest()->deepCopy();
    s->timeZone_ = item->timeZone();
    // An incomplete fence is dropped as if there were none, since the single hasFence_ flag covers
    // all four edges and cannot mark one as missing.
    if (const KRTMapRegionRef& f = item->fenceRegion(); f && f->isComplete()) {
        s->hasFence_ = true;
        s->north_ = f->northLat();
        s->south_ = f->southLat();
        s->east_ = f->eastLng();
        s->west_ = f->westLng();
    }
    return s;
}

KRTMapRegionRef KRTMapItemStorage::krtFenceMapRegion() const {
    if (!hasFence_) return nullptr;
    auto r = KRTMapRegion::init();
    r->setSouthLat(south_);
    r->setWestLng(west_);
    r->setNorthLat(north_);
    r->setEastLng(east_);
    return r;
}

bool KRTMapItemStorage::isEqual(const TPObject& other) const {
    auto* o = dynamic_cast<const KRTMapItemStorage*>(&other);
    if (!o) return false;
    // NaN counts as equal to NaN here; with plain == a storage whose coordinate is NaN would
    // differ even from itself.
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    // The edges are compared even without a fence. That works because they are only assigned
    // together with hasFence_ and otherwise keep their initial 0.
    return same(o->coordinate_.latitude, coordinate_.latitude) && same(o->coordinate_.longitude, coordinate_.longitude) &&
           o->referenceFrame_ == referenceFrame_ && TPEqual(o->address_, address_) &&
           TPEqual(o->areasOfInterest_, areasOfInterest_) && TPEqual(o->timeZone_, timeZone_) &&
           o->hasFence_ == hasFence_ && o->north_ == north_ && o->south_ == south_ && o->east_ == east_ &&
           o->west_ == west_;
}

std::string KRTMapItemStorage::description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "KRTMapItemStorage <%+.6f,%+.6f>", coordinate_.latitude, coordinate_.longitude);
    return std::string(buf) + (address_ ? " " + address_->description() : "");
}

std::shared_ptr<TPObject> KRTMapItemStorage::copy() const {
    // The copy constructor shares the containers with the original, so the next two lines replace
    // them with deep copies.
    auto s = std::make_shared<KRTMapItemStorage>(*this);
    if (address_) s->address_ = address_->deepCopy();
    if (areasOfInterest_) s->areasOfInterest_ = areasOfInterest_->deepCopy();
    return s;
}

void KRTMapItemStorage::encodeWithCoder(TPKeyedArchiver& coder) const {
    coder.encodeDouble(coordinate_.latitude, kKeyLatitude);
    coder.encodeDouble(coordinate_.longitude, kKeyLongitude);
    coder.encodeInt32(referenceFrame_, kKeyReferenceFrame);
    // Null parts are left out of the archive; the decoder tests for each key and leaves an absent
    // part null.
    if (address_) coder.encodeObject(address_, kKeyAddress);
    if (areasOfInterest_) coder.encodeObject(areasOfInterest_, kKeyAreasOfInterest);
    // Only the zone's name is archived; decoding looks the zone up again by that name.
    if (timeZone_) coder.encodeString(timeZone_->name(), kKeyTimeZone);
    coder.encodeBool(hasFence_, kKeyHasFence);
    if (hasFence_) {
        coder.encodeDouble(north_, kKeyFenceNorth);
        coder.encodeDouble(south_, kKeyFenceSouth);
        coder.encodeDouble(east_, kKeyFenceEast);
        coder.encodeDouble(west_, kKeyFenceWest);
    }
}

KRTMapItemStorageRef KRTMapItemStorage::initWithCoder(TPKeyedUnarchiver& coder) {
    auto s = std::make_shared<KRTMapItemStorage>();
    if (!coder.containsValueForKey(kKeyLatitude) || !coder.containsValueForKey(kKeyLongitude)) {
        coder.failWithError("map item storage has no coordinate");
        return nullptr;
    }
    s->coordinate_ = {coder.decodeDoubleForKey(kKeyLatitude), coder.decodeDoubleForKey(kKeyLongitude)};
    s->referenceFrame_ = coder.decodeInt32ForKey(kKeyReferenceFrame);
    static const std::vector<std::string> addressClasses{"TPDictionary", "TPArray", "TPString", "TPNumber", "TPBoolean"};
    if (coder.containsValueForKey(kKeyAddress)) {
        s->address_ = TPCast<TPDictionary>(coder.decodeObjectOfClassesForKey(addressClasses, kKeyAddress));
        // Errors are reported only if the coder has not failed yet, so the first and more specific
        // message survives. Decoding then runs on to the common failure check below.
        if (!s->address_ && !coder.failed()) coder.failWithError("map item address is not a dictionary");
    }
    if (coder.containsValueForKey(kKeyAreasOfInterest)) {
        s->areasOfInterest_ = TPCast<TPArray>(coder.decodeObjectOfClassesForKey({"TPArray", "TPString"}, kKeyAreasOfInterest));
        if (!s->areasOfInterest_ && !coder.failed()) coder.failWithError("map item areas of interest are not an array");
    }
    if (coder.containsValueForKey(kKeyTimeZone)) {
        TPStringRef name = coder.decodeObjectOfClassForKey<TPString>("TPString", kKeyTimeZone);
        if (name) s->timeZone_ = KRTTimeZone::timeZoneWithName(name->str());
    }
    s->hasFence_ = coder.decodeBoolForKey(kKeyHasFence);
    if (s->hasFence_) {
        s->north_ = coder.decodeDoubleForKey(kKeyFenceNorth);
        s->south_ = coder.decodeDoubleForKey(kKeyFenceSouth);
        s->east_ = coder.decodeDoubleForKey(kKeyFenceEast);
        s->west_ = coder.decodeDoubleForKey(kKeyFenceWest);
        // West may exceed east, so a box across the 180th meridian passes, such as west 177, east
        // -178. North 10 with south 20 fails, as does a NaN edge, because every comparison with
        // NaN is false.
        bool ok = s->north_ >= s->south_ && s->south_ >= -90 && s->north_ <= 90 && s->west_ >= -180 &&
                  s->west_ <= 180 && s->east_ >= -180 && s->east_ <= 180;
        if (!ok && !coder.failed()) coder.failWithError("map item fence is not a box on the globe");
    }
    // This comes before the coordinate check so that an earlier error is not replaced by the range
    // message.
    if (coder.failed()) return nullptr;
    if (!KRTCoordinateIsValid(s->coordinate_)) {
        coder.failWithError("map item coordinate is out of range");
        return nullptr;
    }
    return s;
}

void KRTMapItemStorage::registerArchiveClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        TPKeyedUnarchiver::registerClass("KRTMapItemStorage",
                                         [](TPKeyedUnarchiver& coder) -> TPObjectRef { return initWithCoder(coder); });
    });
}

KRTMapItemStorageRef KRTMapItemStorage::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    // The class has to be registered before the generic unarchiver meets its name; repeated calls
    // cost little, as call_once runs the registration once.
    registerArchiveClass();
    TPObjectRef root = TPKeyedUnarchiver::unarchivedObjectOfClasses({"KRTMapItemStorage"}, bytes, length, errorOut);
    auto s = std::dynamic_pointer_cast<KRTMapItemStorage>(root);
    // With a null root, errorOut is left as the unarchiver set it; this message is only for a root
    // that decoded to another type.
    if (root && !s && errorOut) *errorOut = "archive root is not a KRTMapItemStorage";
    return s;
}
