#include "Karta/KRTMapService.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Karta/KRTGazetteer.h"
#include "Karta/KRTNormalize.h"
#include "System/Dispatch/TPDispatchQueue.h"

using karta::Gazetteer;
using karta::GazPlace;

const std::string KRTErrorDomain = "KRTErrorDomain";

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kReverseCandidates = 16;
// A district counts as the area of interest of a place when it is this close.
constexpr double kDistrictMaxMeters = 5000.0;
// A point at sea is answered with a place within this distance, else with the sea.
constexpr double kCoastMeters = 25000.0;
// The resolution of the land borders: within it a point may belong to either side.
constexpr double kBorderMeters = 10000.0;
// How far a country's nearest place may be to lend its time zone to a point
// of that country with no place near it.
constexpr double kCountryZoneMeters = 1500000.0;

TPErrorRef makeError(KRTErrorCode code, const std::string& reason = {}) {
    TPDictionaryRef info;
    if (!reason.empty()) {
        info = TPDictionary::create();
        if (auto s = TPString::create(reason)) info->set("KRTErrorReason", s);
    }
    return TPError::create(KRTErrorDomain, code, info);
}

KRTMapServiceTicket::Outcome failure(KRTErrorCode code, const std::string& reason = {}) {
    return {{}, {}, makeError(code, reason)};
}

void put(const TPDictionaryRef& d, const char* key, std::string_view value) {
    if (value.empty()) return;
    if (auto s = TPString::create(value)) d->set(key, s);
}

// The language of the result text: the first of the traits' languages the
// data has; with none given, the process locale's (LC_ALL, LC_MESSAGES,
// LANG, as the C library reads them); else English.
size_t languageOf(const Gazetteer& g, const KRTMapServiceTraitsRef& traits) {
    if (traits && !traits->deviceDisplayLanguages().empty()) {
        for (const std::string& l : traits->deviceDisplayLanguages())
            if (int i = g.languageIndex(l); i >= 0) return static_cast<size_t>(i);
        return 0;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string_view locale(value);
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (int i = g.languageIndex(locale); i >= 0 && locale != "C" && locale != "POSIX") return static_cast<size_t>(i);
        return 0;
    }
    return 0;
}

KRTMapRegionRef fenceFor(double lat, double lon, uint32_t population) {
    double r = KRTPlaceRadiusMeters(population);
    double dLat = r / karta::kEarthRadiusMeters * 180.0 / kPi;
    double c = std::cos(lat * kPi / 180.0);
    double dLon = c > 1e-6 ? dLat / c : 360.0;
    auto box = KRTMapRegion::init();
    box->setSouthLat(std::max(-90.0, lat - dLat));
    box->setNorthLat(std::min(90.0, lat + dLat));
    if (dLon >= 180.0) {
        box->setWestLng(-180.0);
        box->setEastLng(180.0);
    } else {
        double w = lon - dLon, e = lon + dLon;
        if (w < -180) w += 360;
        if (e > 180) e -= 360;
        box->setWestLng(w);
        box->setEastLng(e);
    }
    return box;
}

// Where a place item lies: the larger city it is a borough of (the
// address's locality), or the city district the point is in.
struct Locality {
    const GazPlace* city = nullptr;
    std::string_view district;  // the city district the point lies in, when known
};

