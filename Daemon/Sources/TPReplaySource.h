// Sources that play fixes back: a configured fixed position, and recorded
// tracks (GPX, NMEA 0183) replayed at their recorded pace or faster.
//
// Timing. A replay delivers its first point at start() and each following
// point after the recorded interval divided by the speed factor; points
// without usable times are spaced by the default interval. Every delivered
// fix carries the time of its delivery (TPAbsoluteTimeGetCurrent(), which
// tests may replace), so that clients see fresh fixes; the recorded time only
// paces. Waits use the monotonic clock through TPDispatchQueue::after().
//
// Thread rule: as TPLocationSource. The pacing runs on the source's own
// serial queue; handlers run on the queue given to start().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Daemon/Sources/TPLocationSource.h"

struct TPReplayOptions {
    double speedFactor = 1.0;      // > 0; 2 plays twice as fast
    bool loop = false;             // start again after the last point
    double defaultInterval = 1.0;  // seconds between points without usable times
    double maxInterval = 300.0;    // longer recorded gaps are shortened to this (before the factor)
};

// Seconds to wait between delivering `previous` and `next` (recorded times in
// their timestamps, -1 when unknown).
double TPReplayDelay(const TPClientLocation& previous, const TPClientLocation& next, const TPReplayOptions& options);

// Plays a list of points. The list is read by load() at each start().
class TPReplaySource : public TPLocationSource {
public:
    ~TPReplaySource() override;
    bool start(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers,
               std::string* errorOut = nullptr) override;
    void stop() override;

    // Points delivered since start (loops included). Any thread.
    uint64_t deliveredCount() const;

protected:
    explicit TPReplaySource(TPReplayOptions options);
    // The points to play, as parsed records (see TPTrack.h). False with `errorOut`.
    virtual bool load(std::vector<TPClientLocation>& points, std::string* errorOut) = 0;

private:
    struct State;
    // Delivers the state's points that are due and schedules the next; on
    // the delivery queue.
    static void step(const std::shared_ptr<State>& state);

    // Constant after construction.
    const TPReplayOptions options_;

    mutable TPStdMutex mutex_;
    std::shared_ptr<State> state_ TP_GUARDED_BY(mutex_);
};

// A list of points given in memory (already parsed, or made up by a caller).
class TPPointListReplaySource : public TPReplaySource {
public:
    TPPointListReplaySource(std::vector<TPClientLocation> points, TPReplayOptions options);
    std::string name() const override;

protected:
    bool load(std::vector<TPClientLocation>& points, std::string* errorOut) override;

private:
    const std::vector<TPClientLocation> points_;
};

// A GPX file (TPGPXParse).
class TPGPXReplaySource : public TPReplaySource {
public:
    TPGPXReplaySource(std::string path, TPReplayOptions options);
    std::string name() const override;

protected:
    bool load(std::vector<TPClientLocation>& points, std::string* errorOut) override;

private:
    const std::string path_;
};

// An NMEA 0183 log (TPNMEAParse).
class TPNMEAReplaySource : public TPReplaySource {
public:
    TPNMEAReplaySource(std::string path, TPReplayOptions options);
    std::string name() const override;

protected:
    bool load(std::vector<TPClientLocation>& points, std::string* errorOut) override;

private:
    const std::string path_;
};

struct TPFixedLocationOptions {
    double latitude = 0.0;
    double longitude = 0.0;
    double horizontalAccuracy = 100.0;  // metres, > 0
    double altitude = 0.0;              // metres
    double verticalAccuracy = -1.0;     // metres; negative: no altitude
    double interval = 60.0;             // seconds between repeated fixes, > 0
};

// One fix at start() and then one every `interval` seconds, each with a fresh
// timestamp.
class TPFixedLocationSource : public TPLocationSource {
public:
    explicit TPFixedLocationSource(TPFixedLocationOptions options);
    ~TPFixedLocationSource() override;
    std::string name() const override;
    bool start(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers,
               std::string* errorOut = nullptr) override;
    void stop() override;

    // False with `errorOut` for a coordinate or accuracy that cannot be a fix.
    static bool validate(const TPFixedLocationOptions& options, std::string* errorOut);

private:
    struct State;
    // Delivers one fix and schedules the next; on the work queue.
    static void tick(const std::shared_ptr<State>& state);

    // Constant after construction.
    const TPFixedLocationOptions options_;
    const std::shared_ptr<TPDispatchQueue> workQueue_;

    TPStdMutex mutex_;
    std::shared_ptr<State> state_ TP_GUARDED_BY(mutex_);
};
