#include "Tools/terrapos/TPToolGPX.h"

#include <cmath>
#include <ctime>

#include "System/XML/TPSafeXML.h"
#include "Tools/terrapos/TPToolArguments.h"

namespace {

constexpr size_t kMaxFieldBytes = 256;
constexpr double kAbsoluteTimeEpoch = 978307200.0;  // 2001-01-01 in Unix time

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool digits(const std::string& s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// One point; false (with `errorOut`) when its coordinate is unusable.
bool readPoint(const xmlNode* node, TPToolTrackPoint& point, std::string* errorOut) {
    std::string latText, lonText;
    double lat, lon;
    long line = static_cast<long>(xmlGetLineNo(node));
    if (!TPSafeXMLAttribute(node, "lat", latText) || !TPSafeXMLAttribute(node, "lon", lonText) ||
        latText.size() > kMaxFieldBytes || lonText.size() > kMaxFieldBytes ||
        !TPToolParseDouble(trimmed(latText), lat) || !TPToolParseDouble(trimmed(lonText), lon) || lat < -90.0 ||
        lat > 90.0 || lon < -180.0 || lon > 180.0) {
        *errorOut = "point without a valid lat/lon at line " + std::to_string(line);
        return false;
    }
    point = TPToolTrackPoint{};
    point.latitude = lat;
    point.longitude = lon;
    for (const xmlNode* c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        std::string text;
        double v;
        if (TPSafeXMLIsElement(c, "ele")) {
            if (TPSafeXMLText(c, kMaxFieldBytes, text) && TPToolParseDouble(trimmed(text), v) && std::fabs(v) < 1e6)
                point.elevation = v;
        } else if (TPSafeXMLIsElement(c, "time")) {
            if (TPSafeXMLText(c, kMaxFieldBytes, text) && TPToolParseISO8601(trimmed(text), v)) point.time = v;
        }
    }
    return true;
}

// Appends the `pointName` children of `parent`.
bool readPoints(const xmlNode* parent, const char* pointName, std::vector<TPToolTrackPoint>& points,
                std::string* errorOut) {
    for (const xmlNode* p = parent->children; p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE || !TPSafeXMLIsElement(p, pointName)) continue;
        if (points.size() >= kTPToolMaxTrackPoints) {
            *errorOut = "more than " + std::to_string(kTPToolMaxTrackPoints) + " points";
            return false;
        }
        TPToolTrackPoint point;
        if (!readPoint(p, point, errorOut)) return false;
        points.push_back(point);
    }
    return true;
}

}  // namespace

bool TPToolParseISO8601(const std::string& s, double& out) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    size_t i = 19;
    double fraction = 0.0;
    if (i < s.size() && s[i] == '.') {
        double scale = 0.1;
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            fraction += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return false;
    }
    long offset = 0;
    if (i < s.size()) {
        if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
            ++i;
        } else if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
            int oh, om;
            if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return false;
            offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
            i += 6;
        } else {
            return false;
        }
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time_t unix = timegm(&tm);
    // timegm normalises 31 February into March: refuse dates that moved.
    std::tm check{};
    if (!gmtime_r(&unix, &check) || check.tm_mday != day || check.tm_mon != month - 1) return false;
    out = static_cast<double>(unix) - static_cast<double>(offset) + fraction - kAbsoluteTimeEpoch;
    return true;
}

TPToolFileKind TPToolDetectFileKind(const uint8_t* bytes, size_t length) {
    std::string error;
    TPXMLDocPtr doc = TPSafeXMLReadMemory(bytes, length, &error);
    if (!doc) return TPToolFileKind::Other;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    return root && TPSafeXMLIsElement(root, "gpx") ? TPToolFileKind::GPX : TPToolFileKind::Other;
}

bool TPToolReadGPX(const uint8_t* bytes, size_t length, std::vector<TPToolTrackPoint>& points, std::string* errorOut) {
    TPXMLDocPtr doc = TPSafeXMLReadMemory(bytes, length, errorOut);
    if (!doc) return false;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !TPSafeXMLIsElement(root, "gpx")) {
        *errorOut = "not a GPX document (the root element is not gpx)";
        return false;
    }
    std::vector<TPToolTrackPoint> found;
    // Fixed depths, as GPX defines them: no recursion to bound.
    for (const xmlNode* n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (TPSafeXMLIsElement(n, "trk")) {
            for (const xmlNode* seg = n->children; seg; seg = seg->next)
                if (seg->type == XML_ELEMENT_NODE && TPSafeXMLIsElement(seg, "trkseg") &&
                    !readPoints(seg, "trkpt", found, errorOut))
                    return false;
        } else if (TPSafeXMLIsElement(n, "rte")) {
            if (!readPoints(n, "rtept", found, errorOut)) return false;
        }
    }
    if (found.empty()) {
        *errorOut = "the GPX document has no track or route points";
        return false;
    }
    points = std::move(found);
    return true;
}
