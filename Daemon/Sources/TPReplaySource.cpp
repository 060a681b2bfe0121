#include "Daemon/Sources/TPReplaySource.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>

#include "Daemon/Sources/TPTrack.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/Time/TPClock.h"

// ---- Pacing ---------------------------------------------------------------------

double TPReplayDelay(const TPClientLocation& previous, const TPClientLocation& next, const TPReplayOptions& options) {
    const double factor = options.speedFactor > 0.0 && std::isfinite(options.speedFactor) ? options.speedFactor : 1.0;
    double gap = options.defaultInterval;
    if (previous.timestamp >= 0.0 && next.timestamp > previous.timestamp) gap = next.timestamp - previous.timestamp;
    if (options.maxInterval > 0.0 && gap > options.maxInterval) gap = options.maxInterval;
    if (!(gap >= 0.0) || !std::isfinite(gap)) gap = 0.0;
    return gap / factor;
}

// ---- Replay ---------------------------------------------------------------------

struct TPReplaySource::State {
    std::vector<TPClientLocation> points;
    TPReplayOptions options;
    std::shared_ptr<TPDispatchQueue> workQueue;
    TPLocationSourceDelivery delivery;
    std::atomic<bool> live{true};
    std::atomic<uint64_t> delivered{0};
    size_t index = 0;  // only on the delivery queue
    std::vector<TPClientLocation> burst;  // the points of one step; only on the delivery queue
    double due = 0.0;  // when the point at `index` is due (monotonic seconds); only on the delivery queue
};

