// The GPX reader the daemon's replay and the tool share: the document is
// parsed by the safe XML reader (no network, no entities, no DTD), then
// walked at the fixed depths GPX defines (gpx/trk/trkseg/trkpt, gpx/rte/rtept,
// gpx/wpt), so the walk itself needs no recursion bound. Each point comes
// with what its element says, already checked; what a caller keeps, skips or
// refuses is its own policy.
//
// Thread rule: a document is read-only after construction; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "System/XML/TPSafeXML.h"

enum TPGPXPointKind : unsigned {
    kTPGPXTrackPoint = 1,     // gpx/trk/trkseg/trkpt
    kTPGPXRoutePoint = 2,     // gpx/rte/rtept
    kTPGPXWaypoint = 4,       // gpx/wpt
};

struct TPGPXPoint {
    TPGPXPointKind kind = kTPGPXTrackPoint;
    long line = 0;  // of the point's element in the document
    // lat and lon present, numbers, and a valid coordinate; else both 0.
    bool hasCoordinate = false;
    double latitude = 0.0;
    double longitude = 0.0;
    // The children that were readable and plausible (the last of each wins).
    std::optional<double> elevation;  // <ele>, metres, |v| < 1e6
    std::optional<double> time;       // <time>, absolute time
    std::optional<double> speed;      // <speed>, m/s in [0, 1e5)
    std::optional<double> course;     // <course>, degrees in [0, 360), 360 read as 0
    std::optional<double> hdop;       // <hdop> in (0, 1000)
    std::optional<double> vdop;       // <vdop> in (0, 1000)
};

class TPGPXDocument {
public:
    // Parses `length` bytes. <time> texts are read as XML Schema dateTime
    // only when `schemaTimesOnly`, else with the track reader's leniency.
    TPGPXDocument(const uint8_t* bytes, size_t length, bool schemaTimesOnly = false);

    // Well-formed XML that the safe reader accepted; else xmlError() says why.
    bool isXML() const { return doc_ != nullptr; }
    const std::string& xmlError() const { return xmlError_; }
    // XML whose root element is <gpx>.
    bool isGPX() const { return root_ != nullptr; }
    // The root's version attribute, when it has one.
    std::optional<std::string> version() const;

    // Calls `visit` for every point of the kinds in `kinds` (a mask of
    // TPGPXPointKind) in document order, until it returns false.
    void forEachPoint(unsigned kinds, const std::function<bool(const TPGPXPoint&)>& visit) const;

private:
    std::string xmlError_;  // before doc_: parsing the document writes it
    TPXMLDocPtr doc_;
    const xmlNode* root_ = nullptr;
    bool schemaTimesOnly_ = false;
};
