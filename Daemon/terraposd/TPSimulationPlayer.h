// Plays the simulation service's locations as the device's position: which
// fix comes next and how long to wait before it. Pure (time is passed in),
// so that the daemon's timer only drives it.
//
// Delivery behavior (locationDeliveryBehavior):
//   0  as given: each simulated location in order, `interval` seconds apart;
//      distance and speed are not used. A location keeps its timestamp on
//      the first pass when it has one (> 0); otherwise, and on every repeat,
//      it is stamped with the time of delivery.
//   1  travel: the device moves from each location to the next in a straight
//      line at `speed`, delivering intermediate fixes every `distance`
//      metres (every speed × interval metres when the distance is not set;
//      none when neither is set). Every fix is stamped when delivered and
//      carries the travelling speed and the course of its leg.
//   Any other value is played as 0 (the library never sends one).
// Interval (locationInterval): seconds; negative means not set (1 s);
//   0 delivers back to back (1 ms apart).
// Speed (locationSpeed): m/s for behavior 1; not set (<= 0): the next
//   location's own speed when it has one, else 5 m/s.
// Distance (locationDistance): metres between intermediate fixes for
//   behavior 1; not set (<= 0): see above.
// Repeat behavior (locationRepeatBehavior):
//   0  play once; after the last location nothing more is delivered and
//      the position stays there while the simulation runs.
//   1  loop: after the last location play again from the first (behavior 1
//      travels back to it).
//   Any other value is played as 0.
//
// Every fix gets `type` kTPLocationSourceTypeSimulation.
//
// Thread rule: one thread at a time (the daemon's queue).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "Protocol/TPClientTypes.h"

struct TPSimulationPlayback {
    int32_t deliveryBehavior = 0;
    double distance = -1.0;
    double interval = -1.0;
    double speed = -1.0;
    int32_t repeatBehavior = 0;
};

class TPSimulationPlayer {
public:
    static constexpr double kDefaultInterval = 1.0;
    static constexpr double kMinimumInterval = 0.001;
    static constexpr double kDefaultSpeed = 5.0;

    // Starts over with `locations` (the first fix comes at once).
    void reset(std::vector<TPClientLocation> locations);
    // Starts over with the locations it has.
    void restart() { reset(std::move(locations_)); }
    // Adds locations after the ones already there (the current pass goes on
    // into them).
    void append(const std::vector<TPClientLocation>& locations);
    void setPlayback(const TPSimulationPlayback& playback) { playback_ = playback; }
    const TPSimulationPlayback& playback() const { return playback_; }

    // The next fix, stamped with `now` where the behavior says so, and the
    // seconds to wait before asking again; nothing when the list is played
    // out (or empty).
    struct Step {
        TPClientLocation fix;
        double delay;
    };
    std::optional<Step> next(double now);

    size_t count() const { return locations_.size(); }
    bool finished() const;

private:
    double interval() const;
    double speedTowards(const TPClientLocation& target) const;

    std::vector<TPClientLocation> locations_;
    TPSimulationPlayback playback_;
    size_t index_ = 0;      // the location to deliver (behavior 0) or travel to (1)
    bool started_ = false;  // the first location has been delivered (behavior 1)
    bool repeated_ = false; // on a repeat pass
    bool done_ = false;
    // Behavior 1: where the device is now.
    double latitude_ = 0, longitude_ = 0;
};
