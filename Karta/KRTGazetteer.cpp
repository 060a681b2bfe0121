/*
 * Maps a read-only gazetteer file into memory and answers lookups from it: places by name or
 * prefix, countries and areas by alias, the nearest places to a point, and the country or time
 * zone that holds a point. `open` checks the file's size, maps it and runs `validate`, which turns
 * the section table into typed spans over the mapping and checks their cross-references once. The
 * queries then index those spans without checking them again, so a new table or field needs its
 * check in `validate` first. Some derived data (large places, country seats, land edges by
 * latitude band) is also built there. Names and spans handed out point into the mapping, which the
 * destructor unmaps.
 */
#include "Karta/KRTGazetteer.h"

#include "Shared/Foundation/TPDataDirectory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace karta {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
// Larger files are not gazetteers of ours; refuse rather than map them.
constexpr uint64_t kMaxFileSize = uint64_t(1) << 30;

// Returns false in every case so that a check can report and leave in one statement; a null
// `errorOut` just drops the message.
bool fail(std::string* errorOut, std::string message) {
    if (errorOut) *errorOut = std::move(message);
    return false;
}

const char* sectionName(GazetteerSection id) {
    // The order must follow the values of `GazetteerSection`, since the id is used directly as the
    // index and is not range-checked.
    static const char* const names[kSectionCount] = {
        "string table", "places", "countries", "administrative areas", "time zones", "feature codes",
        "languages", "country names", "place tree", "district tree", "name index", "country aliases",
        "areas", "rings", "points", "time-zone areas", "time-zone tiles", "time-zone tree", "area aliases"};
    return names[id];
}

// Record size each section must declare.
uint32_t expectedRecordSize(GazetteerSection id) {
    switch (id) {
    case kSectionStrings: return 1;
    case kSectionPlaces: return sizeof(GazPlace);
    case kSectionCountries: return sizeof(GazCountry);
    case kSectionAdmins: return sizeof(GazAdmin);
    case kSectionReverseTree:
    case kSectionDistrictTree: return sizeof(GazTreeNode);
    case kSectionNameIndex:
    case kSectionCountryAliases:
    case kSectionAdminAliases: return sizeof(GazNameEntry);
    case kSectionAreas:
    case kSectionZoneAreas: return sizeof(GazArea);
    case kSectionZoneTiles: return sizeof(GazZoneTile);
    case kSectionRings: return sizeof(GazRing);
    case kSectionPoints: return sizeof(GazPoint);
    // The remaining sections are flat arrays of 32-bit values: string references, or the child
    // entries of the time-zone tree.
    default: return sizeof(uint32_t);
    }
}

