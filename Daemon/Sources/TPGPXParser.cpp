// GPX reading: the document is parsed by the safe XML reader, then walked at
// the fixed depths GPX defines (gpx/trk/trkseg/trkpt, gpx/rte/rtept, gpx/wpt),
// so the walk itself needs no recursion bound.
#include <cstring>
#include <charconv>
#include <cmath>

#include "Daemon/Sources/TPLocationSource.h"
#include "Daemon/Sources/TPTrack.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "System/XML/TPSafeXML.h"

namespace {

constexpr size_t kMaxFieldBytes = 256;

bool parseNumber(std::string_view s, double& out) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool childNumber(const xmlNode* child, double& out) {
    std::string text;
    return TPSafeXMLText(child, kMaxFieldBytes, text) && parseNumber(text, out);
}

// One point element; false when its coordinate is unusable.
bool readPoint(const xmlNode* node, TPClientLocation& r) {
    std::string latText, lonText;
    double lat, lon;
    if (!TPSafeXMLAttribute(node, "lat", latText) || !TPSafeXMLAttribute(node, "lon", lonText)) return false;
    if (latText.size() > kMaxFieldBytes || lonText.size() > kMaxFieldBytes) return false;
    if (!parseNumber(latText, lat) || !parseNumber(lonText, lon)) return false;
    if (!TPLocationCoordinate2DIsValid({lat, lon})) return false;
    r = TPLocationSourceMakeRecord(kTPLocationSourceTypeReplay);
    r.coordinate = {lat, lon};
    std::memcpy(&r.rawCoordinate, &r.coordinate, sizeof r.coordinate);  // packed: no reference
    r.horizontalAccuracy = kTPTrackDefaultHorizontalAccuracy;
    bool haveElevation = false;
    double hdop = -1.0, vdop = -1.0;
    for (const xmlNode* c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        double v;
        std::string text;
        if (TPSafeXMLIsElement(c, "ele")) {
            if (childNumber(c, v) && std::fabs(v) < 1e6) {
                r.altitude = v;
                haveElevation = true;
            }
        } else if (TPSafeXMLIsElement(c, "time")) {
            if (TPSafeXMLText(c, kMaxFieldBytes, text) && TPTrackParseISO8601(text, v)) r.timestamp = v;
        } else if (TPSafeXMLIsElement(c, "speed")) {
            if (childNumber(c, v) && v >= 0.0 && v < 1e5) r.speed = v;
        } else if (TPSafeXMLIsElement(c, "course")) {
            if (childNumber(c, v) && v >= 0.0 && v <= 360.0) r.course = v >= 360.0 ? 0.0 : v;
        } else if (TPSafeXMLIsElement(c, "hdop")) {
            if (childNumber(c, v) && v > 0.0 && v < 1000.0) hdop = v;
        } else if (TPSafeXMLIsElement(c, "vdop")) {
            if (childNumber(c, v) && v > 0.0 && v < 1000.0) vdop = v;
        }
    }
    if (hdop > 0.0) r.horizontalAccuracy = hdop * kTPTrackMetresPerDOP;
    if (haveElevation) r.verticalAccuracy = vdop > 0.0 ? vdop * kTPTrackMetresPerDOP : kTPTrackDefaultVerticalAccuracy;
    r.rawCourse = r.course;
    return true;
}

}  // namespace

bool TPGPXParse(const uint8_t* bytes, size_t length, TPTrackParseResult& out, std::string* errorOut) {
    auto fail = [&](const std::string& why) {
        if (errorOut) *errorOut = why;
        return false;
    };
    if (length > kTPTrackMaxBytes) return fail("the GPX document is larger than " + std::to_string(kTPTrackMaxBytes) + " bytes");
    std::string xmlError;
    TPXMLDocPtr doc = TPSafeXMLReadMemory(bytes, length, &xmlError);
    if (!doc) return fail(xmlError);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!TPSafeXMLIsElement(root, "gpx")) return fail("the document is not GPX (its root element is not <gpx>)");
    std::string version;
    if (TPSafeXMLAttribute(root, "version", version) && version != "1.0" && version != "1.1")
        return fail("unsupported GPX version \"" + version.substr(0, 16) + "\"");

    TPTrackParseResult result;
    bool tooMany = false;
    auto take = [&](const xmlNode* point) {
        if (result.points.size() >= kTPTrackMaxPoints) {
            tooMany = true;
            return;
        }
        TPClientLocation r;
        if (readPoint(point, r)) result.points.push_back(r);
        else ++result.skipped;
    };
    // Tracks first, then routes, then waypoints: a file with a track and a
    // few marked places replays the track.
    for (int pass = 0; pass < 3 && result.points.empty() && !tooMany; ++pass) {
        for (const xmlNode* c = root->children; c && !tooMany; c = c->next) {
            if (pass == 0 && TPSafeXMLIsElement(c, "trk")) {
                for (const xmlNode* seg = c->children; seg; seg = seg->next) {
                    if (!TPSafeXMLIsElement(seg, "trkseg")) continue;
                    for (const xmlNode* p = seg->children; p && !tooMany; p = p->next)
                        if (TPSafeXMLIsElement(p, "trkpt")) take(p);
                }
            } else if (pass == 1 && TPSafeXMLIsElement(c, "rte")) {
                for (const xmlNode* p = c->children; p && !tooMany; p = p->next)
                    if (TPSafeXMLIsElement(p, "rtept")) take(p);
            } else if (pass == 2 && TPSafeXMLIsElement(c, "wpt")) {
                take(c);
            }
        }
    }
    if (tooMany) return fail("the GPX document has more than " + std::to_string(kTPTrackMaxPoints) + " points");
    if (result.points.empty()) {
        return fail(result.skipped ? "the GPX document has no point with a valid coordinate"
                                   : "the GPX document has no track, route or waypoint");
    }
    TPTrackFillMotion(result.points);
    out = std::move(result);
    return true;
}
