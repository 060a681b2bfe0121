// Recorded tracks as the replay sources read them: GPX documents and NMEA
// 0183 logs parsed into location records, plus the helpers both share.
//
// A parsed point is a TPClientLocation of type kTPLocationSourceTypeReplay
// whose timestamp is the recorded time (absolute time) or -1 when the file
// gives none; the replay source paces by these times and stamps each fix with
// the time it is delivered. Input is untrusted: sizes are bounded, and points
// with a missing, non-finite or out-of-range coordinate are skipped and
// counted, never delivered.
//
// Thread rule: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Daemon/Sources/TPTrackTime.h"
#include "Protocol/TPClientTypes.h"

inline constexpr size_t kTPTrackMaxBytes = 16u << 20;  // larger files are refused
inline constexpr size_t kTPTrackMaxPoints = 100000;    // more points are refused
// Accuracies given to points whose file states none.
inline constexpr double kTPTrackDefaultHorizontalAccuracy = 5.0;  // metres
inline constexpr double kTPTrackDefaultVerticalAccuracy = 10.0;   // metres
// Metres per unit of dilution of precision, for files that give only DOPs.
inline constexpr double kTPTrackMetresPerDOP = 5.0;

struct TPTrackParseResult {
    std::vector<TPClientLocation> points;
    size_t skipped = 0;         // points or sentences that were unusable
    size_t checksumErrors = 0;  // NMEA sentences whose checksum did not match (also in skipped)
};

// GPX 1.0 or 1.1: the points of every <trk>/<trkseg>/<trkpt> in document
// order; when there are none, of every <rte>/<rtept>; when there are none, the
// <wpt> points. Reads lat, lon, <ele>, <time>, <speed>, <course>, <hdop>,
// <vdop>. False with `errorOut` when the document is not GPX or holds no usable
// point; `out` is written only on success.
bool TPGPXParse(const uint8_t* bytes, size_t length, TPTrackParseResult& out, std::string* errorOut);

// NMEA 0183: RMC, GGA, GSA and GST sentences of any talker. Sentences with the
// same time of day form one fix; a fix needs a position with a valid status
// (RMC "A" or GGA quality above 0). HDOP/VDOP (GSA, GGA) or GST's error
// estimates give the accuracies; the date comes from RMC. Sentences must carry
// a matching checksum. False with `errorOut` when no usable fix remains.
bool TPNMEAParse(const uint8_t* bytes, size_t length, TPTrackParseResult& out, std::string* errorOut);

// Fills unknown speed and course from successive points: course from the
// bearing towards the next point (the last point keeps its predecessor's),
// speed from distance over recorded time where both points have a time.
void TPTrackFillMotion(std::vector<TPClientLocation>& points);

// Reads a whole file of at most kTPTrackMaxBytes. False with `errorOut`.
bool TPTrackReadFile(const std::string& path, std::vector<uint8_t>& out, std::string* errorOut);