struct Vec3 {
    double x, y, z;
};
// Working with points on the unit sphere removes the seam at 180 degrees and the crowding at the
// poles: longitudes 180 and -180 land on the same point, and a shorter chord always means a
// shorter great circle.
Vec3 unitVector(double lat, double lon) {
    double phi = lat * kRad, lambda = lon * kRad;
    return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

// The k best (smallest squared chord) seen so far, as a max-heap in a fixed
// array (k is at most kMaxNeighbors).
constexpr size_t kMaxNeighbors = 64;
struct Best {
    Best(size_t wanted, double limit) : k(wanted), bound(limit) {}
    size_t k;
    double bound;  // squared chord: nothing at or beyond it is wanted
    size_t n = 0;
    // One slot more than the limit, because `offer` pushes the new entry before it drops the worst
    // one.
    std::pair<double, uint32_t> heap[kMaxNeighbors + 1];
    void offer(double d2, uint32_t place) {
        if (d2 >= bound) return;
        heap[n++] = {d2, place};
        std::push_heap(heap, heap + n);
        // `n--` passes the old count to `pop_heap`, which moves the largest entry to the end, and
        // then shrinks the heap past it.
        if (n > k) std::pop_heap(heap, heap + n--);
        // Once k entries are held, the worst of them becomes the limit, so the bound only tightens
        // from here on. With k = 2 and kept values 0.1 and 0.4, a later 0.3 replaces 0.4 and the
        // bound falls to 0.3.
        if (n == k) bound = heap[0].first;
    }
};

// Searches a k-d tree stored without child links: the root of the range [lo, hi) is its middle
// element, the lower half holds the smaller coordinates on the current axis and the upper half the
// larger ones. The axis cycles x, y, z with the depth, so this must match the order in which the
// nodes were laid out. With 7 nodes the root is 3 and its subtrees are [0, 3) and [4, 7).
void search(const GazTreeNode* nodes, size_t lo, size_t hi, unsigned depth, const float q[3], Best& best) {
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const GazTreeNode& node = nodes[mid];
        double dx = double(node.x) - q[0], dy = double(node.y) - q[1], dz = double(node.z) - q[2];
        best.offer(dx * dx + dy * dy + dz * dz, node.place);
        unsigned axis = depth % 3;
        double diff = double(q[axis]) - double(axis == 0 ? node.x : axis == 1 ? node.y : node.z);
        size_t nearLo = diff < 0 ? lo : mid + 1, nearHi = diff < 0 ? mid : hi;
        size_t farLo = diff < 0 ? mid + 1 : lo, farHi = diff < 0 ? hi : mid;
        // The near side goes first because its finds shrink `best.bound`, which makes it likelier
        // that the far side can be skipped.
        search(nodes, nearLo, nearHi, depth + 1, q, best);
        // `diff` is the distance from the query to the splitting plane, and no point beyond that
        // plane can be closer than that.
        if (diff * diff >= best.bound) return;
        // Walk the far side in this frame.
        lo = farLo;
        hi = farHi;
        ++depth;
    }
}

}  // namespace

// Haversine formula, which stays accurate for short distances. The clamp to 1.0 keeps rounding at
// nearly opposite points from handing `asin` a value outside its domain, which would give NaN.
double greatCircleMeters(double lat1, double lon1, double lat2, double lon2) {
    double p1 = lat1 * kRad, p2 = lat2 * kRad;
    double dp = p2 - p1, dl = (lon2 - lon1) * kRad;
    double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 2 * kEarthRadiusMeters * std::asin(std::min(1.0, std::sqrt(a)));
}

Gazetteer::Gazetteer(Token, const uint8_t* base, size_t size) : base_(base), size_(size) {}

Gazetteer::~Gazetteer() {
    if (base_) munmap(const_cast<uint8_t*>(base_), size_);
}

std::string Gazetteer::defaultPath() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("TERRAPOS_GAZETTEER"); env && *env) return env;
    return TPDataDirectory() + "/gazetteer.krt";
}

