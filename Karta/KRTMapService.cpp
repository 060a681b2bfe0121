#include "Karta/KRTMapService.h"

#include <algorithm>
#include <cmath>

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
// Completions are looked for only from this many bytes of text, and among at
// most this many index entries.
constexpr size_t kMinPrefixBytes = 3;
constexpr size_t kMaxPrefixScan = 20000;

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

size_t languageOf(const Gazetteer& g, const KRTMapServiceTraitsRef& traits) {
    if (traits)
        for (const std::string& l : traits->deviceDisplayLanguages())
            if (int i = g.languageIndex(l); i >= 0) return static_cast<size_t>(i);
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

KRTMapItemRef makeItem(const Gazetteer& g, uint32_t index, size_t language, TPArrayRef areasOfInterest) {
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
    put(address, "City", f.name);
    put(address, "State", state);
    put(address, "SubAdministrativeArea", g.string(p.subAdmin));
    put(address, "Country", country);
    put(address, "CountryCode", g.countryCode(p.country));
    auto lines = TPArray::create();
    for (std::string_view line : {std::string_view(f.name), state == f.name ? std::string_view() : state, country})
        if (!line.empty())
            if (auto s = TPString::create(line)) lines->append(s);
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

KRTMapServiceTicket::KRTMapServiceTicket(Token, std::function<Outcome()> resolve)
    : resolve_(std::move(resolve)), queue_(TPDispatchQueue::create("KRTMapServiceTicket")) {}

KRTMapServiceTicketRef KRTMapServiceTicket::ticketWithResolver(std::function<Outcome()> resolve) {
    return std::make_shared<KRTMapServiceTicket>(Token{}, std::move(resolve));
}

void KRTMapServiceTicket::submit(std::function<void(const Outcome&)> deliver) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (submitted_ || cancelled_) return;
        submitted_ = true;
    }
    auto self = std::static_pointer_cast<KRTMapServiceTicket>(shared_from_this());
    queue_->async([self, deliver = std::move(deliver)] {
        if (self->isCancelled()) return;
        Outcome outcome = self->resolve_ ? self->resolve_() : failure(KRTErrorCodeUnknown, "ticket has no request");
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        if (self->cancelled_) return;
        self->cancelled_ = true;  // answered: nothing more may come
        deliver(outcome);
    });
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gazetteer_) gazetteer_ = Gazetteer::open(path_.empty() ? Gazetteer::defaultPath() : path_, errorOut);
    return gazetteer_;
}

KRTMapServiceTraitsRef KRTMapService::defaultTraits() { return std::make_shared<KRTMapServiceTraits>(); }

KRTMapServiceTicket::Outcome KRTMapService::reverseGeocode(KRTCoordinate coordinate,
                                                           const KRTMapServiceTraitsRef& traits) {
    if (!KRTCoordinateIsValid(coordinate)) return failure(KRTErrorCodeInvalidRequest, "coordinate out of range");
    std::string why;
    auto g = gazetteer(&why);
    if (!g) return failure(KRTErrorCodeServiceUnavailable, why);

    Gazetteer::Neighbor near[kReverseCandidates];
    size_t n = g->nearest(Gazetteer::Tree::Places, coordinate.latitude, coordinate.longitude, kKRTReverseMaxMeters,
                          near, kReverseCandidates);
    if (n == 0) return failure(KRTErrorCodeNoResult);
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
    TPArrayRef areas;
    Gazetteer::Neighbor district;
    double reach = std::min(kDistrictMaxMeters, KRTPlaceRadiusMeters(chosen.population));
    if (g->nearest(Gazetteer::Tree::Districts, coordinate.latitude, coordinate.longitude, reach, &district, 1) == 1 &&
        g->place(district.place).country == chosen.country) {
        if (auto s = TPString::create(g->placeName(g->place(district.place)))) areas = TPArray::create({s});
    }
    return {{makeItem(*g, near[best].place, languageOf(*g, traits), areas)}, {}, nullptr};
}

struct KRTMapService::Query {
    std::string city;
    std::string area;               // folded; empty when not given
    std::vector<std::string> countries;  // folded names or codes; all must agree
    bool areaOrCountry = false;     // `area` may also be a country ("City, X")
};