KRTMapItemRef makeItem(const Gazetteer& g, uint32_t index, size_t language, TPArrayRef areasOfInterest,
                       const Locality& where = {}) {
    const GazPlace& p = g.place(index);
    KRTMapItemFields f;
    f.valid = true;
    f.coordinate = {p.latitudeE6 * 1e-6, p.longitudeE6 * 1e-6};
    f.geonameId = p.geonameId;
    f.population = p.population;
    f.name = std::string(g.placeName(p));
    f.featureCode = std::string(g.featureCode(p));
    f.timeZone = KRTTimeZone::timeZoneWithName(std::string(g.timeZone(p)));
    f.fence = fenceFor(f.coordinate.latitude, f.coordinate.longitude, p.population);
    f.areasOfInterest = std::move(areasOfInterest);

    std::string_view state = g.admin(p) ? g.string(g.admin(p)->name) : std::string_view();
    std::string_view country = g.countryName(p.country, language);
    auto address = TPDictionary::create();
    put(address, "Name", f.name);
    std::string_view city = where.city ? g.placeName(*where.city) : std::string_view(f.name);
    put(address, "City", city);
    if (where.city) put(address, "SubLocality", f.name);
    else put(address, "SubLocality", where.district);
    put(address, "State", state);
    put(address, "SubAdministrativeArea", g.string(p.subAdmin));
    put(address, "Country", country);
    put(address, "CountryCode", g.countryCode(p.country));
    auto lines = TPArray::create();
    for (std::string_view line : {std::string_view(f.name), where.city ? city : std::string_view(),
                                  state == f.name || state == city ? std::string_view() : state, country})
        if (!line.empty())
            if (auto s = TPString::create(line)) lines->append(s);
    address->set("FormattedAddressLines", lines);
    f.addressDictionary = address;
    return KRTMapItem::itemWithFields(std::move(f));
}

// The ocean a point at sea lies in, by the basins' conventional limits
// (coarse: the data names no seas).
std::string_view oceanAt(double lat, double lon) {
    if (lat >= 66.5) return "Arctic Ocean";
    if (lat <= -60.0) return "Southern Ocean";
    if (lon >= 20.0 && lon < 100.0 && lat < 30.0) return "Indian Ocean";
    if (lon >= 100.0 && lon < 147.0 && lat < -10.0) return "Indian Ocean";
    if (lat < 10.0) return lon >= -70.0 && lon < 20.0 ? "Atlantic Ocean" : "Pacific Ocean";
    double west = lat < 17.0 ? -84.0 : lat < 31.0 ? -98.0 : -100.0;
    if (lon >= west && lon < 45.0) return "Atlantic Ocean";
    return "Pacific Ocean";
}

// The nautical time zone of a longitude: whole hours, "Etc/GMT-2" being UTC+2.
std::string nauticalZone(double lon) {
    int hours = static_cast<int>(std::lround(std::clamp(lon, -180.0, 180.0) / 15.0));
    if (hours == 0) return "Etc/GMT";
    return hours > 0 ? "Etc/GMT-" + std::to_string(hours) : "Etc/GMT+" + std::to_string(-hours);
}

// An answer for a point with no place near it: the country or the sea.
KRTMapItemRef areaItem(const Gazetteer& g, KRTCoordinate c, int country, size_t language, std::string_view ocean,
                       std::string_view zone) {
    KRTMapItemFields f;
    f.valid = true;
    f.coordinate = c;
    f.name = std::string(!ocean.empty() ? ocean : country >= 0 ? g.countryName(uint16_t(country), language) : "");
    f.featureCode = ocean.empty() ? "PCLI" : "OCN";
    f.timeZone = KRTTimeZone::timeZoneWithName(std::string(zone));
    auto address = TPDictionary::create();
    put(address, "Name", f.name);
    put(address, "Ocean", ocean);
    auto lines = TPArray::create();
    if (auto s = TPString::create(f.name)) lines->append(s);
    if (country >= 0) {
        put(address, "Country", g.countryName(uint16_t(country), language));
        put(address, "CountryCode", g.countryCode(uint16_t(country)));
        if (!ocean.empty())
            if (auto s = TPString::create(g.countryName(uint16_t(country), language))) lines->append(s);
    }
    address->set("FormattedAddressLines", lines);
    f.addressDictionary = address;
    return KRTMapItem::itemWithFields(std::move(f));
}

std::vector<std::string> splitParts(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string key = karta::normalizeName(std::string_view(text).substr(start, comma - start));
        if (!key.empty()) parts.push_back(std::move(key));
        start = comma + 1;
    }
    return parts;
}

}  // namespace

double KRTPlaceRadiusMeters(uint32_t population) {
    double r = std::sqrt(double(population) / (kPi * 4000.0)) * 1000.0;
    return std::clamp(r, 1000.0, 30000.0);
}