// Returns null on any failure, with the reason in `errorOut` if one was given. A returned object
// has passed every check in `validate`.
std::shared_ptr<const Gazetteer> Gazetteer::open(const std::string& path, std::string* errorOut) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(errorOut, "cannot open the gazetteer " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(errorOut, "the gazetteer " + path + " is not a regular file");
        return nullptr;
    }
    // The lower limit matters because `validate` reads the header fields straight from the mapping
    // before it knows anything else about the file.
    if (st.st_size < static_cast<off_t>(sizeof(GazHeader)) || static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        fail(errorOut, "the gazetteer " + path + " has an impossible size (" + std::to_string(st.st_size) + " bytes)");
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed, so the descriptor is not kept.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        fail(errorOut, "cannot map the gazetteer " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    // The object owns the mapping from here on; if validation fails, dropping `view` unmaps it.
    auto view = std::make_shared<Gazetteer>(Token{}, static_cast<const uint8_t*>(map), size);
    std::string why;
    if (!view->validate(&why)) {
        fail(errorOut, "the gazetteer " + path + " is damaged: " + why);
        return nullptr;
    }
    return view;
}

// Checks one entry of the section table and, if it holds, points `out` at its records in the
// mapping. It relies on `header_` being set, and `out` is left alone on failure.
template <class T>
bool Gazetteer::section(GazetteerSection id, std::span<const T>& out, std::string* errorOut) {
    const GazSection& s = header_->sections[id];
    std::string name = sectionName(id);
    // The size is compared both with the format's expectation and with T, so passing a span of the
    // wrong type for a section fails here instead of misreading records.
    if (s.recordSize != expectedRecordSize(id) || sizeof(T) != s.recordSize)
        return fail(errorOut, name + " declare records of " + std::to_string(s.recordSize) + " bytes");
    // The multiple of 8 keeps the cast records aligned. `offset > size_` is tested before the
    // subtraction so that it cannot wrap: in a 1000-byte file an offset of 960 leaves 40 bytes,
    // and a section of 48 is refused.
    if (s.offset % 8 != 0 || s.offset < sizeof(GazHeader) || s.offset > size_ || s.size > size_ - s.offset)
        return fail(errorOut, name + " lie outside the file");
    if (uint64_t(s.count) * s.recordSize != s.size)
        return fail(errorOut, name + " hold " + std::to_string(s.count) + " records in " + std::to_string(s.size) + " bytes");
    out = std::span<const T>(reinterpret_cast<const T*>(base_ + s.offset), s.count);
    return true;
}

// The order of the checks matters: the header, then the sections, then the string table, then the
// references into the tables. Each step reads only what earlier steps have bounded.
bool Gazetteer::validate(std::string* errorOut) {
    header_ = reinterpret_cast<const GazHeader*>(base_);
    if (std::memcmp(header_->magic, kGazetteerMagic, sizeof kGazetteerMagic) != 0)
        return fail(errorOut, "it does not start with the gazetteer signature");
    if (header_->version != kGazetteerVersion)
        return fail(errorOut, "format version " + std::to_string(header_->version) + " is not supported");
    if (header_->sectionCount != kSectionCount) return fail(errorOut, "the section table has the wrong length");
    if (header_->fileSize != size_)
        return fail(errorOut, "the header gives " + std::to_string(header_->fileSize) + " bytes, the file has " +
                                  std::to_string(size_) + " (truncated or extended)");

    if (!section(kSectionStrings, strings_, errorOut) || !section(kSectionPlaces, places_, errorOut) ||
        !section(kSectionCountries, countries_, errorOut) || !section(kSectionAdmins, admins_, errorOut) ||
        !section(kSectionTimeZones, timeZones_, errorOut) || !section(kSectionFeatures, features_, errorOut) ||
        !section(kSectionLanguages, languages_, errorOut) || !section(kSectionCountryNames, countryNames_, errorOut) ||
        !section(kSectionReverseTree, placeTree_, errorOut) || !section(kSectionDistrictTree, districtTree_, errorOut) ||
        !section(kSectionNameIndex, names_, errorOut) || !section(kSectionCountryAliases, aliases_, errorOut) ||
        !section(kSectionAreas, areas_, errorOut) || !section(kSectionRings, rings_, errorOut) ||
        !section(kSectionPoints, points_, errorOut) || !section(kSectionZoneAreas, zoneAreas_, errorOut) ||
        !section(kSectionZoneTiles, zoneTiles_, errorOut) || !section(kSectionZoneNodes, zoneNodes_, errorOut) ||
        !section(kSectionAdminAliases, adminAliases_, errorOut))
        return false;

    // The closing NUL guarantees that the `strlen` in `string` stops inside the table, whichever
    // valid reference it starts from. The leading NUL makes reference 0 the empty string.
    if (strings_.empty() || strings_.front() != 0 || strings_.back() != 0)
        return fail(errorOut, "the string table is not NUL-framed");
    if (!validRef(header_->sources)) return fail(errorOut, "the source note lies outside the string table");
    // Staying below `kGazetteerNone` keeps every valid index distinct from the marker for "no
    // value".
    if (countries_.size() >= kGazetteerNone || admins_.size() >= kGazetteerNone ||
        timeZones_.size() >= kGazetteerNone || features_.size() >= kGazetteerNone)
        return fail(errorOut, "a table is too long for its 16-bit indexes");
    if (languages_.empty()) return fail(errorOut, "it names no language");
    // The names form one row per country with one column per language, and `countryName` computes
    // positions on that basis. The product is taken in 64 bits so that it cannot wrap.
    if (uint64_t(countries_.size()) * languages_.size() != countryNames_.size())
        return fail(errorOut, "the country-name table does not match countries × languages");

    auto refsOK = [&](std::span<const uint32_t> refs) {
        return std::all_of(refs.begin(), refs.end(), [&](uint32_t r) { return validRef(r); });
    };
    if (!refsOK(timeZones_) || !refsOK(features_) || !refsOK(languages_) || !refsOK(countryNames_))
        return fail(errorOut, "a name table points outside the string table");
    for (const GazCountry& c : countries_)
        if (!validRef(c.code) || !validRef(c.code3)) return fail(errorOut, "a country code points outside the string table");
    for (const GazAdmin& a : admins_) {
        if (!validRef(a.name) || !validRef(a.key) || !validRef(a.code) || !validRef(a.postal))
            return fail(errorOut, "an administrative area points outside the string table");
        if (a.country >= countries_.size()) return fail(errorOut, "an administrative area names no country");
    }
    for (size_t i = 0; i < places_.size(); ++i) {
        const GazPlace& p = places_[i];
        // A place may lack an administrative area or a time zone, but it must have a country and a
        // feature code, because the seat selection below uses both.
        bool ok = validRef(p.name) && validRef(p.subAdmin) && p.country < countries_.size() &&
                  (p.admin == kGazetteerNone || p.admin < admins_.size()) &&
                  (p.timeZone == kGazetteerNone || p.timeZone < timeZones_.size()) && p.feature < features_.size() &&
                  p.latitudeE6 >= -90000000 && p.latitudeE6 <= 90000000 && p.longitudeE6 >= -180000000 &&
                  p.longitudeE6 <= 180000000;
        if (!ok) return fail(errorOut, "place " + std::to_string(i) + " has a field out of range");
        if (p.population >= kLargePlacePopulation) largePlaces_.push_back(static_cast<uint32_t>(i));
    }
    // Each country's seat, once, rather than a scan of every place per question.
    seats_.assign(countries_.size(), UINT32_MAX);
    std::vector<bool> seatIsCapital(countries_.size(), false);
    for (size_t i = 0; i < places_.size(); ++i) {
        const GazPlace& p = places_[i];
        bool capital = featureCode(p) == "PPLC";
        uint32_t& seat = seats_[p.country];
        // The first place of a country is taken provisionally, a capital then beats any
        // non-capital, and within the same class the larger population wins, with ties going to
        // the earlier place. For places of 500, 200 (capital) and 900 in that order, the seat
        // moves from the first to the second and stays there. A country without places keeps
        // UINT32_MAX.
        if (seat == UINT32_MAX || (capital && !seatIsCapital[p.country]) ||
            (capital == seatIsCapital[p.country] && p.population > places_[seat].population)) {
            seat = static_cast<uint32_t>(i);
            seatIsCapital[p.country] = capital;
        }
    }
    // Non-finite coordinates are refused because comparisons with NaN are false: `Best::offer`
    // would let such a node in instead of turning it away.
    for (auto tree : {placeTree_, districtTree_})
        for (const GazTreeNode& n : tree)
            if (n.place >= places_.size() || !std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
                return fail(errorOut, "a tree node names no place");
    auto indexOK = [&](std::span<const GazNameEntry> index, size_t valueLimit, const char* what) {
        for (size_t i = 0; i < index.size(); ++i) {
            if (!validRef(index[i].key) || index[i].value >= valueLimit)
                return fail(errorOut, std::string("an entry of the ") + what + " is out of range");
            // The lookups use binary search, which needs this order. Equal neighbours are allowed,
            // since several places can share a name.
            if (i > 0 && string(index[i - 1].key) > string(index[i].key))
                return fail(errorOut, std::string("the ") + what + " is not in key order");
        }
        return true;
    };
    for (const GazArea& a : areas_)
        if (a.country >= countries_.size() || a.firstRing > rings_.size() || a.ringCount > rings_.size() - a.firstRing)
            return fail(errorOut, "an area names no country or rings outside its table");
    // In these areas the `country` field holds a time-zone index, hence the different limit.
    for (const GazArea& a : zoneAreas_)
        if (a.country >= timeZones_.size() || a.firstRing > rings_.size() || a.ringCount > rings_.size() - a.firstRing)
            return fail(errorOut, "a time-zone area names no zone or rings outside its table");
    for (const GazZoneTile& t : zoneTiles_)
        if (t.firstArea > zoneAreas_.size() || t.areaCount > zoneAreas_.size() - t.firstArea)
            return fail(errorOut, "a time-zone tile has areas outside its table");
    if (zoneNodes_.size() % 4 != 0) return fail(errorOut, "the time-zone tree has a partial node");
    for (size_t i = 0; i < zoneNodes_.size(); ++i) {
        uint32_t v = zoneNodes_[i], index = v & ~kZoneChildKindMask;
        // Each node is four consecutive entries, so entry i belongs to node i / 4. A child node
        // must come after its parent, which rules out cycles: entry 9 belongs to node 2 and may
        // only lead to node 3 or later.
        bool ok = v == kZoneChildNone ||
                  ((v & kZoneChildKindMask) == kZoneChildNode && index > i / 4 && index < zoneNodes_.size() / 4) ||
                  ((v & kZoneChildKindMask) == kZoneChildZone && index < timeZones_.size()) ||
                  ((v & kZoneChildKindMask) == kZoneChildTile && index < zoneTiles_.size());
        if (!ok) return fail(errorOut, "the time-zone tree points outside its tables");
    }
    for (const GazRing& r : rings_)
        if (r.pointCount < 3 || r.firstPoint > points_.size() || r.pointCount > points_.size() - r.firstPoint)
            return fail(errorOut, "a ring has points outside its table");
    if (!indexOK(names_, places_.size(), "name index") || !indexOK(aliases_, countries_.size(), "country aliases") ||
        !indexOK(adminAliases_, admins_.size(), "area aliases"))
        return false;
    // Runs last because it follows ring and point indexes without checking them.
    indexLandEdges();
    return true;
}

namespace {
// Gives the one-degree latitude band, counted from the south pole: 48856600 becomes 138856600 /
// 1000000 = 138. The clamp puts exactly 90 degrees north, which would give 180, into band 179.
size_t bandOf(int64_t latE6) {
    int64_t b = (latE6 + 90000000) / 1000000;
    return static_cast<size_t>(std::clamp<int64_t>(b, 0, 179));
}
}  // namespace

// Sorts the edges of each land area into latitude bands, so that `countryAt` need only test the
// edges near the point's latitude. Each land area gets `kBands` consecutive entries in
// `landBands_`, starting at `landBandOffset_`, and each entry is a range of `landEdges_`; other
// kinds keep UINT32_MAX.
void Gazetteer::indexLandEdges() {
    landBandOffset_.assign(areas_.size(), UINT32_MAX);
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> buckets(kBands);
    for (size_t a = 0; a < areas_.size(); ++a) {
        const GazArea& area = areas_[a];
        if (area.kind != kAreaLand) continue;
        for (auto& b : buckets) b.clear();
        for (uint32_t r = area.firstRing; r < area.firstRing + area.ringCount; ++r) {
            const GazRing& ring = rings_[r];
            // `j` trails `i` and starts at the last point, so the closing edge is included.
            for (uint32_t i = 0, j = ring.pointCount - 1; i < ring.pointCount; j = i++) {
                uint32_t pi = ring.firstPoint + i, pj = ring.firstPoint + j;
                int64_t y1 = points_[pi].latitudeE6, y2 = points_[pj].latitudeE6;
                // An edge goes into every band it touches. Whatever latitude is asked for, its
                // band therefore holds all edges that can cross it, and an edge from 10.5 to 12.2
                // degrees is stored in three bands.
                for (size_t b = bandOf(std::min(y1, y2)); b <= bandOf(std::max(y1, y2)); ++b) buckets[b].push_back({pi, pj});
            }
        }
        landBandOffset_[a] = static_cast<uint32_t>(landBands_.size());
        for (auto& b : buckets) {
            // Empty bands are stored too, because the lookup adds the band number to the area's
            // offset.
            landBands_.push_back({static_cast<uint32_t>(landEdges_.size()), static_cast<uint32_t>(b.size())});
            landEdges_.insert(landEdges_.end(), b.begin(), b.end());
        }
    }
}

// Tests a point, in millionths of a degree, against all rings of an area together. One running
// parity covers them all, so a ring inside another cuts a hole. The boxes only save work before
// the edge count.
bool areaHolds(const GazArea& area, std::span<const GazRing> rings, std::span<const GazPoint> points, int64_t y,
               int64_t x) {
    auto inBox = [&](const auto& b) { return y >= b.south && y <= b.north && x >= b.west && x <= b.east; };
    if (!inBox(area)) return false;
    bool inside = false;
    for (uint32_t r = area.firstRing; r < area.firstRing + area.ringCount; ++r) {
        const GazRing& ring = rings[r];
        if (!inBox(ring)) continue;
        // Even-odd rule: count the edges a ray to the east crosses.
        const GazPoint* p = points.data() + ring.firstPoint;
        for (uint32_t i = 0, j = ring.pointCount - 1; i < ring.pointCount; j = i++) {
            int64_t yi = p[i].latitudeE6, yj = p[j].latitudeE6;
            // Counts an edge only if its ends lie on different sides, with an end exactly at y
            // counted as not above. A vertex on the ray is thus not counted twice: at y = 5, the
            // edge 0 to 5 is skipped and 5 to 10 counts. Horizontal edges are skipped as well, so
            // the division below never has a zero divisor.
            if ((yi > y) == (yj > y)) continue;
            int64_t xi = p[i].longitudeE6, xj = p[j].longitudeE6;
            // where the edge meets the point's latitude
            double cross = double(xj - xi) * double(y - yi) / double(yj - yi) + double(xi);
            if (double(x) < cross) inside = !inside;
        }
    }
    return inside;
}

// Descends a quadtree over the whole globe from node 0, halving the box at each step, and returns
// a time-zone index or -1. At latitude 48.9, longitude 2.4 the root splits at 0, 0 and gives
// quarter 0 (north-east); the next split at latitude 45, longitude 90 gives quarter 1
// (north-west).
int zoneInTree(std::span<const uint32_t> nodes, std::span<const GazZoneTile> tiles, std::span<const GazArea> areas,
               std::span<const GazRing> rings, std::span<const GazPoint> points, double latitude, double longitude) {
    if (nodes.empty() || !std::isfinite(latitude) || !std::isfinite(longitude)) return -1;
    double west = -180, east = 180, south = -90, north = 90;
    uint32_t node = 0;
    for (int depth = 0; depth < 32; ++depth) {
        double midLon = (west + east) / 2, midLat = (south + north) / 2;
        bool isEast = longitude >= midLon, isNorth = latitude >= midLat;
        int quarter = isNorth ? (isEast ? 0 : 1) : (isEast ? 3 : 2);
        (isEast ? west : east) = midLon;
        (isNorth ? south : north) = midLat;
        uint32_t v = nodes[size_t(node) * 4 + quarter], index = v & ~kZoneChildKindMask;
        if (v == kZoneChildNone) return -1;
        switch (v & kZoneChildKindMask) {
        // `continue` applies to the enclosing loop and moves down one level.
        case kZoneChildNode: node = index; continue;
        case kZoneChildZone: return static_cast<int>(index);
        case kZoneChildTile: {
            const int64_t y = std::llround(latitude * 1e6), x = std::llround(longitude * 1e6);
            const GazZoneTile& t = tiles[index];
            // A tile lists the candidate areas for a box that no single zone fills; the first one
            // that holds the point wins, so their order matters if areas overlap.
            for (uint32_t a = t.firstArea; a < t.firstArea + t.areaCount; ++a)
                if (areaHolds(areas[a], rings, points, y, x)) return areas[a].country;
            return -1;
        }
        default: return -1;
        }
    }
    return -1;
}

// Returns the country of the first area of this kind, in table order, that holds the point, or -1
// if there is none. Land areas use the band index; the others go through `areaHolds`.
int Gazetteer::countryAt(GazAreaKind kind, double latitude, double longitude) const {
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return -1;
    const int64_t y = std::llround(latitude * 1e6), x = std::llround(longitude * 1e6);
    for (size_t a = 0; a < areas_.size(); ++a) {
        const GazArea& area = areas_[a];
        if (area.kind != kind) continue;
        if (kind != kAreaLand || landBandOffset_[a] == UINT32_MAX) {
            if (areaHolds(area, rings_, points_, y, x)) return area.country;
            continue;
        }
        if (y < area.south || y > area.north || x < area.west || x > area.east) continue;
        // The same even-odd count as areaHolds, over the edges of the band.
        const EdgeBand& band = landBands_[landBandOffset_[a] + bandOf(y)];
        bool inside = false;
        // Ring boxes are not consulted here: a closed ring lying wholly to one side of the point
        // is crossed an even number of times and leaves the parity unchanged.
        for (uint32_t e = band.first; e < band.first + band.count; ++e) {
            const GazPoint& pi = points_[landEdges_[e].first];
            const GazPoint& pj = points_[landEdges_[e].second];
            int64_t yi = pi.latitudeE6, yj = pj.latitudeE6;
            if ((yi > y) == (yj > y)) continue;
            double cross = double(pj.longitudeE6 - pi.longitudeE6) * double(y - yi) / double(yj - yi) + double(pi.longitudeE6);
            if (double(x) < cross) inside = !inside;
        }
        if (inside) return area.country;
    }
    return -1;
}

int Gazetteer::timeZoneAt(double latitude, double longitude) const {
    return zoneInTree(zoneNodes_, zoneTiles_, zoneAreas_, rings_, points_, latitude, longitude);
}

// The view points into the mapped file and must not outlive this object.
std::string_view Gazetteer::string(uint32_t ref) const {
    // Every reference was checked at open; the blob ends with a NUL.
    const char* s = strings_.data() + ref;
    return std::string_view(s, std::strlen(s));
}

// Falls back from the requested language to language 0 and then to the country code. A -1 from
// `languageIndex` becomes a huge `size_t` and so also selects language 0. `country` must be a
// valid index, as it is not checked.
std::string_view Gazetteer::countryName(uint16_t country, size_t language) const {
    size_t languages = languages_.size();
    if (language >= languages) language = 0;
    std::string_view name = string(countryNames_[size_t(country) * languages + language]);
    if (name.empty()) name = string(countryNames_[size_t(country) * languages]);
    return name.empty() ? countryCode(country) : name;
}

// Compares only the part before the first hyphen or underscore, in ASCII lower case, so "pt-BR"
// looks for "pt". Returns -1 if the file has no such language.
int Gazetteer::languageIndex(std::string_view identifier) const {
    std::string base;
    for (char c : identifier) {
        if (c == '-' || c == '_') break;
        base += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    for (size_t i = 0; i < languages_.size(); ++i)
        if (string(languages_[i]) == base) return static_cast<int>(i);
    return -1;
}

namespace {
// Both argument orders are needed because `equal_range` compares entry with key and key with
// entry. The byte-wise order is the one `validate` enforced on the indexes.
struct KeyLess {
    const Gazetteer* g;
    bool operator()(const GazNameEntry& e, std::string_view key) const { return g->string(e.key) < key; }
    bool operator()(std::string_view key, const GazNameEntry& e) const { return key < g->string(e.key); }
};
}  // namespace

// Matches the key byte for byte, so the caller must pass it in the form the index stores. An
// unknown key gives an empty span.
std::span<const GazNameEntry> Gazetteer::placesNamed(std::string_view key) const {
    auto [lo, hi] = std::equal_range(names_.begin(), names_.end(), key, KeyLess{this});
    return std::span<const GazNameEntry>(lo, hi);
}

std::span<const GazNameEntry> Gazetteer::placesWithPrefix(std::string_view prefix) const {
    // Keys that share a prefix are adjacent in sorted order and begin at the lower bound, so the
    // walk can stop at the first mismatch. An empty prefix returns the whole index.
    auto lo = std::lower_bound(names_.begin(), names_.end(), prefix, KeyLess{this});
    auto hi = lo;
    while (hi != names_.end() && string(hi->key).starts_with(prefix)) ++hi;
    return std::span<const GazNameEntry>(lo, hi);
}

namespace {
// Drops repeated values but keeps the order of first appearance. The narrowing loses nothing,
// because `validate` limits these values to tables short enough for 16-bit indexes.
std::vector<uint16_t> valuesOf(std::span<const GazNameEntry> entries) {
    std::vector<uint16_t> out;
    for (const GazNameEntry& e : entries)
        if (std::find(out.begin(), out.end(), e.value) == out.end()) out.push_back(static_cast<uint16_t>(e.value));
    return out;
}
}  // namespace

std::vector<uint16_t> Gazetteer::countriesNamed(std::string_view key) const {
    auto [lo, hi] = std::equal_range(aliases_.begin(), aliases_.end(), key, KeyLess{this});
    return valuesOf(std::span<const GazNameEntry>(lo, hi));
}

std::vector<uint16_t> Gazetteer::adminsNamed(std::string_view key) const {
    auto [lo, hi] = std::equal_range(adminAliases_.begin(), adminAliases_.end(), key, KeyLess{this});
    return valuesOf(std::span<const GazNameEntry>(lo, hi));
}

// Fills `out` with up to k places within `maxMeters`, nearest first, and returns how many. At most
// `kMaxNeighbors` are found however large k is; `out` needs room for the smaller of the two.
size_t Gazetteer::nearest(Tree tree, double latitude, double longitude, double maxMeters, Neighbor* out,
                          size_t k) const {
    std::span<const GazTreeNode> nodes = tree == Tree::Places ? placeTree_ : districtTree_;
    if (k == 0 || nodes.empty() || !std::isfinite(latitude) || !std::isfinite(longitude)) return 0;
    Vec3 v = unitVector(latitude, longitude);
    const float q[3] = {float(v.x), float(v.y), float(v.z)};
    // Converts the distance to a straight chord through the unit sphere. A distance of one earth
    // radius is an angle of 1, a chord of 2 sin(0.5) = 0.959 and a squared limit of about 0.919.
    // Capping the angle at pi keeps larger distances from folding back to shorter chords.
    double chord = 2 * std::sin(std::min(maxMeters / kEarthRadiusMeters, kPi) / 2);
    // The limit is widened slightly so that rounding does not lose places at the very edge; the
    // check in metres below makes the final decision.
    Best best(std::min(k, kMaxNeighbors), chord * chord * (1 + 1e-9) + 1e-12);
    search(nodes.data(), 0, nodes.size(), 0, q, best);
    size_t n = 0;
    for (size_t i = 0; i < best.n; ++i) {
        uint32_t place = best.heap[i].second;
        const GazPlace& p = places_[place];
        double meters = greatCircleMeters(latitude, longitude, p.latitudeE6 * 1e-6, p.longitudeE6 * 1e-6);
        if (meters > maxMeters) continue;
        out[n++] = {place, meters};
    }
    // The heap only guarantees that its first entry is the farthest, so the results still need
    // sorting.
    std::sort(out, out + n, [](const Neighbor& a, const Neighbor& b) { return a.meters < b.meters; });
    return n;
}

}  // namespace karta
