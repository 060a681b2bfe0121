/*
 * Loads the system's time-zone tables into two maps, country to zones with their coordinates and
 * alias to target, and uses them to settle which zone a place gets. load() clears and refills both
 * maps; the other methods only read them, so it has to finish first. choose() tests the caller's
 * candidates with allows(), which compares names after canonical() has followed the aliases, and
 * falls back to the country's nearest zone when no candidate fits.
 */
#include "Karta/KRTZoneTables.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace karta {
namespace {

// "+DDMM[SS]" or "+DDDMM[SS]" to degrees.
double isoDegrees(std::string_view text, size_t degreeDigits) {
    // NAN reports text that is too short; parseCoordinates turns it into false with its isfinite
    // test.
    if (text.size() < 1 + degreeDigits + 2) return NAN;
    double sign = text[0] == '-' ? -1 : 1;
    auto number = [&](size_t at, size_t n) {
        double v = 0;
        for (size_t i = at; i < at + n && i < text.size(); ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    double v = number(1, degreeDigits) + number(1 + degreeDigits, 2) / 60.0;
    // Seconds are optional: "+404251" gives 40 + 42/60 + 51/3600 = 40.714.
    if (text.size() >= 1 + degreeDigits + 4) v += number(3 + degreeDigits, 2) / 3600.0;
    return sign * v;
}

// "+4852+00220" → (48.87, 2.33).
bool parseCoordinates(std::string_view text, double& latitude, double& longitude) {
    // The search starts at 1 to pass the latitude's own sign and stop at the longitude's.
    size_t split = text.find_first_of("+-", 1);
    if (split == std::string_view::npos) return false;
    std::string_view lat = text.substr(0, split), lon = text.substr(split);
    latitude = isoDegrees(lat, 2);
    longitude = isoDegrees(lon, 3);
    return std::isfinite(latitude) && std::isfinite(longitude);
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

}  // namespace

bool ZoneTables::load(const std::string& directory, std::string* errorOut) {
    zones_.clear();
    links_.clear();
    bool any = false;
    for (const char* table : {"zone1970.tab", "zone.tab"}) {
        std::ifstream in(directory + "/" + table);
        if (!in) continue;
        any = true;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f = split(line, '\t');
            // Columns are the country codes split by commas, the coordinates and the zone name; a
            // line without all three is skipped.
            if (f.size() < 3) continue;
            double lat, lon;
            if (!parseCoordinates(f[1], lat, lon)) continue;
            for (const std::string& country : split(f[0], ',')) {
                auto& list = zones_[country];
                bool known = false;
                for (const Zone& z : list) known = known || z.name == f[2];
                // zone1970.tab is read first, so a zone that both files list for a country keeps
                // the coordinates given there.
                if (!known) list.push_back({f[2], lat, lon});
            }
        }
    }
    if (!any) {
        if (errorOut) *errorOut = "no zone1970.tab or zone.tab in " + directory;
        return false;
    }
    // Links ("L target alias") let old names such as Asia/Calcutta be checked.
    std::ifstream zi(directory + "/tzdata.zi");
    std::string line;
    // Without tzdata.zi this loop reads nothing and load() still succeeds, with no aliases to
    // follow.
    while (std::getline(zi, line)) {
        if (line.size() < 2 || line[0] != 'L' || line[1] != ' ') continue;
        std::vector<std::string> f = split(line, ' ');
        if (f.size() >= 3) links_[f[2]] = f[1];
    }
    return true;
}

std::string ZoneTables::canonical(std::string_view zone) const {
    std::string name(zone);
    // The hop limit ends the walk even if aliases form a loop.
    for (int hops = 0; hops < 4; ++hops) {
        auto it = links_.find(name);
        if (it == links_.end()) break;
        name = it->second;
    }
    return name;
}

bool ZoneTables::knowsCountry(std::string_view country) const { return zones_.find(country) != zones_.end(); }

bool ZoneTables::allows(std::string_view country, std::string_view zone) const {
    auto it = zones_.find(country);
    if (it == zones_.end() || zone.empty()) return false;
    std::string name = canonical(zone);
    for (const Zone& z : it->second)
        if (z.name == zone || z.name == name || canonical(z.name) == name) return true;
    return false;
}

std::string ZoneTables::choose(std::string_view country, double latitude, double longitude,
                               const std::vector<std::string>& candidates) const {
    auto it = zones_.find(country);
    if (it == zones_.end() || it->second.empty()) {
        for (const std::string& c : candidates)
            if (!c.empty()) return c;
        return {};
    }
    for (const std::string& c : candidates)
        if (allows(country, c)) return c;
    // None fits: the country's zone whose principal location is nearest
    // (on the sphere, by the angle between the two points).
    const double rad = 3.14159265358979323846 / 180.0;
    const Zone* best = nullptr;
    // Below any cosine, so the first zone with a finite result sets best; the list is not empty
    // here. A larger cosine means a smaller angle, hence a nearer zone.
    double bestCos = -2;
    for (const Zone& z : it->second) {
        double c = std::sin(latitude * rad) * std::sin(z.latitude * rad) +
                   std::cos(latitude * rad) * std::cos(z.latitude * rad) * std::cos((longitude - z.longitude) * rad);
        if (c > bestCos) {
            bestCos = c;
            best = &z;
        }
    }
    return best->name;
}

}  // namespace karta
