// The on-disk layout of the gazetteer file (".krt"), written by
// karta_build_gazetteer and mapped read-only by KRTGazetteer.
//
// All integers are little-endian; every section starts on an 8-byte boundary
// and holds `count` records of `recordSize` bytes (the string blob: `size`
// bytes, count 0). A string reference is a byte offset into the string blob;
// every string ends with a NUL inside the blob, and offset 0 is the empty
// string. Index fields of 0xFFFF mean "none".
//
// The reader trusts nothing: the header, each section's bounds, sizes and
// record size, every string reference and every cross-index are checked when
// the file is opened, so that look-ups need no checks of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karta {

inline constexpr char kGazetteerMagic[8] = {'K', 'R', 'T', 'G', 'A', 'Z', '\r', '\n'};
inline constexpr uint32_t kGazetteerVersion = 3;
inline constexpr uint16_t kGazetteerNone = 0xFFFF;

enum GazetteerSection : uint32_t {
    kSectionStrings = 0,         // UTF-8 blob
    kSectionPlaces = 1,          // GazPlace
    kSectionCountries = 2,       // GazCountry
    kSectionAdmins = 3,          // GazAdmin (first-level administrative areas)
    kSectionTimeZones = 4,       // uint32 string ref (IANA name)
    kSectionFeatures = 5,        // uint32 string ref (feature code, "PPLC", ...)
    kSectionLanguages = 6,       // uint32 string ref ("en" first, then the others)
    kSectionCountryNames = 7,    // uint32 string ref, [country][language]; 0 = no name
    kSectionReverseTree = 8,     // GazTreeNode, places without city districts
    kSectionDistrictTree = 9,    // GazTreeNode, city districts (PPLX) only
    kSectionNameIndex = 10,      // GazNameEntry, by key then population (descending)
    kSectionCountryAliases = 11, // GazNameEntry (value = country), by key
    kSectionAreas = 12,          // GazArea: countries' land and waters
    kSectionRings = 13,          // GazRing, the rings of the areas
    kSectionPoints = 14,         // GazPoint, the vertices of the rings
    kSectionZoneAreas = 15,      // GazArea whose `country` is a time-zone index
    kSectionZoneTiles = 16,      // GazZoneTile
    kSectionZoneNodes = 17,      // uint32 × 4 per node: the time-zone quadtree
    kSectionAdminAliases = 18,   // GazNameEntry (value = admin): other names and codes of areas, by key
    kSectionCount = 19,
};

struct GazSection {
    uint64_t offset;      // from the start of the file
    uint64_t size;        // bytes
    uint32_t count;       // records
    uint32_t recordSize;  // bytes per record (1 for the string blob)
};
static_assert(sizeof(GazSection) == 24);

struct GazHeader {
    char magic[8];        // kGazetteerMagic
    uint32_t version;     // kGazetteerVersion
    uint32_t sectionCount;  // kSectionCount
    uint64_t fileSize;    // the whole file, bytes
    uint32_t sources;     // string ref: the data sources and their versions
    uint32_t reserved;    // 0
    GazSection sections[kSectionCount];
};
static_assert(sizeof(GazHeader) == 32 + 24 * kSectionCount);

// One populated place.
struct GazPlace {
    int32_t latitudeE6;   // microdegrees, -90e6 ... 90e6
    int32_t longitudeE6;  // microdegrees, -180e6 ... 180e6
    uint32_t population;  // 0 when unknown
    uint32_t name;        // string ref
    uint32_t subAdmin;    // string ref, second-level area name; 0 = unknown
    uint32_t geonameId;
    uint16_t country;     // index into countries
    uint16_t admin;       // index into admins, or kGazetteerNone
    uint16_t timeZone;    // index into time zones, or kGazetteerNone
    uint16_t feature;     // index into features
};
static_assert(sizeof(GazPlace) == 32);

struct GazCountry {
    uint32_t code;   // string ref, ISO 3166 alpha-2 ("FR")
    uint32_t code3;  // string ref, alpha-3 ("FRA")
};
static_assert(sizeof(GazCountry) == 8);

struct GazAdmin {
    uint32_t name;      // string ref ("Île-de-France")
    uint32_t key;       // string ref, normalized name ("ile de france")
    uint32_t code;      // string ref, normalized code ("11", "ny")
    uint32_t postal;    // string ref, normalized postal abbreviation ("on", "nsw"); 0 = none
    uint16_t country;   // index into countries
    uint16_t reserved;  // 0
};
static_assert(sizeof(GazAdmin) == 20);

// A point of a k-d tree over unit vectors (x, y, z on the unit sphere), laid
// out implicitly: the node of a range [lo, hi) is at (lo + hi) / 2 and splits
// on axis depth % 3.
struct GazTreeNode {
    float x, y, z;
    uint32_t place;  // index into places
};
static_assert(sizeof(GazTreeNode) == 16);

// A country's land, or its land and waters, as polygons with holes: rings
// are tested together by the even-odd rule. Boxes are in microdegrees.
enum GazAreaKind : uint8_t { kAreaLand = 0, kAreaWaters = 1 };
struct GazArea {
    uint16_t country;  // index into countries
    uint8_t kind;      // GazAreaKind
    uint8_t reserved;  // 0
    int32_t south, west, north, east;
    uint32_t firstRing;  // index into rings
    uint32_t ringCount;
};
static_assert(sizeof(GazArea) == 28);

struct GazRing {
    int32_t south, west, north, east;
    uint32_t firstPoint;  // index into points; the ring closes itself
    uint32_t pointCount;  // at least 3
};
static_assert(sizeof(GazRing) == 24);

struct GazPoint {
    int32_t latitudeE6, longitudeE6;
};
static_assert(sizeof(GazPoint) == 8);

// Time-zone boundaries as a quadtree over longitude [-180, 180] × latitude
// [-90, 90]. Node 0 is the root; its four children are the north-east,
// north-west, south-west and south-east quarters, each a GazZoneChild value:
// another node, a zone that covers the whole quarter, or a tile of zone
// polygons clipped to the quarter (the first of them that holds a point
// gives its zone).
enum GazZoneChild : uint32_t {
    kZoneChildKindMask = 0xC0000000u,
    kZoneChildNode = 0x00000000u,   // | node index
    kZoneChildZone = 0x40000000u,   // | time-zone index
    kZoneChildTile = 0x80000000u,   // | tile index
    kZoneChildNone = 0xFFFFFFFFu,
};
struct GazZoneTile {
    uint32_t firstArea;  // index into zone areas
    uint32_t areaCount;
};
static_assert(sizeof(GazZoneTile) == 8);

struct GazNameEntry {
    uint32_t key;    // string ref, normalized name
    uint32_t value;  // index into places (name index), countries or admins (aliases)
};
static_assert(sizeof(GazNameEntry) == 8);

}  // namespace karta
