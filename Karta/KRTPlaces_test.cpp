// Forward and reverse geocoding the way people around the world ask, against
// the real gazetteer: one table of places, and the time zones of every place
// checked against the time-zone tables' countries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>
#include <string>

#include "Karta/KRTGazetteer.h"
#include "Karta/KRTMapService.h"
#include "Karta/KRTZoneTables.h"

namespace {

std::string dataPath() { return std::string(TP_BINARY_DIR) + "/data/gazetteer.krt"; }

std::string str(const TPDictionaryRef& d, const char* key) {
    auto s = d ? d->getAs<TPString>(key) : nullptr;
    return s ? s->str() : std::string();
}

class KartaPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(dataPath())) GTEST_SKIP() << "no gazetteer at " << dataPath();
        service = KRTMapService::serviceWithGazetteerAtPath(dataPath());
        std::string why;
        ASSERT_TRUE(service->gazetteer(&why)) << why;
    }
    KRTMapServiceRef service;
};

// The first answer of a forward query: exact results, else the less precise
// ones (flagged in `approximate`).
KRTMapItemRef firstAnswer(const KRTMapServiceTicket::Outcome& out, bool* approximate) {
    *approximate = out.results.empty();
    if (!out.results.empty()) return out.results[0];
    return out.refinedResults.empty() ? nullptr : out.refinedResults[0];
}

TEST_F(KartaPlaces, ForwardFindsPlacesByEveryNamePeopleUse) {
    struct Row {
        const char* query;
        const char* city;   // expected City of the first answer
        const char* code;   // its CountryCode
        const char* state;  // its State, or null: not checked
        bool approximate;   // found through the place the text names
    } const rows[] = {
        // "City, ST" where ST is also a country code, and areas by name.
        {"Springfield, IL", "Springfield", "US", "Illinois", false},
        {"Athens, GA", "Athens", "US", "Georgia", false},
        {"Albany, CA", "Albany", "US", "California", false},
        {"Wilmington, DE", "Wilmington", "US", "Delaware", false},
        {"Portland, ME", "Portland", "US", "Maine", false},
        {"Boulder, CO", "Boulder", "US", "Colorado", false},
        {"Atlanta, Georgia", "Atlanta", "US", "Georgia", false},
        {"Paris, TX", "Paris", "US", "Texas", false},
        {"Paris, France", "Paris", "FR", nullptr, false},
        {"Tbilisi, Georgia", "Tbilisi", "GE", nullptr, false},
        // Postal abbreviations where the data numbers the areas.
        {"Toronto, ON", "Toronto", "CA", "Ontario", false},
        {"Vancouver, BC", "Vancouver", "CA", "British Columbia", false},
        {"London, ON", "London", "CA", "Ontario", false},
        {"Perth, WA", "Perth", "AU", "Western Australia", false},
        {"Newcastle, NSW", "Newcastle", "AU", "New South Wales", false},
        {"Portland, OR, USA", "Portland", "US", "Oregon", false},
        {"Vancouver, WA, United States", "Vancouver", "US", "Washington", false},
        // ISO 3166-2 abbreviations of other countries' areas.
        {"Rio de Janeiro, RJ", "Rio de Janeiro", "BR", nullptr, false},
        {"Guadalajara, JAL", "Guadalajara", "MX", "Jalisco", false},
        {"Pune, MH", "Pune", "IN", "Maharashtra", false},
        // Areas by their names in other languages and scripts.
        {"München, Bayern", "Munich", "DE", "Bavaria", false},
        {"Firenze, Toscana", "Florence", "IT", "Tuscany", false},
        {"Krakau, Kleinpolen", "Kraków", "PL", "Lesser Poland", false},
        {"Wuhan, 湖北", "Wuhan", "CN", "Hubei", false},
        // Native, local and historic names.
        {"Москва", "Moscow", "RU", nullptr, false},
        {"北京", "Beijing", "CN", nullptr, false},
        {"東京", "Tokyo", "JP", nullptr, false},
        {"القاهرة", "Cairo", "EG", nullptr, false},
        {"Wien", "Vienna", "AT", nullptr, false},
        {"Köln", "Köln", "DE", nullptr, false},
        {"München", "Munich", "DE", nullptr, false},
        {"Roma", "Rome", "IT", nullptr, false},
        {"Lisboa", "Lisbon", "PT", nullptr, false},
        {"Genève", "Genève", "CH", nullptr, false},
        {"Bombay", "Mumbai", "IN", nullptr, false},
        {"Saigon", "Ho Chi Minh City", "VN", nullptr, false},
        {"Kiev", "Kyiv", "UA", nullptr, false},
        {"Peking, China", "Beijing", "CN", nullptr, false},
        // Native names written without their word for "city".
        {"大阪", "Osaka", "JP", nullptr, false},
        {"ソウル", "Seoul", "KR", nullptr, false},
        // Streets and landmarks fall back to the place they name.
        {"10 Downing Street, London", "London", "GB", nullptr, true},
        {"1600 Pennsylvania Ave NW, Washington, DC 20500", "Washington, D.C.", "US", nullptr, true},
        {"Eiffel Tower Paris", "Paris", "FR", nullptr, true},
        {"Brandenburger Tor, Berlin, Germany", "Berlin", "DE", nullptr, true},
    };
    // A country's name alone is the country, a less precise answer.
    for (const char* text : {"Georgia", "Deutschland", "Japan"}) {
        SCOPED_TRACE(text);
        auto out = service->forwardGeocode(text, 5, nullptr);
        ASSERT_FALSE(out.error);
        EXPECT_TRUE(out.results.empty());
        ASSERT_FALSE(out.refinedResults.empty());
        EXPECT_TRUE(str(out.refinedResults[0]->addressDictionary(), "City").empty());
        EXPECT_FALSE(str(out.refinedResults[0]->addressDictionary(), "CountryCode").empty());
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        auto out = service->forwardGeocode(row.query, 5, nullptr);
        ASSERT_FALSE(out.error) << out.error->description();
        bool approximate;
        KRTMapItemRef item = firstAnswer(out, &approximate);
        ASSERT_TRUE(item);
        const TPDictionaryRef& a = item->addressDictionary();
        EXPECT_EQ(str(a, "City"), row.city);
        EXPECT_EQ(str(a, "CountryCode"), row.code);
        if (row.state) {
            EXPECT_EQ(str(a, "State"), row.state);
        }
        EXPECT_EQ(approximate, row.approximate);
    }
    // A name that is only the start of others is no answer.
    for (const char* text : {"Springfiel", "Münch", "Paris, Atlantis", "Zürich, France", "Main Street", "München, Toscana"}) {
        SCOPED_TRACE(text);
        auto out = service->forwardGeocode(text, 5, nullptr);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->code(), KRTErrorCodeNoResult);
    }
}

