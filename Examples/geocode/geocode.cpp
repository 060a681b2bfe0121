// geocode: turns an address into coordinates, or coordinates into an
// address, through the C++ interface and the offline gazetteer.
// Usage: geocode "ADDRESS"   or   geocode LAT LON
#include <cstdio>
#include <cstdlib>
#include <string>

#include <terrapos/Terrapos.h>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: geocode \"ADDRESS\" | geocode LAT LON\n");
        return 2;
    }
    bool done = false, found = false;
    // Called on the main thread's run loop once the answer is there.
    auto print = [&](const TPPlacemarks& placemarks, const TPErrorRef& error) {
        if (error) std::fprintf(stderr, "geocode: %s\n", error->description().c_str());
        for (const TPPlacemarkRef& place : placemarks) {
            TPLocationCoordinate2D at = place->location()->coordinate();
            TPStringRef name = place->name(), country = place->country();
            std::printf("%.5f %.5f %s%s%s\n", at.latitude, at.longitude, name ? name->str().c_str() : "?",
                        country ? ", " : "", country ? country->str().c_str() : "");
            found = true;
        }
        done = true;
    };

    TPGeocoderRef geocoder = TPGeocoder::init();
    if (argc == 2)
        geocoder->geocodeAddressString(argv[1], print);
    else
        geocoder->reverseGeocodeLocation(TPLocation::initWithLatitude(std::atof(argv[1]), std::atof(argv[2])), print);

    for (int i = 0; !done && i < 120; ++i) TPRunLoopRunFor(0.25);
    return found ? 0 : 1;
}
