// KRTGazetteer: the read-only view of a gazetteer file (layout in
// KRTGazetteerFormat.h), mapped into memory. open() checks the whole file
// before it hands out a view, so every record, string reference and index the
// accessors return is in bounds.
//
// Thread rule: a view is immutable; any thread may use it at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Karta/KRTGazetteerFormat.h"

namespace karta {

// Mean radius of the Earth, used for every distance of the gazetteer.
inline constexpr double kEarthRadiusMeters = 6371008.8;

// Great-circle distance in metres (haversine).
double greatCircleMeters(double lat1, double lon1, double lat2, double lon2);

// The even-odd test of a point (microdegrees) against an area's rings.
bool areaHolds(const GazArea& area, std::span<const GazRing> rings, std::span<const GazPoint> points, int64_t latE6,
               int64_t lonE6);
// The quadtree walk of the time-zone boundaries (see GazZoneChild); -1 when
// no zone holds the point. Shared by the reader and the builder.
int zoneInTree(std::span<const uint32_t> nodes, std::span<const GazZoneTile> tiles, std::span<const GazArea> areas,
               std::span<const GazRing> rings, std::span<const GazPoint> points, double latitude, double longitude);

class Gazetteer {
public:
    // Maps and checks the file at `path`. Null with `errorOut` set (a
    // sentence naming what is wrong) when it cannot be read or is not a
    // well-formed gazetteer. Any thread.
    static std::shared_ptr<const Gazetteer> open(const std::string& path, std::string* errorOut = nullptr);

    // Where the service looks for its data: $TERRAPOS_GAZETTEER when set, else
    // gazetteer.krt in the data directory (Shared/Foundation/TPDataDirectory.h).
    static std::string defaultPath();

    ~Gazetteer();
    Gazetteer(const Gazetteer&) = delete;
    Gazetteer& operator=(const Gazetteer&) = delete;

    std::string_view string(uint32_t ref) const;
    std::string_view sources() const { return string(header_->sources); }
    size_t mappedBytes() const { return size_; }

    std::span<const GazPlace> places() const { return places_; }
    const GazPlace& place(uint32_t index) const { return places_[index]; }
    std::string_view placeName(const GazPlace& p) const { return string(p.name); }
    std::string_view featureCode(const GazPlace& p) const { return string(features_[p.feature]); }
    std::string_view timeZone(const GazPlace& p) const {
        return p.timeZone == kGazetteerNone ? std::string_view() : string(timeZones_[p.timeZone]);
    }
    const GazAdmin* admin(const GazPlace& p) const { return p.admin == kGazetteerNone ? nullptr : &admins_[p.admin]; }

    size_t countryCount() const { return countries_.size(); }
    std::string_view countryCode(uint16_t country) const { return string(countries_[country].code); }
    // The country's name in `language` (an index from languageIndex), falling
    // back to the first language (English).
    std::string_view countryName(uint16_t country, size_t language) const;
    // Index of a language code ("de", "pt"); the region part of "de-CH" or
    // "pt_BR" is ignored. -1 when the file has no names in that language.
    int languageIndex(std::string_view identifier) const;

    // Countries whose name, alias or ISO code folds to `key` (KRTNormalize).
    std::vector<uint16_t> countriesNamed(std::string_view key) const;
    // First-level areas (indexes for admins) whose name in another language
    // or ISO 3166-2 code folds to `key`; their own name, code and postal
    // abbreviation are in GazAdmin.
    std::vector<uint16_t> adminsNamed(std::string_view key) const;
    // Name-index entries whose key equals `key`, most populous first.
    std::span<const GazNameEntry> placesNamed(std::string_view key) const;
    // Entries whose key starts with `prefix` (equal keys included), in key order.
    std::span<const GazNameEntry> placesWithPrefix(std::string_view prefix) const;

    struct Neighbor {
        uint32_t place;
        double meters;
    };
    enum class Tree { Places, Districts };
    // Up to `k` places of `tree` nearest to (lat, lon) and within `maxMeters`,
    // nearest first, written to `out`; returns how many (k is capped at 64).
    // A k-d tree search,
    // O(log n) for small k.
    size_t nearest(Tree tree, double latitude, double longitude, double maxMeters, Neighbor* out, size_t k) const;

    // The country whose area of `kind` (land, or land and waters) holds the
    // point; -1 when none does.
    int countryAt(GazAreaKind kind, double latitude, double longitude) const;
    size_t areaCount() const { return areas_.size(); }
    // The time zone whose boundary holds the point (an index for
    // timeZoneName), or -1 where the boundaries name none (the open sea).
    int timeZoneAt(double latitude, double longitude) const;
    std::string_view timeZoneName(uint16_t zone) const { return string(timeZones_[zone]); }
    bool hasTimeZoneBoundaries() const { return !zoneNodes_.empty(); }
    // The places of at least kLargePlacePopulation people (cities whose
    // boroughs and quarters are places of their own), in file order.
    static constexpr uint32_t kLargePlacePopulation = 500000;
    const std::vector<uint32_t>& largePlaces() const { return largePlaces_; }
    // The seat of a country: its capital (PPLC), else its most populous
    // place; null when it has no place.
    const GazPlace* seatOf(uint16_t country) const {
        return country < seats_.size() && seats_[country] != UINT32_MAX ? &places_[seats_[country]] : nullptr;
    }

    struct Token {};
    Gazetteer(Token, const uint8_t* base, size_t size);

private:
    bool validate(std::string* errorOut);
    template <class T>
    bool section(GazetteerSection id, std::span<const T>& out, std::string* errorOut);
    bool validRef(uint32_t ref) const { return ref < strings_.size(); }

    // Constant after open().
    const uint8_t* base_;
    size_t size_;
    const GazHeader* header_ = nullptr;
    std::span<const char> strings_;
    std::span<const GazPlace> places_;
    std::span<const GazCountry> countries_;
    std::span<const GazAdmin> admins_;
    std::span<const uint32_t> timeZones_;
    std::span<const uint32_t> features_;
    std::span<const uint32_t> languages_;
    std::span<const uint32_t> countryNames_;
    std::span<const GazTreeNode> placeTree_;
    std::span<const GazTreeNode> districtTree_;
    std::span<const GazNameEntry> names_;
    std::span<const GazNameEntry> aliases_;
    std::span<const GazNameEntry> adminAliases_;
    std::span<const GazArea> areas_;
    std::span<const GazRing> rings_;
    std::span<const GazPoint> points_;
    std::span<const GazArea> zoneAreas_;
    std::span<const GazZoneTile> zoneTiles_;
    std::span<const uint32_t> zoneNodes_;
    std::vector<uint32_t> largePlaces_;
    std::vector<uint32_t> seats_;  // by country: index into places, or UINT32_MAX
    // The land borders' edges by one-degree band of latitude, built at open:
    // a point is tested against the edges of its band only.
    struct EdgeBand {
        uint32_t first, count;  // into landEdges_
    };
    static constexpr size_t kBands = 180;
    std::vector<EdgeBand> landBands_;                        // kBands per area (empty for other kinds)
    std::vector<std::pair<uint32_t, uint32_t>> landEdges_;  // point indices of each edge's ends
    std::vector<uint32_t> landBandOffset_;                   // per area: its first band, or UINT32_MAX
    void indexLandEdges();
};

}  // namespace karta