// ---- Tickets ------------------------------------------------------------------------

KRTMapServiceTicket::KRTMapServiceTicket(Token, std::function<Outcome()> resolve, bool quick)
    : resolve_(std::move(resolve)), quick_(quick) {}

KRTMapServiceTicketRef KRTMapServiceTicket::ticketWithResolver(std::function<Outcome()> resolve, bool quick) {
    return std::make_shared<KRTMapServiceTicket>(Token{}, std::move(resolve), quick);
}

void KRTMapServiceTicket::submit(std::function<void(const Outcome&)> deliver) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (submitted_ || cancelled_) return;
        submitted_ = true;
    }
    auto self = std::static_pointer_cast<KRTMapServiceTicket>(shared_from_this());
    auto work = [self, deliver = std::move(deliver)] {
        if (self->isCancelled()) return;
        Outcome outcome = self->resolve_ ? self->resolve_() : failure(KRTErrorCodeUnknown, "ticket has no request");
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        if (self->cancelled_) return;
        self->cancelled_ = true;  // answered: nothing more may come
        deliver(outcome);
    };
    bool onMainQueue;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        onMainQueue = quick_ && onMainQueue_;
    }
    // Later, never inside submit: the caller may still be setting up.
    if (onMainQueue)
        TPDispatchQueue::main()->async(std::move(work));
    else
        TPDispatchQueue::create("KRTMapServiceTicket")->async(std::move(work));
}

void KRTMapServiceTicket::submitWithHandler(KRTTicketHandler handler, KRTNetworkActivity) {
    if (!handler) return;
    submit([handler = std::move(handler)](const Outcome& o) {
        if (o.error) handler({}, o.error);
        else if (!o.results.empty()) handler(o.results, nullptr);
        else if (!o.refinedResults.empty()) handler(o.refinedResults, nullptr);
        else handler({}, makeError(KRTErrorCodeNoResult));
    });
}

void KRTMapServiceTicket::submitWithRefinedHandler(KRTRefinedTicketHandler handler, KRTNetworkActivity) {
    if (!handler) return;
    submit([handler = std::move(handler)](const Outcome& o) {
        if (o.error) handler({}, {}, o.error);
        else handler(o.results, o.refinedResults, nullptr);
    });
}

void KRTMapServiceTicket::cancel() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cancelled_ = true;
}

void KRTMapServiceTicket::setAnswersOnMainQueue(bool onMainQueue) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    onMainQueue_ = onMainQueue;
}

bool KRTMapServiceTicket::isCancelled() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cancelled_;
}

// ---- Service ------------------------------------------------------------------------

namespace {
std::mutex gSharedMutex;
KRTMapServiceRef gSharedOverride;
}  // namespace

KRTMapService::KRTMapService(Token, std::string path) : path_(std::move(path)) {}
KRTMapService::~KRTMapService() = default;

KRTMapServiceRef KRTMapService::sharedService() {
    static KRTMapServiceRef shared = std::make_shared<KRTMapService>(Token{}, std::string());
    std::lock_guard<std::mutex> lock(gSharedMutex);
    return gSharedOverride ? gSharedOverride : shared;
}

void KRTMapService::setSharedServiceForTesting(KRTMapServiceRef service) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    gSharedOverride = std::move(service);
}

KRTMapServiceRef KRTMapService::serviceWithGazetteerAtPath(std::string path) {
    return std::make_shared<KRTMapService>(Token{}, std::move(path));
}

std::shared_ptr<const Gazetteer> KRTMapService::gazetteer(std::string* errorOut) {
    TPLockGuard lock(mutex_);
    if (!gazetteer_) gazetteer_ = Gazetteer::open(path_.empty() ? Gazetteer::defaultPath() : path_, errorOut);
    return gazetteer_;
}

bool KRTMapService::isOpen() {
    TPLockGuard lock(mutex_);
    return gazetteer_ != nullptr;
}

KRTMapServiceTraitsRef KRTMapService::defaultTraits() { return std::make_shared<KRTMapServiceTraits>(); }

