#include "Tools/terrapos/TPToolGPX.h"

#include "Daemon/Sources/TPGPXReader.h"

TPToolFileKind TPToolDetectFileKind(const uint8_t* bytes, size_t length) {
    return TPGPXDocument(bytes, length).isGPX() ? TPToolFileKind::GPX : TPToolFileKind::Other;
}

bool TPToolReadGPX(const uint8_t* bytes, size_t length, std::vector<TPToolTrackPoint>& points, std::string* errorOut) {
    // Times as XML Schema writes them: a path is played as its file states it.
    const TPGPXDocument document(bytes, length, true);
    auto fail = [&](const std::string& why) {
        if (errorOut) *errorOut = why;
        return false;
    };
    if (!document.isXML()) return fail(document.xmlError());
    if (!document.isGPX()) return fail("not a GPX document (the root element is not gpx)");
    // Track and route points in document order; waypoints are not part of a
    // path. One unusable point refuses the file.
    std::vector<TPToolTrackPoint> found;
    std::string refusal;
    document.forEachPoint(kTPGPXTrackPoint | kTPGPXRoutePoint, [&](const TPGPXPoint& p) {
        if (found.size() >= kTPToolMaxTrackPoints) {
            refusal = "more than " + std::to_string(kTPToolMaxTrackPoints) + " points";
        } else if (!p.hasCoordinate) {
            refusal = "point without a valid lat/lon at line " + std::to_string(p.line);
        } else {
            found.push_back(TPToolTrackPoint{p.latitude, p.longitude, p.elevation, p.time});
            return true;
        }
        return false;
    });
    if (!refusal.empty()) return fail(refusal);
    if (found.empty()) return fail("the GPX document has no track or route points");
    points = std::move(found);
    return true;
}
