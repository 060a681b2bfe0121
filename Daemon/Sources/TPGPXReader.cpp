/*
 * Turns the bytes of a GPX document into checked points. The constructor parses the XML and keeps
 * the root only if it is <gpx>; forEachPoint then walks its children and hands each matching
 * element to readPoint, which collects the coordinate and the optional values for the visitor. A
 * bad value does not fail the point: it stays unset, and the caller decides what that means.
 */
#include "Daemon/Sources/TPGPXReader.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "Daemon/Sources/TPTrackTime.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"

namespace {

constexpr size_t kMaxFieldBytes = 256;

// A finite number, white space around it and a leading '+' allowed.
bool parseNumber(std::string_view s, double& out) {
    // from_chars skips no white space and takes no leading '+', so both are removed first.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be used up, so "12m" is refused. The isfinite test is needed because
    // from_chars also reads "inf" and "nan".
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool childNumber(const xmlNode* child, double& out) {
    std::string text;
    return TPSafeXMLText(child, kMaxFieldBytes, text) && parseNumber(text, out);
}

bool attributeNumber(const xmlNode* node, const char* name, double& out) {
    std::string text;
    // TPSafeXMLAttribute is given no limit here, unlike TPSafeXMLText, so the length is checked
    // afterwards.
    return TPSafeXMLAttribute(node, name, text) && text.size() <= kMaxFieldBytes && parseNumber(text, out);
}

TPGPXPoint readPoint(const xmlNode* node, TPGPXPointKind kind, bool schemaTimesOnly) {
    TPGPXPoint point;
    point.kind = kind;
    point.line = static_cast<long>(xmlGetLineNo(node));
    double lat, lon;
    // The && chain guarantees that lat and lon are both set before they are checked or copied; if
    // either fails, the point keeps 0, 0 and hasCoordinate false.
    if (attributeNumber(node, "lat", lat) && attributeNumber(node, "lon", lon) &&
        TPLocationCoordinate2DIsValid({lat, lon})) {
        point.hasCoordinate = true;
        point.latitude = lat;
        point.longitude = lon;
    }
    for (const xmlNode* c = node->children; c; c = c->next) {
        double v;
        std::string text;
        if (TPSafeXMLIsElement(c, "ele")) {
            // `v` is stored only when it was read and is in range, so an unreadable second <ele>
            // leaves the first one's value in place.
            if (childNumber(c, v) && std::fabs(v) < 1e6) point.elevation = v;
        } else if (TPSafeXMLIsElement(c, "time")) {
            if (TPSafeXMLText(c, kMaxFieldBytes, text) && TPTrackParseISO8601(text, v, schemaTimesOnly))
                point.time = v;
        } else if (TPSafeXMLIsElement(c, "speed")) {
            if (childNumber(c, v) && v >= 0.0 && v < 1e5) point.speed = v;
        } else if (TPSafeXMLIsElement(c, "course")) {
            // Both ends are accepted, but 360 is stored as 0 so that north has one value: 359.5
            // stays, 360 becomes 0.
            if (childNumber(c, v) && v >= 0.0 && v <= 360.0) point.course = v >= 360.0 ? 0.0 : v;
        } else if (TPSafeXMLIsElement(c, "hdop")) {
            if (childNumber(c, v) && v > 0.0 && v < 1000.0) point.hdop = v;
        } else if (TPSafeXMLIsElement(c, "vdop")) {
            if (childNumber(c, v) && v > 0.0 && v < 1000.0) point.vdop = v;
        }
    }
    return point;
}

}  // namespace

TPGPXDocument::TPGPXDocument(const uint8_t* bytes, size_t length, bool schemaTimesOnly)
    : doc_(TPSafeXMLReadMemory(bytes, length, &xmlError_)), schemaTimesOnly_(schemaTimesOnly) {
    if (!doc_) return;
    const xmlNode* root = xmlDocGetRootElement(doc_.get());
    // root_ points into the tree that doc_ owns and is valid only as long as doc_ is. For another
    // root it stays null, so isXML() is true and isGPX() false.
    if (root && TPSafeXMLIsElement(root, "gpx")) root_ = root;
}

std::optional<std::string> TPGPXDocument::version() const {
    std::string version;
    if (root_ && TPSafeXMLAttribute(root_, "version", version)) return version;
    return std::nullopt;
}

// Without a <gpx> root no point is visited. When `visit` returns false, the return leaves all
// nested loops at once, so later segments and tracks are not read either.
void TPGPXDocument::forEachPoint(unsigned kinds, const std::function<bool(const TPGPXPoint&)>& visit) const {
    if (!root_) return;
    auto take = [&](const xmlNode* node, TPGPXPointKind kind) { return visit(readPoint(node, kind, schemaTimesOnly_)); };
    for (const xmlNode* c = root_->children; c; c = c->next) {
        if ((kinds & kTPGPXTrackPoint) && TPSafeXMLIsElement(c, "trk")) {
            for (const xmlNode* seg = c->children; seg; seg = seg->next) {
                // Other children of a track, such as its name, are passed over.
                if (!TPSafeXMLIsElement(seg, "trkseg")) continue;
                for (const xmlNode* p = seg->children; p; p = p->next)
                    if (TPSafeXMLIsElement(p, "trkpt") && !take(p, kTPGPXTrackPoint)) return;
            }
        } else if ((kinds & kTPGPXRoutePoint) && TPSafeXMLIsElement(c, "rte")) {
            for (const xmlNode* p = c->children; p; p = p->next)
                if (TPSafeXMLIsElement(p, "rtept") && !take(p, kTPGPXRoutePoint)) return;
        } else if ((kinds & kTPGPXWaypoint) && TPSafeXMLIsElement(c, "wpt")) {
            if (!take(c, kTPGPXWaypoint)) return;
        }
    }
}