KRTMapServiceTicket::Outcome KRTMapService::reverseGeocode(KRTCoordinate coordinate,
                                                           const KRTMapServiceTraitsRef& traits) {
    if (!KRTCoordinateIsValid(coordinate)) return failure(KRTErrorCodeInvalidRequest, "coordinate out of range");
    std::string why;
    auto g = gazetteer(&why);
    if (!g) return failure(KRTErrorCodeServiceUnavailable, why);

    const size_t language = languageOf(*g, traits);
    const double lat = coordinate.latitude, lon = coordinate.longitude;
    // On land the answer is a place of the country the point lies in; off
    // the land (whose borders are drawn to about 10 km) a place only close
    // by; otherwise the country or the sea. The borders end short of the
    // poles (Antarctica's at 85.05° south), so points beyond are looked up
    // there.
    const double areaLat = std::clamp(lat, -85.0, 89.99);
    const int landCountry = g->countryAt(karta::kAreaLand, areaLat, lon);
    const bool atSea = landCountry < 0 && g->areaCount() > 0;
    std::string_view ocean = atSea ? oceanAt(lat, lon) : std::string_view();
    Gazetteer::Neighbor near[kReverseCandidates];
    size_t n = g->nearest(Gazetteer::Tree::Places, lat, lon, atSea ? kCoastMeters : kKRTReverseMaxMeters, near,
                          kReverseCandidates);
    // The borders are coarse: a place of another country counts only when it
    // is closer than their resolution (Geneva stays Geneva at the border).
    if (landCountry >= 0)
        n = static_cast<size_t>(std::remove_if(near, near + n, [&](const Gazetteer::Neighbor& x) {
                                    return g->place(x.place).country != landCountry && x.meters > kBorderMeters;
                                }) - near);
    if (n == 0) {
        if (g->areaCount() == 0) return failure(KRTErrorCodeNoResult);
        int country = landCountry >= 0 ? landCountry : g->countryAt(karta::kAreaWaters, areaLat, lon);
        // The zone whose boundary holds the point; else that of the
        // country's nearest place within reach (its waters count too);
        // otherwise the nautical zone.
        std::string zone = nauticalZone(lon);
        if (int z = g->timeZoneAt(lat, lon); z >= 0) {
            zone = std::string(g->timeZoneName(uint16_t(z)));
        } else if (country >= 0) {
            Gazetteer::Neighbor wide[64];
            size_t m = g->nearest(Gazetteer::Tree::Places, lat, lon, kCountryZoneMeters, wide, 64);
            for (size_t i = 0; i < m; ++i)
                if (const GazPlace& p = g->place(wide[i].place); p.country == country && !g->timeZone(p).empty()) {
                    zone = std::string(g->timeZone(p));
                    break;
                }
        }
        return {{areaItem(*g, coordinate, country, language, ocean, zone)}, {}, nullptr};
    }
    // The place the point lies deepest inside, relative to its extent.
    size_t best = 0;
    double bestScore = INFINITY;
    for (size_t i = 0; i < n; ++i) {
        const GazPlace& p = g->place(near[i].place);
        double score = near[i].meters / KRTPlaceRadiusMeters(p.population);
        if (score < bestScore || (score == bestScore && p.population > g->place(near[best].place).population)) {
            best = i;
            bestScore = score;
        }
    }
    const GazPlace& chosen = g->place(near[best].place);
    // A borough or quarter of a much larger city (Brooklyn, Camden Town):
    // the city is the locality and the quarter its sub-locality.
    Locality where;
    for (uint32_t index : g->largePlaces()) {
        const GazPlace& c = g->place(index);
        if (&c == &chosen || c.country != chosen.country || c.admin != chosen.admin) continue;
        if (c.population < 3 * uint64_t(chosen.population)) continue;
        double apart = karta::greatCircleMeters(c.latitudeE6 * 1e-6, c.longitudeE6 * 1e-6, chosen.latitudeE6 * 1e-6,
                                                chosen.longitudeE6 * 1e-6);
        if (apart < 0.6 * KRTPlaceRadiusMeters(c.population) && (!where.city || c.population > where.city->population))
            where.city = &c;
    }
    TPArrayRef areas;
    Gazetteer::Neighbor district;
    double reach = std::min(kDistrictMaxMeters, KRTPlaceRadiusMeters(chosen.population));
    if (g->nearest(Gazetteer::Tree::Districts, lat, lon, reach, &district, 1) == 1 &&
        g->place(district.place).country == chosen.country) {
        if (auto s = TPString::create(g->placeName(g->place(district.place)))) areas = TPArray::create({s});
        where.district = g->placeName(g->place(district.place));
    }
    return {{makeItem(*g, near[best].place, language, areas, where)}, {}, nullptr};
}

