// GPX replay: the shared GPX reader's points as location records, points
// with an unusable coordinate skipped and counted.
#include <cstring>

#include "Daemon/Sources/TPGPXReader.h"
#include "Daemon/Sources/TPLocationSource.h"
#include "Daemon/Sources/TPTrack.h"

namespace {

// Starts from a replay record and overwrites only what the point has, so absent fields keep the
// values TPLocationSourceMakeRecord gave them.
TPClientLocation recordOf(const TPGPXPoint& point) {
    TPClientLocation r = TPLocationSourceMakeRecord(kTPLocationSourceTypeReplay);
    r.coordinate = {point.latitude, point.longitude};
    std::memcpy(&r.rawCoordinate, &r.coordinate, sizeof r.coordinate);  // packed: no reference
    r.horizontalAccuracy = point.hdop ? *point.hdop * kTPTrackMetresPerDOP : kTPTrackDefaultHorizontalAccuracy;
    // Altitude and vertical accuracy are set as a pair; a vdop without an elevation is ignored.
    if (point.elevation) {
        r.altitude = *point.elevation;
        r.verticalAccuracy = point.vdop ? *point.vdop * kTPTrackMetresPerDOP : kTPTrackDefaultVerticalAccuracy;
    }
    if (point.time) r.timestamp = *point.time;
    if (point.speed) r.speed = *point.speed;
    if (point.course) r.course = *point.course;
    r.rawCourse = r.course;
    return r;
}

}  // namespace

// `out` is written only on success and `errorOut` only on failure, so a caller's earlier result
// survives a refused document.
bool TPGPXParse(const uint8_t* bytes, size_t length, TPTrackParseResult& out, std::string* errorOut) {
    auto fail = [&](const std::string& why) {
        if (errorOut) *errorOut = why;
        return false;
    };
    if (length > kTPTrackMaxBytes) return fail("the GPX document is larger than " + std::to_string(kTPTrackMaxBytes) + " bytes");
    const TPGPXDocument document(bytes, length);
    if (!document.isXML()) return fail(document.xmlError());
    if (!document.isGPX()) return fail("the document is not GPX (its root element is not <gpx>)");
    // A missing version is accepted. The quoted text is cut to 16 bytes to keep the message short.
    if (auto version = document.version(); version && *version != "1.0" && *version != "1.1")
        return fail("unsupported GPX version \"" + version->substr(0, 16) + "\"");

    TPTrackParseResult result;
    bool tooMany = false;
    auto take = [&](const TPGPXPoint& point) {
        // Tested before adding, so exactly kTPTrackMaxPoints points pass and the next one, even
        // without a coordinate, refuses the document. Skipped points do not use up the limit.
        if (result.points.size() >= kTPTrackMaxPoints) {
            tooMany = true;
            return false;
        }
        if (point.hasCoordinate) result.points.push_back(recordOf(point));
        else ++result.skipped;
        return true;
    };
    // Tracks first, then routes, then waypoints: a file with a track and a
    // few marked places replays the track.
    for (unsigned kind : {kTPGPXTrackPoint, kTPGPXRoutePoint, kTPGPXWaypoint}) {
        // Moves on to the next kind only while no usable point was found, and `skipped` adds up
        // across the kinds tried.
        if (!result.points.empty() || tooMany) break;
        document.forEachPoint(kind, take);
    }
    if (tooMany) return fail("the GPX document has more than " + std::to_string(kTPTrackMaxPoints) + " points");
    if (result.points.empty()) {
        // A nonzero `skipped` means that points existed but none was usable.
        return fail(result.skipped ? "the GPX document has no point with a valid coordinate"
                                   : "the GPX document has no track, route or waypoint");
    }
    TPTrackFillMotion(result.points);
    out = std::move(result);
    return true;
}