TEST_F(KartaPlaces, ReverseAnswersEverywhereOnEarth) {
    struct Row {
        double lat, lon;
        const char* city;   // City, or "" for none (a country or sea answer)
        const char* sub;    // SubLocality, or null: not checked
        const char* state;  // State, or null: not checked
        const char* code;   // CountryCode, or "" for none
        const char* ocean;  // Ocean, or "" for none, or null: not checked
        const char* zone;   // time zone, or null: not checked
    } const rows[] = {
        // Areas joined by their own codes.
        {10.7769, 106.7009, "Ho Chi Minh City", nullptr, "Ho Chi Minh City (HCMC)", "VN", "", "Asia/Ho_Chi_Minh"},
        {21.0285, 105.8542, "Hanoi", nullptr, "Hanoi", "VN", "", nullptr},
        {16.4637, 107.5909, "Huế", nullptr, "Thừa Thiên Huế Province", "VN", "", nullptr},
        // Boroughs and quarters are sub-localities of their city.
        {40.6782, -73.9442, "New York City", "Brooklyn", "New York", "US", "", "America/New_York"},
        {51.5390, -0.1426, "London", "Camden Town", "England", "GB", "", "Europe/London"},
        {48.8584, 2.2945, "Paris", nullptr, "Île-de-France", "FR", "", "Europe/Paris"},
        {52.4997, 13.4034, "Berlin", "Kreuzberg", nullptr, "DE", "", "Europe/Berlin"},  // a city district
        {46.2, 6.15, "Genève", nullptr, nullptr, "CH", "", "Europe/Zurich"},  // at the border, drawn coarsely
        // Zones of the place's own country (the coarse grid gave others).
        {40.1290, 124.3947, "Dandong", nullptr, nullptr, "CN", "", "Asia/Shanghai"},
        {-8.5569, 125.5603, "Dili", nullptr, nullptr, "TL", "", "Asia/Dili"},
        {-2.5337, 140.7181, "Jayapura", nullptr, nullptr, "ID", "", "Asia/Jayapura"},
        {13.4526, 22.4472, "Geneina", nullptr, nullptr, "SD", "", "Africa/Khartoum"},
        {62.5747, 11.3842, "Røros", nullptr, nullptr, "NO", "", "Europe/Oslo"},
        {-54.8019, -68.3030, "Ushuaia", nullptr, nullptr, "AR", "", "America/Argentina/Ushuaia"},
        // Far from any town: the country, or the sea.
        {23.4162, 25.6628, "", nullptr, nullptr, "", "", nullptr},  // Sahara: checked below
        {72.0, -40.0, "", nullptr, nullptr, "GL", "", nullptr},      // inland Greenland
        {82.5018, -62.3481, "", nullptr, nullptr, "CA", nullptr, nullptr},  // Alert, Nunavut
        {-90.0, 0.0, "", nullptr, nullptr, "AQ", "", nullptr},        // the South Pole
        {90.0, 0.0, "", nullptr, nullptr, "", "Arctic Ocean", "Etc/GMT"},
        {30.0, -40.0, "", nullptr, nullptr, "", "Atlantic Ocean", nullptr},
        {-30.0, -140.0, "", nullptr, nullptr, "", "Pacific Ocean", "Etc/GMT+9"},
        {-20.0, 80.0, "", nullptr, nullptr, "", "Indian Ocean", nullptr},
        {0.0, -180.0, "", nullptr, nullptr, "", "Pacific Ocean", nullptr},
        {-65.0, 0.0, "", nullptr, nullptr, "", "Southern Ocean", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.lat) + "," + std::to_string(row.lon));
        auto out = service->reverseGeocode({row.lat, row.lon}, nullptr);
        ASSERT_FALSE(out.error) << out.error->description();
        ASSERT_EQ(out.results.size(), 1u);
        const KRTMapItemRef& item = out.results[0];
        const TPDictionaryRef& a = item->addressDictionary();
        EXPECT_FALSE(str(a, "Name").empty());
        EXPECT_EQ(str(a, "City"), row.city);
        if (row.sub) {
            EXPECT_EQ(str(a, "SubLocality"), row.sub);
        }
        if (row.state) {
            EXPECT_EQ(str(a, "State"), row.state);
        }
        if (*row.code) {
            EXPECT_EQ(str(a, "CountryCode"), row.code);
        }
        if (!*row.city && row.ocean && !*row.ocean) {
            EXPECT_FALSE(str(a, "CountryCode").empty()) << "a land point has a country";
        }
        if (row.ocean) {
            EXPECT_EQ(str(a, "Ocean"), row.ocean);
        }
        ASSERT_TRUE(item->timeZone());
        if (row.zone) {
            EXPECT_EQ(item->timeZone()->name(), row.zone);
        }
    }
}