KRTMapServiceTicket::Outcome KRTMapService::forward(const Query& q, size_t maxResults,
                                                    const KRTMapServiceTraitsRef& traits) {
    if (q.city.empty() || maxResults == 0) return failure(KRTErrorCodeNoResult);
    std::string why;
    auto g = gazetteer(&why);
    if (!g) return failure(KRTErrorCodeServiceUnavailable, why);

    // Country filter: the intersection of every country part.
    bool filterCountry = false;
    std::vector<uint16_t> countries;
    for (const std::string& c : q.countries) {
        std::vector<uint16_t> named = g->countriesNamed(c);
        if (!filterCountry) countries = named;
        else std::erase_if(countries, [&](uint16_t x) { return std::find(named.begin(), named.end(), x) == named.end(); });
        filterCountry = true;
    }
    std::string area = q.area;
    if (q.areaOrCountry && !area.empty()) {
        std::vector<uint16_t> named = g->countriesNamed(area);
        if (!named.empty()) {
            countries = named;
            filterCountry = true;
            area.clear();
        }
    }
    if (filterCountry && countries.empty()) return failure(KRTErrorCodeNoResult);

    auto accepts = [&](const GazPlace& p) {
        if (filterCountry && std::find(countries.begin(), countries.end(), p.country) == countries.end()) return false;
        if (!area.empty()) {
            const karta::GazAdmin* a = g->admin(p);
            if (!a || (g->string(a->key) != area && g->string(a->code) != area)) return false;
        }
        return true;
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
    auto collect = [&](std::span<const karta::GazNameEntry> entries, bool skipExact) {
        std::vector<Hit> hits;
        for (const auto& e : entries) {
            if (skipExact && g->string(e.key) == q.city) continue;
            const GazPlace& p = g->place(e.value);
            if (!accepts(p)) continue;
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
        size_t language = languageOf(*g, traits);
        for (const Hit& h : hits) items.push_back(makeItem(*g, h.place, language, nullptr));
        return items;
    };

    KRTMapServiceTicket::Outcome out;
    out.results = collect(g->placesNamed(q.city), false);
    if (out.results.empty() && q.city.size() >= kMinPrefixBytes) {
        auto range = g->placesWithPrefix(q.city);
        out.refinedResults = collect(range.first(std::min(range.size(), kMaxPrefixScan)), true);
    }
    if (out.results.empty() && out.refinedResults.empty()) return failure(KRTErrorCodeNoResult);
    return out;
}

KRTMapServiceTicket::Outcome KRTMapService::forwardGeocode(const std::string& text, size_t maxResults,
                                                           const KRTMapServiceTraitsRef& traits) {
    std::vector<std::string> parts = splitParts(text);
    Query q;
    if (!parts.empty()) q.city = parts[0];
    if (parts.size() == 2) {
        q.area = parts[1];
        q.areaOrCountry = true;
    } else if (parts.size() >= 3) {
        q.area = parts[parts.size() - 2];
        q.countries.push_back(parts.back());
    }
    return forward(q, maxResults, traits);
}

KRTMapServiceTicketRef KRTMapService::_tp_ticketForReverseGeocodeLocation(const KRTLocationRef& location,
                                                                          const KRTMapServiceTraitsRef& traits) {
    auto self = std::static_pointer_cast<KRTMapService>(shared_from_this());
    KRTCoordinate c = location ? location->coordinate() : KRTCoordinate{};
    auto t = traits ? std::static_pointer_cast<KRTMapServiceTraits>(traits->copy()) : nullptr;
    return KRTMapServiceTicket::ticketWithResolver([self, c, t] { return self->reverseGeocode(c, t); });
}

KRTMapServiceTicketRef KRTMapService::_tp_ticketForForwardGeocodeString(const std::string& text, size_t maxResults,
                                                                        const KRTMapServiceTraitsRef& traits) {
    auto self = std::static_pointer_cast<KRTMapService>(shared_from_this());
    auto t = traits ? std::static_pointer_cast<KRTMapServiceTraits>(traits->copy()) : nullptr;
    return KRTMapServiceTicket::ticketWithResolver(
        [self, text, maxResults, t] { return self->forwardGeocode(text, maxResults, t); });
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
    q.area = text("State");
    for (const char* key : {"Country", "CountryCode"})
        if (std::string c = text(key); !c.empty()) q.countries.push_back(c);
    return KRTMapServiceTicket::ticketWithResolver(
        [self, q, maxResults, t] { return self->forward(q, maxResults, t); });
}
