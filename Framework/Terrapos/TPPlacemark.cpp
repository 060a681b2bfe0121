/*
 * Builds placemarks from map items, separate parts, other placemarks or archives, and reads
 * address parts and a description back out of them. Every route fills a TPPlacemarkInternal and
 * hands it to a new TPPlacemark. Where a map item storage exists it is the source:
 * initWithStorage() derives location, region, address, areas and time zone from it, also when
 * decoding. The address accessors are lookups in one dictionary, so a placemark without it has no
 * address parts. unarchive() registers the archive classes before it decodes.
 */
#include "Framework/Terrapos/TPPlacemark.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"

// These strings are written into archives, and both encodeWithCoder() and initWithCoder() use
// them. Changing one makes the matching part of existing archives unreadable.
const char* const kTPPlacemarkCodingKeyLocation = "kTPPlacemarkCodingKeyLocation";
const char* const kTPPlacemarkCodingKeyAddress = "kTPPlacemarkCodingKeyAddress";
const char* const kTPPlacemarkCodingKeyRegion = "kTPPlacemarkCodingKeyRegion";
const char* const kTPPlacemarkCodingKeyAreasOfInterest = "kTPPlacemarkCodingKeyAreasOfInterest";
const char* const kTPPlacemarkCodingKeyKRTMapItem = "kTPPlacemarkCodingKeyKRTMapItem";

namespace {

// Reference frames other than 0, 1 and 2 are unknown here and read as 0.
int32_t knownFrame(int frame) { return (frame >= 0 && frame <= 2) ? frame : 0; }

// The format string must consume exactly three doubles. Output beyond 127 characters is cut off.
std::string format(const char* fmt, double a, double b, double c) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, fmt, a, b, c);
    return buffer;
}

// Appends `value` as printf's "%+.<precision>f" would (C locale), without
// printf's cost: every geocoded placemark names its region this way.
void appendFixed(std::string& out, double value, int precision, bool plus) {
    // The largest double has 309 digits before the point, so sign, point and the few decimals
    // asked for here still fit.
    char buffer[400];  // enough for any double in fixed notation
    char* at = buffer;
    // Tests the sign bit, not value < 0, because -0.0 already gets a minus from to_chars and would
    // otherwise come out as "+-0.00".
    if (plus && !std::signbit(value)) *at++ = '+';
    auto [end, ec] = std::to_chars(at, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    // to_chars leaves the buffer contents unspecified on failure, so at most the plus sign is
    // kept.
    if (ec != std::errc()) end = at;
    out.append(buffer, end);
}

// "<%+.8f,%+.8f> radius %.2f"
std::string regionIdentifier(double latitude, double longitude, double radius) {
    // For example, latitude 10, longitude 20.5 and radius 150 give "<+10.00000000,+20.50000000>
    // radius 150.00".
    std::string out = "<";
    appendFixed(out, latitude, 8, true);
    out += ',';
    appendFixed(out, longitude, 8, true);
    out += "> radius ";
    appendFixed(out, radius, 2, false);
    return out;
}

template <class T>
std::shared_ptr<T> copyOf(const std::shared_ptr<T>& object) {
    // A null source stays null. copy() returns the base type, hence the cast back to T.
    return object ? TPCast<T>(object->copy()) : nullptr;
}

}  // namespace

// ---- Making one ---------------------------------------------------------------------

TPCircularRegionRef TPPlacemarkRegionForFence(const KRTMapRegionRef& fence, int32_t referenceFrame) {
    // A box with an edge missing has no middle, so the result is null and the placemark simply has
    // no region.
    if (!fence || !fence->hasNorthLat() || !fence->hasSouthLat() || !fence->hasEastLng() || !fence->hasWestLng())
        return nullptr;
    double north = fence->northLat(), south = fence->southLat();
    double west = fence->westLng(), east = fence->eastLng();
    double latitude = (north + south) / 2;
    double longitude;
    if (west > east) {
        // The box crosses the 180th meridian: its middle lies east of west by
        // half the wrapped width.
        longitude = west + (east + 360.0 - west) / 2;
        // Brings the middle back into range. West 170 and east -160 give 170 + (-160 + 360 - 170)
        // / 2 = 185, which becomes -175.
        if (longitude > 180.0) longitude -= 360.0;
    } else {
        longitude = (west + east) / 2;
    }
    // The radius is the distance from the middle to the south-west corner, so it follows the box's
    // diagonal and not its width or height.
    double radius = TPCommonGetDistance(true, latitude, longitude, south, west);
    // The identifier depends on the geometry alone, so fences whose middle and radius round to the
    // same digits share one.
    TPStringRef identifier = TPString::create(regionIdentifier(latitude, longitude, radius));
    TPCircularRegionRef region = TPCircularRegion::initWithCenter({latitude, longitude}, radius, identifier);
    if (region) region->setReferenceFrame(referenceFrame);
    return region;
}

