/*
 * Completes parsed tracks in place and loads track files whole into memory. The motion pass runs
 * forward once over the points and writes only speeds and courses that are negative, the mark for
 * unknown, so values given by the file survive. The file reader passes the path and the size limit
 * to TPReadRegularFile and turns its error code into a message that starts with the path.
 */
#include "Daemon/Sources/TPTrack.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Daemon/Sources/TPLocationSource.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "System/File/TPReadFile.h"

void TPTrackFillMotion(std::vector<TPClientLocation>& points) {
    const size_t n = points.size();
    if (n < 2) return;
    double lastCourse = -1.0;
    for (size_t i = 0; i < n; ++i) {
        TPClientLocation& p = points[i];
        // The last point has no next one and reuses the segment that leads to it: with n = 3 the
        // segments start at 0, 1, 1. The early return for n < 2 keeps i - 1 from wrapping.
        const size_t a = i + 1 < n ? i : i - 1;  // segment a -> a+1
        const TPClientLocation& from = points[a];
        const TPClientLocation& to = points[a + 1];
        const double distance = TPCommonGetDistance(true, from.coordinate.latitude, from.coordinate.longitude,
                                                    to.coordinate.latitude, to.coordinate.longitude);
        if (p.course < 0.0) {
            if (distance > 0.0) {
                lastCourse = TPLocationSourceBearing(from.coordinate.latitude, from.coordinate.longitude,
                                                     to.coordinate.latitude, to.coordinate.longitude);
            }
            p.course = lastCourse;  // a standing point keeps the course it had
        } else {
            lastCourse = p.course;
        }
        // Equal or backward times leave the speed unknown, which also rules out a division by
        // zero.
        if (p.speed < 0.0 && from.timestamp >= 0.0 && to.timestamp > from.timestamp) {
            const double speed = distance / (to.timestamp - from.timestamp);
            if (std::isfinite(speed)) p.speed = speed;
        }
    }
}

bool TPTrackReadFile(const std::string& path, std::vector<uint8_t>& out, std::string* errorOut) {
    int errnum = 0;
    switch (TPReadRegularFile(path.c_str(), kTPTrackMaxBytes, out, &errnum)) {
        case TPReadFileError::None: return true;
        case TPReadFileError::Directory:
        case TPReadFileError::NotRegular:
            if (errorOut) *errorOut = path + ": not a regular file";
            return false;
        case TPReadFileError::TooLarge:
            if (errorOut) *errorOut = path + ": larger than " + std::to_string(kTPTrackMaxBytes) + " bytes";
            return false;
        case TPReadFileError::Open:
        case TPReadFileError::Read:
            if (errorOut) *errorOut = path + ": " + std::strerror(errnum);
            return false;
    }
    // Reached only for a value outside the enumerators.
    return false;
}