// A forward request, folded: the name of the place and what else was said
// about it. A qualifier may be a first-level area (name, code or postal
// abbreviation), a second-level area's name or a country (name in any
// language, alias or code); `areas` may only be areas and `countries` only
// countries (the keys of an address dictionary).
struct KRTMapService::Query {
    std::string city;
    std::vector<std::string> qualifiers;
    std::vector<std::string> areas;
    std::vector<std::string> countries;
};

namespace {

enum Match { kNoMatch = 0, kMatchSubAdmin = 1, kMatchCountry = 2, kMatchAdmin = 3 };

// `named`: the areas whose other names or codes fold to `key` (adminsNamed).
Match adminMatch(const Gazetteer& g, const GazPlace& p, const std::string& key, const std::vector<uint16_t>& named) {
    if (const karta::GazAdmin* a = g.admin(p))
        if (g.string(a->key) == key || g.string(a->code) == key || (a->postal && g.string(a->postal) == key) ||
            std::find(named.begin(), named.end(), p.admin) != named.end())
            return kMatchAdmin;
    if (p.subAdmin && karta::normalizeName(g.string(p.subAdmin)) == key) return kMatchSubAdmin;
    return kNoMatch;
}

// The words of a part without those holding digits (house numbers, postal
// codes): "dc 20500" → "dc".
std::string withoutNumbers(const std::string& key) {
    std::string out, word;
    auto flush = [&] {
        if (!word.empty() && std::none_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
            out += (out.empty() ? "" : " ") + word;
        word.clear();
    };
    for (char c : key) {
        if (c == ' ') flush();
        else word += c;
    }
    flush();
    return out;
}

// Words of addresses that are also the names of a few small places
// ("Street", Somerset): a run of the text that is only one of them names no
// place.
bool isAddressWord(std::string_view word) {
    static const char* const words[] = {
        "street", "st", "road", "rd", "avenue", "ave", "av", "boulevard", "blvd", "lane", "ln", "drive", "dr",
        "way", "place", "pl", "square", "sq", "court", "ct", "tower", "bridge", "station", "park", "hall",
        "building", "house", "church", "castle", "palace", "gate", "north", "south", "east", "west", "nw", "ne",
        "sw", "se", "the", "of", "and", "hotel", "airport", "museum", "center", "centre", "market", "main"};
    return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return word == w; });
}

}  // namespace

