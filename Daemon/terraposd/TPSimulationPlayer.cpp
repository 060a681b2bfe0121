/*
 * Turns a list of locations into fixes, one per call to next(), each with the delay before the
 * following call. One branch hands out the listed locations in order, the other moves a stored
 * position along the legs between them. Both share the index, the wrap at the end of the list and
 * the done flag; reset() clears that progress, while append() extends the list and lets a finished
 * pass go on.
 */
#include "Daemon/terraposd/TPSimulationPlayer.h"

#include <cstring>
#include <algorithm>
#include <cmath>

#include "Daemon/Sources/TPLocationSource.h"
#include "Daemon/Sources/TPLocationSourceTypes.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {
double distanceBetween(double lat1, double lon1, double lat2, double lon2) {
    return TPCommonGetDistance(true, lat1, lon1, lat2, lon2);
}
}  // namespace

// Playback settings survive a reset. The stored position needs no clearing, since the first travel
// step overwrites it.
void TPSimulationPlayer::reset(std::vector<TPClientLocation> locations) {
    locations_ = std::move(locations);
    index_ = 0;
    started_ = repeated_ = done_ = false;
}

void TPSimulationPlayer::append(const std::vector<TPClientLocation>& locations) {
    locations_.insert(locations_.end(), locations.begin(), locations.end());
    // After a finished pass the index equals the old size, so play resumes at the first added
    // location.
    if (!locations.empty()) done_ = false;
}

bool TPSimulationPlayer::finished() const { return done_ || locations_.empty(); }

double TPSimulationPlayer::interval() const {
    // NaN is not below zero, so the finite check is what catches it.
    if (playback_.interval < 0 || !std::isfinite(playback_.interval)) return kDefaultInterval;
    return std::max(playback_.interval, kMinimumInterval);
}

// The result is positive and finite in each case, so next() can divide by it.
double TPSimulationPlayer::speedTowards(const TPClientLocation& target) const {
    if (playback_.speed > 0 && std::isfinite(playback_.speed)) return playback_.speed;
    if (target.speed > 0 && std::isfinite(target.speed)) return target.speed;
    return kDefaultSpeed;
}

std::optional<TPSimulationPlayer::Step> TPSimulationPlayer::next(double now) {
    if (done_ || locations_.empty()) return std::nullopt;
    const bool loop = playback_.repeatBehavior == 1;
    auto wrap = [&]() {
        if (index_ < locations_.size()) return true;
        if (!loop) {
            done_ = true;
            return false;
        }
        index_ = 0;
        repeated_ = true;
        return true;
    };

    if (playback_.deliveryBehavior != 1) {
        if (!wrap()) return std::nullopt;
        TPClientLocation fix = locations_[index_++];
        if (repeated_ || !(fix.timestamp > 0)) fix.timestamp = now;
        fix.type = kTPLocationSourceTypeSimulation;
        return Step{fix, interval()};
    }

    // Travel.
    TPClientLocation fix;
    if (!started_) {
        started_ = true;
        index_ = 1;
        fix = locations_[0];
        latitude_ = fix.coordinate.latitude;
        longitude_ = fix.coordinate.longitude;
    } else {
        if (!wrap()) return std::nullopt;
        const TPClientLocation& target = locations_[index_];
        double v = speedTowards(target);
        double remaining = distanceBetween(latitude_, longitude_, target.coordinate.latitude,
                                           target.coordinate.longitude);
        // A set distance wins; otherwise 10 m/s with an interval of 2 gives hops of 20 m. Zero
        // means the whole leg in one move.
        double step = playback_.distance > 0 ? playback_.distance : (playback_.interval > 0 ? v * playback_.interval : 0);
        double course = remaining > 0 ? TPLocationSourceBearing(latitude_, longitude_, target.coordinate.latitude,
                                                                target.coordinate.longitude)
                                      : -1.0;
        fix = target;
        if (step > 0 && step < remaining) {
            double f = step / remaining;
            latitude_ += (target.coordinate.latitude - latitude_) * f;
            longitude_ += TPGeodesyLongitudeDifference(longitude_, target.coordinate.longitude) * f;
            // Crossing the antimeridian: 179.9 plus 0.2 gives 180.1, which becomes -179.9.
            if (longitude_ > 180) longitude_ -= 360;
            if (longitude_ < -180) longitude_ += 360;
            fix.coordinate = {latitude_, longitude_};
        } else {
            // The last hop may be shorter than the step. Copying the target keeps interpolation
            // rounding out of the arrival point.
            latitude_ = target.coordinate.latitude;
            longitude_ = target.coordinate.longitude;
            ++index_;
        }
        fix.speed = v;
        fix.course = course;
    }
    std::memcpy(&fix.rawCoordinate, &fix.coordinate, sizeof fix.coordinate);  // packed: no reference
    fix.rawCourse = fix.course;
    fix.timestamp = now;
    fix.type = kTPLocationSourceTypeSimulation;

    // How long the next movement takes.
    size_t nextIndex = index_;
    // Looks ahead without moving index_; the wrap itself is left to the next call.
    if (nextIndex >= locations_.size()) {
        if (!loop) return Step{fix, interval()};  // the next call ends the pass
        nextIndex = 0;
    }
    const TPClientLocation& target = locations_[nextIndex];
    double v = speedTowards(target);
    double remaining = distanceBetween(latitude_, longitude_, target.coordinate.latitude, target.coordinate.longitude);
    double step = playback_.distance > 0 ? playback_.distance : (playback_.interval > 0 ? v * playback_.interval : 0);
    double travel = step > 0 ? std::min(step, remaining) : remaining;
    // A 250 m leg in 100 m steps at 10 m/s waits 10, 10 and 5 s. The minimum covers coinciding
    // locations, where travel is 0.
    return Step{fix, std::max(travel / v, kMinimumInterval)};
}