// Takes over the storage, which must not be null, as it is read without a check. A frame other
// than 0, 1 or 2 becomes 0 before it is set on both region and location, so the two always agree.
TPPlacemarkRef TPPlacemark::initWithStorage(KRTMapItemStorageRef storage, int referenceFrame) {
    auto internal = std::make_unique<TPPlacemarkInternal>();
    int32_t frame = knownFrame(referenceFrame);
    internal->region = TPPlacemarkRegionForFence(storage->krtFenceMapRegion(), frame);
    KRTCoordinate c = storage->coordinate();
    // The map item supplies only a coordinate. The rest is fixed: altitude 0 with vertical
    // accuracy -1, which marks it as not valid, a horizontal accuracy of 100 m, and the time of
    // this call as timestamp.
    internal->location = TPLocation::initWithCoordinate({c.latitude, c.longitude}, 0.0, 100.0, -1.0, TPDate::now());
    if (internal->location) internal->location->setReferenceFrame(frame);
    internal->addressDictionary = storage->addressDictionary();
    internal->areasOfInterest = storage->areasOfInterest();
    internal->timeZone = storage->timezone();
    // Has to come after the reads above, since the pointer is empty once moved from.
    internal->krtMapItemStorage = std::move(storage);
    return std::make_shared<TPPlacemark>(Token{}, std::move(internal));
}

TPPlacemarkRef TPPlacemark::_initWithKrtMapItem(const KRTMapItemRef& item) {
    if (!item) return nullptr;
    // The storage is a fresh deep copy of the item that nothing else holds,
    // so it is the placemark's own copy already.
    KRTMapItemStorageRef storage = KRTMapItemStorage::mapItemStorageForKRTMapItem(item);
    if (!storage) return nullptr;
    // The frame is taken from the item itself, while everything else comes from the storage.
    return initWithStorage(std::move(storage), item->referenceFrame());
}

TPPlacemarkRef TPPlacemark::placemarkWithKRTMapItem(const KRTMapItemRef& item) {
    // Stricter than _initWithKrtMapItem(), which checks only for null: here an invalid item or a
    // coordinate out of range also gives no placemark.
    if (!item || !item->isValid()) return nullptr;
    KRTCoordinate c = item->coordinate();
    if (!TPLocationCoordinate2DIsValid({c.latitude, c.longitude})) return nullptr;
    return _initWithKrtMapItem(item);
}

TPPlacemarkRef TPPlacemark::initWithLocation(const TPLocationRef& location, const TPDictionaryRef& addressDictionary,
                                             const TPRegionRef& region, const TPArrayRef& areasOfInterest) {
    auto internal = std::make_unique<TPPlacemarkInternal>();
    // The objects are shared with the caller, not copied, so a later change to the location, for
    // instance, shows in the placemark. Null parts are accepted; time zone and map item storage
    // stay unset.
    internal->location = location;
    internal->addressDictionary = addressDictionary;
    internal->region = region;
    internal->areasOfInterest = areasOfInterest;
    return std::make_shared<TPPlacemark>(Token{}, std::move(internal));
}

TPPlacemarkRef TPPlacemark::initWithPlacemark(const TPPlacemarkRef& other) {
    auto internal = std::make_unique<TPPlacemarkInternal>();
    // A null source gives an empty placemark, not a null result.
    if (other) {
        const TPPlacemarkInternal& o = *other->internal_;
        // Value copies of locations and regions reset their object fields;
        // the reference frame is part of what the placemark says, so it is
        // carried over.
        internal->location = copyOf(o.location);
        // A copy exists only if the source did, so testing the copy also covers the access to
        // o.location. The same holds for the region below.
        if (internal->location) internal->location->setReferenceFrame(o.location->referenceFrame());
        internal->region = copyOf(o.region);
        if (internal->region) internal->region->setReferenceFrame(o.region->referenceFrame());
        // Copied in depth so that the two placemarks share no mutable containers.
        internal->addressDictionary = o.addressDictionary ? o.addressDictionary->deepCopy() : nullptr;
        internal->areasOfInterest = o.areasOfInterest ? o.areasOfInterest->deepCopy() : nullptr;
        internal->krtMapItemStorage = copyOf(o.krtMapItemStorage);
        internal->timeZone = o.timeZone;  // immutable
    }
    return std::make_shared<TPPlacemark>(Token{}, std::move(internal));
}