namespace {
// Points due this soon are delivered at once rather than through a timer: at
// high speed factors a timer per point costs two thread wake-ups each.
constexpr double kReplayGranularity = 0.00005;
// A replay this far behind its schedule (a busy queue) carries on from now
// instead of rushing through the points it missed.
constexpr double kReplayMaxLag = 0.25;
// Points delivered in one go before other work on the queue gets its turn:
// no more than one write to a client carries (and its reader keeps of one
// read), so that a fast replay reaches a client as a paced stream of such
// writes rather than as bursts merged on the way.
constexpr size_t kReplayMaxBurst = kTPIPCFramesPerWrite;

// Pacing follows the monotonic clock: the absolute clock stamps the fixes and
// may be set or stepped.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

TPReplaySource::TPReplaySource(TPReplayOptions options)
    : options_(options) {}

TPReplaySource::~TPReplaySource() { stop(); }

bool TPReplaySource::start(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers,
                           std::string* errorOut) {
    {
        TPLockGuard lock(mutex_);
        if (state_) {
            if (errorOut) *errorOut = name() + ": already started";
            return false;
        }
    }
    if (!queue) {
        if (errorOut) *errorOut = name() + ": no delivery queue";
        return false;
    }
    std::vector<TPClientLocation> points;
    std::string why;
    if (!load(points, &why)) {
        if (errorOut) *errorOut = why;
        return false;
    }
    if (points.empty()) {
        if (errorOut) *errorOut = name() + ": nothing to replay";
        return false;
    }
    auto state = std::make_shared<State>();
    state->points = std::move(points);
    state->options = options_;
    // Steps run on the delivery queue itself, so each point reaches the
    // handler without a further hop.
    state->workQueue = queue;
    state->due = monotonicSeconds();
    state->delivery.begin(std::move(queue), std::move(handlers));
    {
        TPLockGuard lock(mutex_);
        state_ = state;
    }
    state->workQueue->async([state] { step(state); });
    return true;
}

void TPReplaySource::step(const std::shared_ptr<State>& state) {
    const size_t count = state->points.size();
    std::vector<TPClientLocation>& burst = state->burst;
    burst.clear();
    bool finished = false;
    while (burst.size() < kReplayMaxBurst) {
        if (!state->live.load()) return;
        TPClientLocation fix = state->points[state->index];
        fix.timestamp = TPAbsoluteTimeGetCurrent();
        burst.push_back(fix);
        const TPClientLocation& previous = state->points[state->index];
        size_t next = state->index + 1;
        double delay;
        if (next < count) {
            delay = TPReplayDelay(previous, state->points[next], state->options);
        } else if (state->options.loop) {
            next = 0;
            TPClientLocation untimed = previous;
            untimed.timestamp = -1.0;  // the loop's seam is one default interval
            delay = TPReplayDelay(untimed, state->points[0], state->options);
        } else {
            finished = true;
            break;
        }
        state->index = next;
        // The schedule is kept in absolute times, so the time spent delivering
        // does not stretch the gaps.
        const double now = monotonicSeconds();
        state->due += delay;
        if (state->due < now - kReplayMaxLag) state->due = now;
        if (state->due - now > kReplayGranularity) break;
    }
    // The points due now go on together, so that their fan-out is written
    // together too.
    state->delivery.locations(burst.data(), burst.size());
    state->delivered.fetch_add(burst.size());
    if (finished) {
        state->delivery.finished();
        return;
    }
    const double wait = state->due - monotonicSeconds();
    if (wait > kReplayGranularity)
        state->workQueue->after(wait, [state] { step(state); });
    else
        state->workQueue->async([state] { step(state); });
}

void TPReplaySource::stop() {
    std::shared_ptr<State> state;
    {
        TPLockGuard lock(mutex_);
        state.swap(state_);
    }
    if (!state) return;
    state->live.store(false);
    // end() waits for a step under way on the delivery queue (its own
    // delivery is dropped); later steps see the state stopped.
    state->delivery.end();
}

uint64_t TPReplaySource::deliveredCount() const {
    TPLockGuard lock(mutex_);
    return state_ ? state_->delivered.load() : 0;
}

TPPointListReplaySource::TPPointListReplaySource(std::vector<TPClientLocation> points, TPReplayOptions options)
    : TPReplaySource(options), points_(std::move(points)) {}

std::string TPPointListReplaySource::name() const { return "replay of " + std::to_string(points_.size()) + " points"; }

bool TPPointListReplaySource::load(std::vector<TPClientLocation>& points, std::string*) {
    points = points_;
    return true;
}

TPGPXReplaySource::TPGPXReplaySource(std::string path, TPReplayOptions options)
    : TPReplaySource(options), path_(std::move(path)) {}

std::string TPGPXReplaySource::name() const { return "gpx " + path_; }

namespace {
// Reads a track file and parses it with `parse` (GPX or NMEA); the error
// names the file.
template <class Parse>
bool loadTrackFile(const std::string& path, Parse parse, std::vector<TPClientLocation>& points, std::string* errorOut) {
    std::vector<uint8_t> bytes;
    if (!TPTrackReadFile(path, bytes, errorOut)) return false;
    TPTrackParseResult result;
    std::string why;
    if (!parse(bytes.data(), bytes.size(), result, &why)) {
        if (errorOut) *errorOut = path + ": " + why;
        return false;
    }
    points = std::move(result.points);
    return true;
}
}  // namespace

bool TPGPXReplaySource::load(std::vector<TPClientLocation>& points, std::string* errorOut) {
    return loadTrackFile(path_, TPGPXParse, points, errorOut);
}

TPNMEAReplaySource::TPNMEAReplaySource(std::string path, TPReplayOptions options)
    : TPReplaySource(options), path_(std::move(path)) {}

std::string TPNMEAReplaySource::name() const { return "nmea " + path_; }

bool TPNMEAReplaySource::load(std::vector<TPClientLocation>& points, std::string* errorOut) {
    return loadTrackFile(path_, TPNMEAParse, points, errorOut);
}

// ---- Fixed position -------------------------------------------------------------

struct TPFixedLocationSource::State {
    TPClientLocation record;
    double interval = 60.0;
    std::shared_ptr<TPDispatchQueue> workQueue;
    TPLocationSourceDelivery delivery;
    std::atomic<bool> live{true};
};

TPFixedLocationSource::TPFixedLocationSource(TPFixedLocationOptions options)
    : options_(options), workQueue_(TPDispatchQueue::create("terrapos.source.fixed")) {}

TPFixedLocationSource::~TPFixedLocationSource() { stop(); }

std::string TPFixedLocationSource::name() const {
    char text[64];
    std::snprintf(text, sizeof text, "fixed %.5f,%.5f", options_.latitude, options_.longitude);
    return text;
}

bool TPFixedLocationSource::validate(const TPFixedLocationOptions& o, std::string* errorOut) {
    const char* why = nullptr;
    if (!TPLocationCoordinate2DIsValid({o.latitude, o.longitude})) why = "the coordinate is not a valid latitude and longitude";
    else if (!(o.horizontalAccuracy > 0.0) || !std::isfinite(o.horizontalAccuracy)) why = "the horizontal accuracy must be a positive number of metres";
    else if (!std::isfinite(o.altitude) || !std::isfinite(o.verticalAccuracy)) why = "the altitude and its accuracy must be finite";
    else if (!(o.interval > 0.0) || !std::isfinite(o.interval)) why = "the interval must be a positive number of seconds";
    if (why && errorOut) *errorOut = why;
    return why == nullptr;
}

bool TPFixedLocationSource::start(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers,
                                  std::string* errorOut) {
    if (!validate(options_, errorOut)) return false;
    if (!queue) {
        if (errorOut) *errorOut = name() + ": no delivery queue";
        return false;
    }
    auto state = std::make_shared<State>();
    TPClientLocation& r = state->record;
    r = TPLocationSourceMakeRecord(kTPLocationSourceTypeFixed);
    r.coordinate = {options_.latitude, options_.longitude};
    std::memcpy(&r.rawCoordinate, &r.coordinate, sizeof r.coordinate);  // packed: no reference
    r.horizontalAccuracy = options_.horizontalAccuracy;
    r.altitude = options_.altitude;
    r.verticalAccuracy = options_.verticalAccuracy < 0.0 ? -1.0 : options_.verticalAccuracy;
    r.speed = 0.0;
    state->interval = options_.interval;
    state->workQueue = workQueue_;
    {
        TPLockGuard lock(mutex_);
        if (state_) {
            if (errorOut) *errorOut = name() + ": already started";
            return false;
        }
        state->delivery.begin(std::move(queue), std::move(handlers));
        state_ = state;
    }
    workQueue_->async([state] { tick(state); });
    return true;
}

void TPFixedLocationSource::tick(const std::shared_ptr<State>& state) {
    if (!state->live.load()) return;
    TPClientLocation fix = state->record;
    fix.timestamp = TPAbsoluteTimeGetCurrent();
    state->delivery.location(fix);
    state->workQueue->after(state->interval, [state] { tick(state); });
}

void TPFixedLocationSource::stop() {
    std::shared_ptr<State> state;
    {
        TPLockGuard lock(mutex_);
        state.swap(state_);
    }
    if (!state) return;
    state->live.store(false);
    state->delivery.end();
    if (!workQueue_->isCurrent()) workQueue_->sync([] {});
}
