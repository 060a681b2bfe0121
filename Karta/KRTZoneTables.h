// The time-zone tables' view of which zones belong to which country
// (zone1970.tab and zone.tab, with the links of tzdata.zi), used by the
// gazetteer builder so that a place never gets a zone of another country.
//
// Thread rule: immutable after load(); any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace karta {

class ZoneTables {
public:
    // Reads the tables in `directory` (usually /usr/share/zoneinfo). False
    // with `errorOut` set when neither table can be read.
    bool load(const std::string& directory, std::string* errorOut = nullptr);

    bool empty() const { return zones_.empty(); }
    // True when the tables list zones for `country` (ISO alpha-2).
    bool knowsCountry(std::string_view country) const;
    // True when `zone` (or the zone it links to) is listed for `country`.
    bool allows(std::string_view country, std::string_view zone) const;

    // The zone for a place of `country` at (lat, lon): the first of
    // `candidates` the tables allow for the country; else the country's zone
    // whose principal location is nearest; a country the tables do not know
    // keeps the first candidate. Empty only when there is nothing to offer.
    std::string choose(std::string_view country, double latitude, double longitude,
                       const std::vector<std::string>& candidates) const;

private:
    std::string canonical(std::string_view zone) const;

    struct Zone {
        std::string name;
        double latitude, longitude;
    };
    std::map<std::string, std::vector<Zone>, std::less<>> zones_;  // country → its zones
    std::map<std::string, std::string, std::less<>> links_;        // alias → target
};

}  // namespace karta