KRTMapServiceTicket::Outcome KRTMapService::forward(const Query& q, size_t maxResults,
                                                    const KRTMapServiceTraitsRef& traits) {
    if (q.city.empty() || maxResults == 0) return failure(KRTErrorCodeNoResult);
    std::string why;
    auto g = gazetteer(&why);
    if (!g) return failure(KRTErrorCodeServiceUnavailable, why);

    // Qualifiers that can only be countries: the places must lie in every one.
    std::vector<std::vector<uint16_t>> countryParts;
    for (const std::string& c : q.countries) {
        countryParts.push_back(g->countriesNamed(c));
        if (countryParts.back().empty()) return failure(KRTErrorCodeNoResult);
    }
    struct Qualifier {
        std::string key;
        std::vector<uint16_t> countries;  // the countries it may name
        std::vector<uint16_t> admins;     // the areas it names in other words
    };
    std::vector<Qualifier> qualifiers, areas;
    for (const std::string& k : q.qualifiers)
        if (!k.empty()) qualifiers.push_back({k, g->countriesNamed(k), g->adminsNamed(k)});
    for (const std::string& k : q.areas) areas.push_back({k, {}, g->adminsNamed(k)});

    // How well a place fits every qualifier: each one must name its area,
    // second-level area or country; the strength of the weakest match ranks
    // readings ("Athens, GA" is Georgia's before Gabon's). 0: it does not fit.
    auto fit = [&](const GazPlace& p) -> int {
        for (const auto& allowed : countryParts)
            if (std::find(allowed.begin(), allowed.end(), p.country) == allowed.end()) return 0;
        for (const Qualifier& area : areas)
            if (adminMatch(*g, p, area.key, area.admins) != kMatchAdmin) return 0;
        int weakest = kMatchAdmin;
        for (const Qualifier& qual : qualifiers) {
            int m = adminMatch(*g, p, qual.key, qual.admins);
            if (std::find(qual.countries.begin(), qual.countries.end(), p.country) != qual.countries.end())
                m = std::max<int>(m, kMatchCountry);
            if (m == kNoMatch) return 0;
            weakest = std::min(weakest, m);
        }
        return weakest;
    };

    // Ranking: nearest to the map region's centre or the device, else most
    // populous; ties by population.
    bool hasReference = false;
    KRTCoordinate reference;
    if (traits && traits->mapRegion() && traits->mapRegion()->isComplete()) {
        reference = traits->mapRegion()->center();
        hasReference = KRTCoordinateIsValid(reference);
    }
    if (!hasReference && traits && traits->deviceLocation()) {
        reference = traits->deviceLocation()->coordinate();
        hasReference = KRTCoordinateIsValid(reference);
    }
    struct Hit {
        uint32_t place;
        double meters;
        uint32_t population;
    };
    size_t language = languageOf(*g, traits);
    auto collect = [&](std::string_view name) {
        std::vector<Hit> hits;
        for (const auto& e : g->placesNamed(name)) {
            const GazPlace& p = g->place(e.value);
            if (!fit(p)) continue;
            if (std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.place == e.value; })) continue;
            double m = hasReference ? karta::greatCircleMeters(reference.latitude, reference.longitude,
                                                               p.latitudeE6 * 1e-6, p.longitudeE6 * 1e-6)
                                    : 0.0;
            hits.push_back({e.value, m, p.population});
        }
        std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
            if (hasReference && a.meters != b.meters) return a.meters < b.meters;
            return a.population > b.population;
        });
        if (hits.size() > maxResults) hits.resize(maxResults);
        KRTMapItems items;
        for (const Hit& h : hits) items.push_back(makeItem(*g, h.place, language, nullptr));
        return items;
    };

    KRTMapServiceTicket::Outcome out;
    out.results = collect(q.city);
    if (out.results.empty() && g->placesNamed(q.city).empty()) {
        // The text names no place: a street, a building or a landmark "in"
        // a place. The place it names is a less precise answer: the refined
        // results. The words of the text, longest runs first ("Eiffel Tower
        // Paris" → "Paris"), then the parts after it are tried as the place.
        std::vector<std::string> words;
        for (size_t start = 0; start < q.city.size();) {
            size_t space = q.city.find(' ', start);
            if (space == std::string::npos) space = q.city.size();
            words.push_back(q.city.substr(start, space - start));
            start = space + 1;
        }
        for (size_t n = words.size() - 1; n > 0 && out.refinedResults.empty(); --n)
            for (size_t at : {words.size() - n, size_t(0)}) {
                std::string name;
                for (size_t i = at; i < at + n; ++i) name += (name.empty() ? "" : " ") + words[i];
                if (!out.refinedResults.empty() || withoutNumbers(name) != name || isAddressWord(name)) continue;
                out.refinedResults = collect(name);
            }
    }
    if (out.results.empty() && out.refinedResults.empty() && qualifiers.empty() && q.areas.empty() &&
        q.countries.empty()) {
        // A country's name alone ("Georgia", "Deutschland"): the country,
        // placed at its capital (else its most populous place).
        for (uint16_t c : g->countriesNamed(q.city)) {
            const GazPlace* seat = g->seatOf(c);
            if (!seat || out.refinedResults.size() >= maxResults) continue;
            KRTCoordinate at{seat->latitudeE6 * 1e-6, seat->longitudeE6 * 1e-6};
            out.refinedResults.push_back(areaItem(*g, at, c, language, {}, g->timeZone(*seat)));
        }
    }
    if (out.results.empty() && out.refinedResults.empty()) return failure(KRTErrorCodeNoResult);
    return out;
}

