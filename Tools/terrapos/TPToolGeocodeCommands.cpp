// geocode and reverse: one geocoder request each, answered on the main run
// loop.
#include <functional>
#include <string>
#include <vector>

#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPGeocoder.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPPlacemark.h"
#include "Tools/terrapos/TPToolCommands.h"
#include "Tools/terrapos/TPToolOutput.h"
#include "Tools/terrapos/TPToolSession.h"

namespace tp_tool {

namespace {
// How long a geocoding answer may take.
constexpr double kGeocodeTimeout = 30.0;

// A null reference becomes an empty string, so callers can build text without testing each field.
std::string str(const TPStringRef& s) { return s ? s->str() : std::string(); }

// Builds the JSON form of a place. Fields the placemark lacks are left out rather than written as
// null or empty, so a reader of the output must test for each key. Latitude and longitude come
// from one location and appear together or not at all.
TPDictionaryRef placemarkObject(const TPPlacemarkRef& p) {
    auto d = TPDictionary::create();
    auto put = [&](const char* key, const TPStringRef& value) {
        if (value) d->set(key, value);
    };
    put("name", p->name());
    put("street", p->fullThoroughfare());
    put("locality", p->locality());
    put("subLocality", p->subLocality());
    put("administrativeArea", p->administrativeArea());
    put("subAdministrativeArea", p->subAdministrativeArea());
    put("postalCode", p->postalCode());
    put("country", p->country());
    put("countryCode", p->ISOcountryCode());
    if (auto lines = p->formattedAddressLines()) d->set("formattedAddressLines", lines);
    if (auto location = p->location()) {
        TPLocationCoordinate2D c = location->coordinate();
        d->set("latitude", TPNumber::createDouble(c.latitude));
        d->set("longitude", TPNumber::createDouble(c.longitude));
    }
    if (auto zone = p->timeZone()) d->set("timeZone", TPStr(zone->name()));
    return d;
}

// Builds the plain text form. The formatted address lines are preferred; the single fields serve
// when those lines are missing or empty. Coordinates go on an indented second line, followed by
// the time zone; without a location the zone ends up on the first line.
std::string placemarkText(const TPPlacemarkRef& p) {
    std::vector<std::string> parts;
    if (auto lines = p->formattedAddressLines(); lines && !lines->empty()) {
        // Items that are not strings are skipped, as the list is untyped.
        for (const auto& item : lines->items())
            if (auto s = TPCast<TPString>(item)) parts.push_back(s->str());
    } else {
        parts = {str(p->name()), str(p->locality()), str(p->administrativeArea()), str(p->country())};
    }
    std::string line = TPToolJoinParts(parts);
    if (auto code = p->ISOcountryCode()) line += " (" + code->str() + ")";
    std::string text = line.empty() ? "(unnamed place)" : line;
    if (auto location = p->location()) {
        TPLocationCoordinate2D c = location->coordinate();
        text += "\n  " + TPToolDegrees(c.latitude) + ", " + TPToolDegrees(c.longitude);
    }
    if (auto zone = p->timeZone()) text += "  " + zone->name();
    return text + "\n";
}

// Runs one geocoder request on the main run loop and prints its places.
int runGeocoder(const std::string& step, const std::string& what, const TPToolOutput& out,
                const std::function<void(const TPGeocoderRef&, TPGeocodeCompletionHandler)>& start) {
    TPGeocoderRef geocoder = TPGeocoder::init();
    if (!geocoder) return TPToolOutput::fail(step + ": cannot create a geocoder");
    // The completion handler writes to these locals through references, so they must stay alive
    // for as long as it can be called.
    bool answered = false;
    TPPlacemarks places;
    TPErrorRef error;
    // This call only starts the request. The answer arrives through the main run loop, so it
    // cannot be waited for by blocking this thread.
    start(geocoder, [&](const TPPlacemarks& p, const TPErrorRef& e) {
        answered = true;
        places = p;
        error = e;
    });
    if (runMainUntil([&] { return answered; }, kGeocodeTimeout) != WaitEnd::Done) {
        // Reached on an interruption as well as on a time-out, so the request is cancelled before
        // the two are told apart. The time-out message spells out 30 s, which has to be kept in
        // step with kGeocodeTimeout.
        geocoder->cancelGeocode();
        if (interrupted()) return kTPToolExitInterrupted;
        return TPToolOutput::fail(step + ": the map service did not answer within 30 s");
    }
    if (error || places.empty()) {
        // An empty list without an error is treated as if the geocoder had reported no result.
        long code = error ? error->code() : kTPGeocoderErrorCodeNoResult;
        // A network error gets its own hint about the gazetteer; other codes are reported as no
        // place found.
        if (code == kTPGeocoderErrorCodeNetwork)
            return TPToolOutput::fail(step + ": the map service failed (is the gazetteer installed? "
                                             "TERRAPOS_GAZETTEER names its file)");
        return TPToolOutput::fail(step + ": no place found for " + what);
    }
    // Each place is handed over in both forms, the object and the text, and null entries are
    // passed over.
    for (const auto& place : places)
        if (place) out.result(placemarkObject(place), placemarkText(place));
    return kTPToolExitSuccess;
}

}  // namespace

int runGeocode(const TPToolInvocation& inv, const TPToolOutput& out) {
    // The quotes mark the search text in the message, so "no place found for" shows exactly which
    // words were joined.
    return runGeocoder("geocode", "\"" + inv.text + "\"", out,
                       [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) {
                           // Capturing inv by reference is enough, since runGeocoder calls this
                           // function before it returns.
                           g->geocodeAddressString(inv.text, std::move(h));
                       });
}

int runReverse(const TPToolInvocation& inv, const TPToolOutput& out) {
    // A null location means the library did not accept the numbers, although the parser had let
    // them through; the command then ends before a geocoder is created.
    TPLocationRef location = TPLocation::initWithLatitude(inv.latitude, inv.longitude);
    if (!location) return TPToolOutput::fail("reverse: the library refuses this coordinate");
    return runGeocoder("reverse", TPToolDegrees(inv.latitude) + ", " + TPToolDegrees(inv.longitude), out,
                       [&](const TPGeocoderRef& g, TPGeocodeCompletionHandler h) {
                           g->reverseGeocodeLocation(location, std::move(h));
                       });
}

}  // namespace tp_tool