TPObjectRef TPPlacemark::copy() const { return copyWithZone(); }

TPPlacemarkRef TPPlacemark::copyWithZone() const {
    // shared_from_this() needs an object already owned by a shared_ptr, which the factories here
    // ensure through make_shared. The const cast only satisfies the parameter type.
    return initWithPlacemark(std::static_pointer_cast<TPPlacemark>(std::const_pointer_cast<TPObject>(shared_from_this())));
}

// ---- Address parts ------------------------------------------------------------------

TPStringRef TPPlacemark::stringForKey(const char* key) const {
    return internal_->addressDictionary ? internal_->addressDictionary->getAs<TPString>(key) : nullptr;
}

// The keys are the address dictionary's own names and do not always match the accessor: locality()
// reads "City", administrativeArea() "State", postalCode() "ZIP" and fullThoroughfare() "Street".
TPStringRef TPPlacemark::name() const { return stringForKey("Name"); }
TPStringRef TPPlacemark::thoroughfare() const { return stringForKey("Thoroughfare"); }
TPStringRef TPPlacemark::subThoroughfare() const { return stringForKey("SubThoroughfare"); }
TPStringRef TPPlacemark::locality() const { return stringForKey("City"); }
TPStringRef TPPlacemark::subLocality() const { return stringForKey("SubLocality"); }
TPStringRef TPPlacemark::administrativeArea() const { return stringForKey("State"); }
TPStringRef TPPlacemark::subAdministrativeArea() const { return stringForKey("SubAdministrativeArea"); }
TPStringRef TPPlacemark::postalCode() const { return stringForKey("ZIP"); }
TPStringRef TPPlacemark::ISOcountryCode() const { return stringForKey("CountryCode"); }
TPStringRef TPPlacemark::country() const { return stringForKey("Country"); }
TPStringRef TPPlacemark::fullThoroughfare() const { return stringForKey("Street"); }
TPStringRef TPPlacemark::inlandWater() const { return stringForKey("InlandWater"); }
TPStringRef TPPlacemark::ocean() const { return stringForKey("Ocean"); }

// Only the array itself is checked here. Its elements may be of other types, so callers test each
// one, as description() does.
TPArrayRef TPPlacemark::formattedAddressLines() const {
    return internal_->addressDictionary ? internal_->addressDictionary->getAs<TPArray>("FormattedAddressLines")
                                        : nullptr;
}

// ---- Description --------------------------------------------------------------------

std::string TPPlacemark::description() const {
    // Parts are joined only where both sides exist. Name "Cafe", line "1 Main St" and a location
    // at 1.5, -2.25 give "Cafe, 1 Main St @ <+1.50000000,-2.25000000> +/- 100.00m"; without name
    // and lines the text starts at "<".
    std::string text;
    if (TPStringRef n = name(); n && !n->str().empty()) text += n->str();
    if (internal_->addressDictionary) {
        if (TPArrayRef lines = formattedAddressLines(); lines && !lines->empty()) {
            for (const TPObjectRef& item : lines->items()) {
                auto line = TPCast<TPString>(item);
                // Skipping before the separator is added keeps unusable elements from leaving a
                // doubled comma.
                if (!line || line->str().empty()) continue;
                if (!text.empty()) text += ", ";
                text += line->str();
            }
        }
    }
    // A negative horizontal accuracy marks the coordinate as not valid, so it is left out; a NaN
    // accuracy fails the test too.
    if (const TPLocationRef& location = internal_->location; location && location->horizontalAccuracy() >= 0) {
        if (!text.empty()) text += " @ ";
        TPLocationCoordinate2D c = location->coordinate();
        text += format("<%+.8f,%+.8f> +/- %.2fm", c.latitude, c.longitude, location->horizontalAccuracy());
    }
    if (internal_->region) {
        if (!text.empty()) text += ", region ";
        text += internal_->region->description();
    }
    return text;
}