// Without languages in the traits the process locale names the country; the
// traits' languages win over it.
TEST_F(KartaPlaces, TheLocaleNamesTheCountry) {
    std::vector<std::pair<const char*, std::string>> saved;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? v : "\x01");
        unsetenv(name);
    }
    setenv("LANG", "de_AT.UTF-8", 1);
    EXPECT_EQ(str(service->reverseGeocode({48.2082, 16.3738}, nullptr).results.at(0)->addressDictionary(), "Country"),
              "Österreich");
    auto traits = service->defaultTraits();
    traits->addDeviceDisplayLanguage("fr-FR");
    EXPECT_EQ(str(service->reverseGeocode({48.2082, 16.3738}, traits).results.at(0)->addressDictionary(), "Country"),
              "Autriche");
    // Names in the locale's language are found too.
    auto out = service->forwardGeocode("Wien, Österreich", 5, nullptr);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(str(out.results.at(0)->addressDictionary(), "CountryCode"), "AT");
    setenv("LANG", "C", 1);
    EXPECT_EQ(str(service->reverseGeocode({48.2082, 16.3738}, nullptr).results.at(0)->addressDictionary(), "Country"),
              "Austria");
    for (auto& [name, value] : saved) {
        if (value == "\x01") unsetenv(name);
        else setenv(name, value.c_str(), 1);
    }
}