KRTMapServiceTicket::Outcome KRTMapService::forwardGeocode(const std::string& text, size_t maxResults,
                                                           const KRTMapServiceTraitsRef& traits) {
    std::vector<std::string> parts = splitParts(text);
    if (parts.empty()) return failure(KRTErrorCodeNoResult);
    // Every later part qualifies the first; numbers in them are postal codes.
    auto queryFrom = [&](size_t first) {
        Query q;
        q.city = parts[first];
        for (size_t i = first + 1; i < parts.size(); ++i)
            if (std::string k = withoutNumbers(parts[i]); !k.empty()) q.qualifiers.push_back(k);
        return q;
    };
    KRTMapServiceTicket::Outcome out = forward(queryFrom(0), maxResults, traits);
    if (!out.error || out.error->code() != KRTErrorCodeNoResult || parts.size() < 2) return out;
    // "10 Downing Street, London": when the first part is no place, the next
    // ones are tried in turn; what they find is less precise.
    if (auto g = gazetteer(); g && g->placesNamed(parts[0]).empty()) {
        for (size_t first = 1; first < parts.size(); ++first) {
            KRTMapServiceTicket::Outcome later = forward(queryFrom(first), maxResults, traits);
            if (later.error) continue;
            for (auto& item : later.results) later.refinedResults.push_back(item);
            later.results.clear();
            return later;
        }
    }
    return out;
}

KRTMapServiceTicketRef KRTMapService::_tp_ticketForReverseGeocodeLocation(const KRTLocationRef& location,
                                                                          const KRTMapServiceTraitsRef& traits) {
    auto self = std::static_pointer_cast<KRTMapService>(shared_from_this());
    KRTCoordinate c = location ? location->coordinate() : KRTCoordinate{};
    auto t = traits ? std::static_pointer_cast<KRTMapServiceTraits>(traits->copy()) : nullptr;
    return KRTMapServiceTicket::ticketWithResolver([self, c, t] { return self->reverseGeocode(c, t); }, isOpen());
}

KRTMapServiceTicketRef KRTMapService::_tp_ticketForForwardGeocodeString(const std::string& text, size_t maxResults,
                                                                        const KRTMapServiceTraitsRef& traits) {
    auto self = std::static_pointer_cast<KRTMapService>(shared_from_this());
    auto t = traits ? std::static_pointer_cast<KRTMapServiceTraits>(traits->copy()) : nullptr;
    return KRTMapServiceTicket::ticketWithResolver(
        [self, text, maxResults, t] { return self->forwardGeocode(text, maxResults, t); }, isOpen());
}

KRTMapServiceTicketRef KRTMapService::_tp_ticketForForwardGeocodeAddressDictionary(
    const TPDictionaryRef& dictionary, size_t maxResults, const KRTMapServiceTraitsRef& traits) {
    auto self = std::static_pointer_cast<KRTMapService>(shared_from_this());
    auto t = traits ? std::static_pointer_cast<KRTMapServiceTraits>(traits->copy()) : nullptr;
    Query q;
    auto text = [&](const char* key) -> std::string {
        auto s = dictionary ? dictionary->getAs<TPString>(key) : nullptr;
        return s ? karta::normalizeName(s->str()) : std::string();
    };
    q.city = text("City");
    if (std::string area = text("State"); !area.empty()) q.areas.push_back(area);
    for (const char* key : {"Country", "CountryCode"})
        if (std::string c = text(key); !c.empty()) q.countries.push_back(c);
    return KRTMapServiceTicket::ticketWithResolver(
        [self, q, maxResults, t] { return self->forward(q, maxResults, t); }, isOpen());
}
