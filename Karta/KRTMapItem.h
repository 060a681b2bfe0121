// What the service answers with: map items, and their archivable copies.
//
// The address dictionary of an item has, where known:
//   "Name", "City" (the place), "State" (first-level area),
//   "SubAdministrativeArea" (second-level area), "Country" (in the request's
//   display language), "CountryCode" (ISO 3166 alpha-2) and
//   "FormattedAddressLines" (an array: place, area, country).
//
// Thread rule: items and storages are immutable once made; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Karta/KRTTypes.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Value/TPValue.h"

class KRTMapItem;
class KRTMapItemStorage;
using KRTMapItemRef = std::shared_ptr<KRTMapItem>;
using KRTMapItemStorageRef = std::shared_ptr<KRTMapItemStorage>;

// The parts an item is made of.
struct KRTMapItemFields {
    bool valid = false;
    KRTCoordinate coordinate;
    int referenceFrame = 0;        // 0: the data's own frame (WGS 84)
    uint32_t geonameId = 0;
    uint32_t population = 0;
    std::string name;
    std::string featureCode;       // "PPLC", "PPLA", "PPL", ...
    TPDictionaryRef addressDictionary;  // keys above; may be null
    TPArrayRef areasOfInterest;    // strings; may be null
    KRTTimeZoneRef timeZone;       // may be null
    KRTMapRegionRef fence;         // a box around the place; may be null
};

class KRTMapItem final : public TPObject {
public:
    // The service makes items from its data; tests and other services may
    // make them from parts.
    static KRTMapItemRef itemWithFields(KRTMapItemFields fields);

    bool isValid() const { return f_.valid; }
    KRTCoordinate coordinate() const { return f_.coordinate; }
    int referenceFrame() const { return f_.referenceFrame; }
    uint32_t geonameId() const { return f_.geonameId; }
    uint32_t population() const { return f_.population; }
    const std::string& name() const { return f_.name; }
    const std::string& featureCode() const { return f_.featureCode; }
    const TPDictionaryRef& addressDictionary() const { return f_.addressDictionary; }
    const TPArrayRef& areasOfInterest() const { return f_.areasOfInterest; }
    const KRTTimeZoneRef& timeZone() const { return f_.timeZone; }
    const KRTMapRegionRef& fenceRegion() const { return f_.fence; }

    std::string className() const override { return "KRTMapItem"; }
    std::string description() const override;

    explicit KRTMapItem(KRTMapItemFields f) : f_(std::move(f)) {}

private:
    KRTMapItemFields f_;
};

// An archivable copy of what a placemark needs from an item. Keyed archive
// class "KRTMapItemStorage"; its nested values are decoded with their own
// class list, so a caller's secure decode needs to allow only
// "KRTMapItemStorage" for it. Call KRTMapItemStorage::registerArchiveClass()
// (or any decode entry here) before decoding it through the generic
// unarchiver.
class KRTMapItemStorage final : public TPObject, public TPCoding {
public:
    // Null for a null item.
    static KRTMapItemStorageRef mapItemStorageForKRTMapItem(const KRTMapItemRef& item);

    KRTCoordinate coordinate() const { return coordinate_; }
    int referenceFrame() const { return referenceFrame_; }
    const TPDictionaryRef& addressDictionary() const { return address_; }
    const TPArrayRef& areasOfInterest() const { return areasOfInterest_; }
    const KRTTimeZoneRef& timezone() const { return timeZone_; }
    // A new region each call (the caller may keep or change it); null when
    // the item had none.
    KRTMapRegionRef krtFenceMapRegion() const;

    std::string className() const override { return "KRTMapItemStorage"; }
    bool isEqual(const TPObject& other) const override;
    std::string description() const override;
    // An independent copy (containers copied deeply).
    std::shared_ptr<TPObject> copy() const override;

    // Archive.
    std::string archiveClassName() const override { return "KRTMapItemStorage"; }
    void encodeWithCoder(TPKeyedArchiver& coder) const override;
    static KRTMapItemStorageRef initWithCoder(TPKeyedUnarchiver& coder);
    static void registerArchiveClass();  // once per process; any thread
    // Secure keyed decode of an archive whose root is a storage.
    static KRTMapItemStorageRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    KRTMapItemStorage() = default;

private:
    KRTCoordinate coordinate_;
    int referenceFrame_ = 0;
    TPDictionaryRef address_;
    TPArrayRef areasOfInterest_;
    KRTTimeZoneRef timeZone_;
    bool hasFence_ = false;
    double north_ = 0, south_ = 0, east_ = 0, west_ = 0;
};