// The zone of a point is the one whose boundary holds it, also where a
// country has several and away from any place.
TEST_F(KartaPlaces, ZoneBoundariesHoldTheirPoints) {
    auto g = service->gazetteer();
    ASSERT_TRUE(g->hasTimeZoneBoundaries());
    struct Row {
        double lat, lon;
        const char* zone;  // null: the open sea, no boundary
    } const rows[] = {
        {41.59, -87.35, "America/Chicago"},                  // Gary, Indiana
        {39.77, -86.16, "America/Indiana/Indianapolis"},
        {31.76, -106.49, "America/Denver"},                  // El Paso, Texas
        {28.10, -15.41, "Atlantic/Canary"},
        {72.0, -40.0, "America/Nuuk"},                       // inland Greenland
        {29.65, 91.10, "Asia/Shanghai"},                     // Lhasa
        {-54.80, -68.30, "America/Argentina/Ushuaia"},
        {30.0, -40.0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.lat) + "," + std::to_string(row.lon));
        int z = g->timeZoneAt(row.lat, row.lon);
        if (!row.zone) {
            EXPECT_EQ(z, -1);
            continue;
        }
        ASSERT_GE(z, 0);
        EXPECT_EQ(g->timeZoneName(uint16_t(z)), row.zone);
    }
    // A point with no place near it takes the zone of its boundary.
    auto out = service->reverseGeocode({72.0, -40.0}, nullptr);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.results.at(0)->timeZone()->name(), "America/Nuuk");
}

// Every place's zone is one the time-zone tables list for its country.
TEST_F(KartaPlaces, NoPlaceHasAnotherCountrysTimeZone) {
    karta::ZoneTables tables;
    if (!tables.load("/usr/share/zoneinfo")) GTEST_SKIP() << "no time-zone tables";
    auto g = service->gazetteer();
    size_t wrong = 0;
    std::string examples;
    for (const karta::GazPlace& p : g->places()) {
        std::string_view country = g->countryCode(p.country);
        if (!tables.knowsCountry(country)) continue;
        if (!tables.allows(country, g->timeZone(p))) {
            if (++wrong <= 5) examples += std::string(g->placeName(p)) + " (" + std::string(country) + ") " +
                                          std::string(g->timeZone(p)) + "; ";
        }
    }
    EXPECT_EQ(wrong, 0u) << examples;
}

// The builder's choice on its own, on tables written here: a zone of another
// country is never kept, whatever the candidates say.
TEST(KartaZoneTables, ZonesOfAnotherCountryAreReplaced) {
    std::string dir = testing::TempDir() + "/krt-zones";
    std::filesystem::create_directories(dir);
    {
        FILE* f = std::fopen((dir + "/zone1970.tab").c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("# test\n"
                   "CN\t+3114+12128\tAsia/Shanghai\n"
                   "KP\t+3901+12545\tAsia/Pyongyang\n"
                   "ID\t-0507+11924\tAsia/Makassar\n"
                   "ID\t-0232+14042\tAsia/Jayapura\n"
                   "TL\t-0833+12535\tAsia/Dili\n"
                   "AR\t-3436-05827\tAmerica/Argentina/Buenos_Aires\n"
                   "AR\t-5448-06818\tAmerica/Argentina/Ushuaia\n"
                   "CL\t-5309-07055\tAmerica/Punta_Arenas\n",
                   f);
        std::fclose(f);
        f = std::fopen((dir + "/tzdata.zi").c_str(), "w");
        std::fputs("L Asia/Shanghai PRC\n", f);
        std::fclose(f);
    }
    karta::ZoneTables t;
    std::string why;
    ASSERT_TRUE(t.load(dir, &why)) << why;
    struct Row {
        const char* country;
        double lat, lon;
        std::vector<std::string> candidates;
        const char* expected;
    } const rows[] = {
        {"CN", 40.13, 124.39, {"Asia/Pyongyang"}, "Asia/Shanghai"},                    // Dandong
        {"TL", -8.56, 125.56, {"Asia/Makassar", "Asia/Makassar"}, "Asia/Dili"},        // Dili
        {"ID", -2.53, 140.72, {"Pacific/Port_Moresby"}, "Asia/Jayapura"},              // the nearest of two
        {"AR", -54.80, -68.30, {"America/Punta_Arenas"}, "America/Argentina/Ushuaia"},
        {"ID", -5.1, 119.4, {"Asia/Jayapura", "Asia/Makassar"}, "Asia/Jayapura"},      // the first that fits
        {"CN", 31.0, 121.0, {"PRC"}, "PRC"},                                           // a link of its own zone
        {"XK", 42.6, 21.2, {"Europe/Belgrade"}, "Europe/Belgrade"},                    // a country the tables lack
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.country);
        EXPECT_EQ(t.choose(row.country, row.lat, row.lon, row.candidates), row.expected);
    }
    EXPECT_FALSE(t.allows("CN", "Asia/Pyongyang"));
    EXPECT_FALSE(t.load(dir + "/missing"));
    std::filesystem::remove_all(dir);
}

}  // namespace
