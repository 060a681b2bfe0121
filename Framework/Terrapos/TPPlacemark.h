// TPPlacemark: what a geocoding request answers with — a location, an address
// dictionary, an optional circular region covering the place, points of
// interest, a time zone, and an archivable copy of the map item it was made
// from. The geocoder makes one per usable map item; callers may also build one
// from parts, copy one or restore one from a keyed archive.
//
// Archive: keyed only (class "TPPlacemark"), safe for secure decoding. The
// time zone is not written; a placemark that kept its map item is rebuilt
// from it on decoding (so it gets its time zone back and a fresh timestamp).
//
// Thread rule: a placemark does not change once built; any thread may read it.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <memory>
#include <string>

#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPRegion.h"
#include "Karta/KRTMapItem.h"
#include "Karta/KRTTypes.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Value/TPValue.h"

// Keys of the keyed archive.
TP_EXPORT extern const char* const kTPPlacemarkCodingKeyLocation;         // "kTPPlacemarkCodingKeyLocation"
TP_EXPORT extern const char* const kTPPlacemarkCodingKeyAddress;          // "kTPPlacemarkCodingKeyAddress"
TP_EXPORT extern const char* const kTPPlacemarkCodingKeyRegion;           // "kTPPlacemarkCodingKeyRegion"
TP_EXPORT extern const char* const kTPPlacemarkCodingKeyAreasOfInterest;  // "kTPPlacemarkCodingKeyAreasOfInterest"
TP_EXPORT extern const char* const kTPPlacemarkCodingKeyKRTMapItem;       // "kTPPlacemarkCodingKeyKRTMapItem"

// The private companion. Its fields are set while the placemark is built and
// never change afterwards.
class TPPlacemarkInternal {
public:
    TPLocationRef location;
    TPDictionaryRef addressDictionary;
    TPRegionRef region;
    TPArrayRef areasOfInterest;
    KRTMapItemStorageRef krtMapItemStorage;
    KRTTimeZoneRef timeZone;
};

class TPPlacemark;
using TPPlacemarkRef = std::shared_ptr<TPPlacemark>;

class TP_EXPORT TPPlacemark : public TPObject, public TPCoding {
public:
    // ---- Making one ----
    // Null unless the item is valid and its coordinate is a valid coordinate.
    static TPPlacemarkRef placemarkWithKRTMapItem(const KRTMapItemRef& item);
    // From a map item, unchecked (null only for a null item): location with
    // horizontal accuracy 100 at the item's coordinate, region from its fence
    // box, address, points of interest and time zone from the item.
    static TPPlacemarkRef _initWithKrtMapItem(const KRTMapItemRef& item);
    // Keeps the four references as given; no map item, no time zone.
    static TPPlacemarkRef initWithLocation(const TPLocationRef& location, const TPDictionaryRef& addressDictionary,
                                           const TPRegionRef& region, const TPArrayRef& areasOfInterest);
    // Independent copies of all six fields of `other` (all none for none).
    static TPPlacemarkRef initWithPlacemark(const TPPlacemarkRef& other);

    // ---- Archive ----
    static bool supportsSecureCoding() { return true; }
    // The registered decoder; null when the archive does not make a placemark.
    static TPPlacemarkRef initWithCoder(TPKeyedUnarchiver& coder);
    // Registers the decoders of the placemark and of everything it holds
    // (value types, map-item storage). Once per process; any thread. The
    // decode entries here call it themselves.
    static void registerArchiveClass();
    // Secure keyed decode of an archive whose root is a placemark.
    static TPPlacemarkRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    // ---- Fields ----
    const TPLocationRef& location() const { return internal_->location; }
    const TPRegionRef& region() const { return internal_->region; }
    const KRTTimeZoneRef& timeZone() const { return internal_->timeZone; }
    const TPDictionaryRef& addressDictionary() const { return internal_->addressDictionary; }
    const TPArrayRef& areasOfInterest() const { return internal_->areasOfInterest; }
    const KRTMapItemStorageRef& _krtMapItem() const { return internal_->krtMapItemStorage; }

    // ---- Address parts ----
    // The address dictionary's string under a fixed key; none when the
    // dictionary or the key is absent, or the value is not a string.
    TPStringRef name() const;                   // "Name"
    TPStringRef thoroughfare() const;           // "Thoroughfare"
    TPStringRef subThoroughfare() const;        // "SubThoroughfare"
    TPStringRef locality() const;               // "City"
    TPStringRef subLocality() const;            // "SubLocality"
    TPStringRef administrativeArea() const;     // "State"
    TPStringRef subAdministrativeArea() const;  // "SubAdministrativeArea"
    TPStringRef postalCode() const;             // "ZIP"
    TPStringRef ISOcountryCode() const;         // "CountryCode"
    TPStringRef country() const;                // "Country"
    TPStringRef fullThoroughfare() const;       // "Street"
    TPStringRef inlandWater() const;            // "InlandWater"
    TPStringRef ocean() const;                  // "Ocean"
    // "FormattedAddressLines"; none unless it is an array.
    TPArrayRef formattedAddressLines() const;

    // ---- TPObject ----
    std::string className() const override { return "TPPlacemark"; }
    // Name, address lines, "@ <lat,lon> +/- accuracy" and ", region …".
    std::string description() const override;
    // A new placemark of the same class made with initWithPlacemark.
    TPObjectRef copy() const override;
    TPPlacemarkRef copyWithZone() const;

    // ---- TPCoding ----
    std::string archiveClassName() const override { return "TPPlacemark"; }
    void encodeWithCoder(TPKeyedArchiver& coder) const override;

    struct Token {};
    TPPlacemark(Token, std::unique_ptr<TPPlacemarkInternal> internal) : internal_(std::move(internal)) {}

private:
    // Built from an archivable copy of a map item (decoding, and the map-item
    // initialiser after it took its copy).
    static TPPlacemarkRef initWithStorage(KRTMapItemStorageRef storage, int referenceFrame);
    TPStringRef stringForKey(const char* key) const;

    // Constant after construction; never null.
    const std::unique_ptr<TPPlacemarkInternal> internal_;
};

// The circular region covering a fence box: centred in the box (across the
// 180th meridian when west > east), with the radius reaching the south-west
// corner, identified as "<%+.8f,%+.8f> radius %.2f". Null unless all four
// edges are present. Exposed for the geocoder's tests and tools.
TPCircularRegionRef TPPlacemarkRegionForFence(const KRTMapRegionRef& fence, int32_t referenceFrame);
