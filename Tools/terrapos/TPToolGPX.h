// The tool's GPX reading for `terrapos simulate`, on the GPX reader it shares
// with the daemon: track points (gpx/trk/trkseg/trkpt) and route points
// (gpx/rte/rtept) in document order. Waypoints are not part of a path and are
// skipped.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TPToolTrackPoint {
    double latitude = 0.0;
    double longitude = 0.0;
    std::optional<double> elevation;  // metres
    std::optional<double> time;       // absolute time (seconds since 2001-01-01 UTC)
};

// The most points one file may give; a larger file is refused.
inline constexpr size_t kTPToolMaxTrackPoints = 1000000;

enum class TPToolFileKind { GPX, Other };

// GPX when the bytes are a well-formed XML document whose root element is
// "gpx"; anything else (a property list, unreadable bytes) is Other.
TPToolFileKind TPToolDetectFileKind(const uint8_t* bytes, size_t length);

// The points of a GPX document. False with `errorOut` when it is not GPX, holds
// a point with a missing or invalid coordinate, has no points, or too many.
bool TPToolReadGPX(const uint8_t* bytes, size_t length, std::vector<TPToolTrackPoint>& points, std::string* errorOut);