// ---- Archive ------------------------------------------------------------------------

void TPPlacemark::encodeWithCoder(TPKeyedArchiver& coder) const {
    // The time zone is not written on its own. Decoding takes it from the map item storage, and
    // without one it stays unset.
    coder.encodeObject(internal_->location, kTPPlacemarkCodingKeyLocation);
    coder.encodeObject(internal_->addressDictionary, kTPPlacemarkCodingKeyAddress);
    coder.encodeObject(internal_->region, kTPPlacemarkCodingKeyRegion);
    coder.encodeObject(internal_->areasOfInterest, kTPPlacemarkCodingKeyAreasOfInterest);
    coder.encodeObject(internal_->krtMapItemStorage, kTPPlacemarkCodingKeyKRTMapItem);
}

TPPlacemarkRef TPPlacemark::initWithCoder(TPKeyedUnarchiver& coder) {
    // All five values are read before the single failed() check, so an error in any of them ends
    // the decode there.
    auto location = coder.decodeObjectOfClassForKey<TPLocation>("TPLocation", kTPPlacemarkCodingKeyLocation);
    // An address is a dictionary of strings and string arrays; an array or a
    // string is readable but gives no address parts, so it is dropped below.
    TPObjectRef address =
        coder.decodeObjectOfClassesForKey({"TPDictionary", "TPArray", "TPString"}, kTPPlacemarkCodingKeyAddress);
    TPObjectRef regionObject = coder.decodeObjectOfClassesForKey(
        {"TPRegion", "TPCircularRegion", "TPBeaconRegion"}, kTPPlacemarkCodingKeyRegion);
    TPObjectRef areasObject =
        coder.decodeObjectOfClassesForKey({"TPArray", "TPString"}, kTPPlacemarkCodingKeyAreasOfInterest);
    auto storage = coder.decodeObjectOfClassForKey<KRTMapItemStorage>("KRTMapItemStorage",
                                                                      kTPPlacemarkCodingKeyKRTMapItem);
    if (coder.failed()) return nullptr;
    auto areas = TPCast<TPArray>(areasObject);
    // A string is let through by the class list above only to be refused here with a specific
    // message. Missing areas are fine; a wrong type fails the decode, whereas an address of the
    // wrong type is merely dropped.
    if (areasObject && !areas) {
        coder.failWithError("points of interest of a placemark are not an array");
        return nullptr;
    }
    if (regionObject && !TPCast<TPRegion>(regionObject)) {
        coder.failWithError("region of a placemark is not a region");
        return nullptr;
    }
    // With a storage present, the separately decoded location, address, region and areas are
    // discarded and derived afresh, so the location's timestamp becomes the time of decoding. They
    // still had to pass the checks above.
    if (storage) {
        // Read into a variable first because the call below moves the storage, and the order in
        // which arguments are evaluated is not fixed.
        int frame = storage->referenceFrame();
        return initWithStorage(std::move(storage), frame);
    }
    // Only a dictionary can serve as the address; the accessors read keys.
    return initWithLocation(location, TPCast<TPDictionary>(address), TPCast<TPRegion>(regionObject), areas);
}

void TPPlacemark::registerArchiveClass() {
    static std::once_flag once;
    // Runs the registration once per process; threads arriving meanwhile wait until it is
    // complete. The classes nested in a placemark are registered along with it, since its decoder
    // asks for them.
    std::call_once(once, [] {
        TPEnsureValueTypeArchiveClassesRegistered();
        KRTMapItemStorage::registerArchiveClass();
        TPKeyedUnarchiver::registerClass("TPPlacemark",
                                         [](TPKeyedUnarchiver& coder) -> TPObjectRef { return initWithCoder(coder); });
    });
}

TPPlacemarkRef TPPlacemark::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    registerArchiveClass();
    TPObjectRef object = TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPPlacemark"}, bytes, length, errorOut);
    auto placemark = TPCast<TPPlacemark>(object);
    // A null object passes through with whatever error the unarchiver reported; only an object of
    // another class gets its message here. errorOut may be null.
    if (object && !placemark) {
        if (errorOut) *errorOut = "archive root is a " + object->className() + ", not a TPPlacemark";
        return nullptr;
    }
    return placemark;
}
