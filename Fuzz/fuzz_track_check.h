// The checks shared by the track-file targets (GPX, NMEA): every refusal says
// why, and what a reader accepts is a bounded list of points with valid
// coordinates, finite accuracies and motion (a speed or vertical accuracy is
// unknown or not negative), marked as replayed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Daemon/Sources/TPLocationSourceTypes.h"
#include "Daemon/Sources/TPTrack.h"

template <class Parse>
int TPFuzzCheckTrack(Parse parse, const uint8_t* data, size_t size) {
    TPTrackParseResult result;
    std::string error;
    if (!parse(data, size, result, &error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if (result.points.empty() || result.points.size() > kTPTrackMaxPoints) __builtin_trap();
    if (result.checksumErrors > result.skipped) __builtin_trap();
    for (const TPClientLocation& r : result.points) {
        const double lat = r.coordinate.latitude, lon = r.coordinate.longitude;
        if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180)) __builtin_trap();
        if (!(r.horizontalAccuracy > 0) || !std::isfinite(r.horizontalAccuracy)) __builtin_trap();
        if (!std::isfinite(r.altitude) || !std::isfinite(r.verticalAccuracy)) __builtin_trap();
        if (!std::isfinite(r.speed) || !std::isfinite(r.timestamp)) __builtin_trap();
        if (!(r.course == -1.0 || (r.course >= 0 && r.course < 360))) __builtin_trap();
        // Speeds and vertical accuracies are unknown (-1) or real values.
        if (!(r.speed == -1.0 || r.speed >= 0)) __builtin_trap();
        if (!(r.verticalAccuracy == -1.0 || r.verticalAccuracy > 0)) __builtin_trap();
        if (r.type != kTPLocationSourceTypeReplay) __builtin_trap();
    }
    return 0;
}
