/*
 * Runs the replay and fixed-position sources end to end: points or options go into a source, which
 * delivers through a dispatch queue into a collector that the test thread waits on. Speed factors
 * of 1000 and more shrink recorded seconds to milliseconds or less, so real timers can be used
 * without long waits. Where timestamps matter, a settable absolute clock replaces the real one,
 * while pacing still follows the monotonic clock. Refused starts are checked directly on the
 * result and error text, since loading and validation happen inside start().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Daemon/Sources/TPReplaySource.h"
#include "Testing/TPSourcesTestSupport.h"
#include "Daemon/Sources/TPTrack.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/Time/TPClock.h"

namespace {

// An absolute clock the test sets; replayed fixes must carry its time.
class FakeClock : public TPAbsoluteTimeSource {
public:
    // Installing the clock changes process-wide state, so the replaced source is kept and put back
    // on destruction. Declare the clock before the source under test: locals are destroyed in
    // reverse order, so the source has stopped before the clock it reads goes away.
    FakeClock() { previous_ = TPClockSetAbsoluteTimeSource(this); }
    ~FakeClock() override { TPClockSetAbsoluteTimeSource(previous_); }
    TPAbsoluteTime now() override { return now_.load(); }
    // Atomic because the queues read it through now() while the test thread may be changing it.
    std::atomic<double> now_{700000000.0};

private:
    TPAbsoluteTimeSource* previous_;
};

// Here `time` is the recorded time, which only paces the replay; a negative value means unknown
// and leads to the default interval.
TPClientLocation point(double lat, double lon, double time) {
    TPClientLocation r = TPLocationSourceMakeRecord(kTPLocationSourceTypeReplay);
    r.coordinate = {lat, lon};
    r.horizontalAccuracy = 5;
    r.timestamp = time;
    return r;
}

// Pure arithmetic, with no queue involved. The gap is chosen first, then capped, then divided by
// the factor: 100 to 104 at factor 10 gives 4 / 10 = 0.4, and 0 to 100000 is cut to 300 before the
// division by 1. A next time that is not later than the previous one counts as no gap at all,
// hence the default of 1.
TEST(TPReplayDelay, Table) {
    TPReplayOptions normal;
    TPReplayOptions fast;
    fast.speedFactor = 10;
    TPReplayOptions bogus;
    // NAN > 0.0 is false, so the factor falls back to 1 and the gap from 100 to 102 stays 2.
    bogus.speedFactor = NAN;
    struct Row {
        const char* name;
        double previous, next;
        TPReplayOptions options;
        double expected;
    } rows[] = {
        {"recorded gap", 100, 104, normal, 4},
        {"speed factor", 100, 104, fast, 0.4},
        {"no times: default interval", -1, -1, normal, 1},
        {"time going back: default interval", 100, 90, normal, 1},
        {"equal times: default interval", 100, 100, normal, 1},
        {"long gap shortened", 0, 100000, normal, 300},
        {"invalid factor treated as 1", 100, 102, bogus, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DOUBLE_EQ(TPReplayDelay(point(0, 0, row.previous), point(0, 0, row.next), row.options), row.expected);
    }
}

TEST(TPReplaySource, PlaysInOrderWithFreshTimestampsThenFinishes) {
    FakeClock clock;
    std::vector<TPClientLocation> points = {point(1, 1, 0), point(2, 2, 10), point(3, 3, 20)};
    TPReplayOptions options;
    options.speedFactor = 1000;  // 10 ms between points
    TPPointListReplaySource source(points, options);
    TPSourceCollector collector;
    auto queue = TPDispatchQueue::create("test.replay");
    ASSERT_TRUE(source.start(queue, collector.handlers()));
    // The refusal comes from the state kept since the first start. That state is cleared by
    // stop(), not by reaching the last point, so the result does not depend on how far the replay
    // has got.
    EXPECT_FALSE(source.start(queue, collector.handlers()));  // already running
    ASSERT_TRUE(collector.waitFor(10, [&] { return collector.finishedLocked(); }));
    auto fixes = collector.fixes();
    ASSERT_EQ(fixes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The unary plus makes a temporary copy of the field. The record is packed, and the EXPECT
        // macros take their arguments by reference, which must not bind to a packed member.
        EXPECT_EQ(+fixes[i].coordinate.latitude, +points[i].coordinate.latitude);
        EXPECT_EQ(+fixes[i].timestamp, 700000000.0);  // delivery time, not recorded time
        EXPECT_EQ(+fixes[i].type, kTPLocationSourceTypeReplay);
    }
    EXPECT_TRUE(collector.finished());
    source.stop();
}

TEST(TPReplaySource, LoopsAndStopEndsDelivery) {
    std::vector<TPClientLocation> points = {point(1, 1, 0), point(2, 2, 1)};
    TPReplayOptions options;
    options.speedFactor = 1000;
    options.loop = true;
    TPPointListReplaySource source(points, options);
    TPSourceCollector collector;
    auto queue = TPDispatchQueue::create("test.replay.loop");
    ASSERT_TRUE(source.start(queue, collector.handlers()));
    // Seven fixes from two points take three full passes and the start of a fourth, so the seam is
    // crossed three times.
    ASSERT_TRUE(collector.waitForFixes(7, 10));
    // Steps run on this same queue, so none can be half done while stop() runs here, and the count
    // read next is final.
    queue->sync([&] { source.stop(); });  // stopped on the delivery queue: nothing after
    const size_t count = collector.fixes().size();
    // Give a stray timer a chance to fire (the loop's interval is 1 ms).
    EXPECT_FALSE(collector.waitFor(0.05, [&] { return collector.fixesLocked().size() > count; }));
    auto fixes = collector.fixes();
    // Even positions hold the first point and odd ones the second, which also shows that the seam
    // neither skips nor repeats a point.
    for (size_t i = 0; i < fixes.size(); ++i) EXPECT_EQ(+fixes[i].coordinate.latitude, i % 2 == 0 ? 1.0 : 2.0);
    EXPECT_FALSE(collector.finished());
    // Restartable after stop.
    TPSourceCollector again;
    // stop() let go of the old state, so this start loads the points again and begins at index 0
    // with new handlers.
    ASSERT_TRUE(source.start(queue, again.handlers()));
    EXPECT_TRUE(again.waitForFixes(1, 10));
    source.stop();
}

// Points due sooner than a timer is worth are played in bursts, with the
// queue given back between bursts: every point once, in order, then finished;
// an owner that takes bursts gets each burst in one call.
TEST(TPReplaySource, AFastReplayPlaysEveryPointOnceInOrder) {
    std::vector<TPClientLocation> points;
    for (int i = 0; i < 1000; ++i) points.push_back(point(i * 1e-3, 0, i));
    TPReplayOptions options;
    // A recorded gap of 1 s becomes 1 ns, far below the 50 µs under which a step skips the timer
    // and keeps filling its burst.
    options.speedFactor = 1e9;
    for (bool takesBursts : {false, true}) {
        SCOPED_TRACE(takesBursts ? "bursts" : "one at a time");
        TPPointListReplaySource source(points, options);
        TPSourceCollector collector;
        TPLocationSourceHandlers handlers = collector.handlers();
        std::vector<size_t> bursts;  // on the queue until finished
        if (takesBursts) {
            // The original handler is copied into the burst handler, so the collector still sees
            // each fix and the order check below serves both modes.
            auto each = handlers.onLocation;
            handlers.onLocations = [&bursts, each](const TPClientLocation* fixes, size_t count) {
                bursts.push_back(count);
                for (size_t i = 0; i < count; ++i) each(fixes[i]);
            };
        }
        auto queue = TPDispatchQueue::create("test.replay.fast");
        ASSERT_TRUE(source.start(queue, handlers));
        ASSERT_TRUE(collector.waitFor(20, [&] { return collector.finishedLocked(); }));
        auto fixes = collector.fixes();
        ASSERT_EQ(fixes.size(), points.size());
        for (size_t i = 0; i < fixes.size(); ++i) ASSERT_EQ(+fixes[i].coordinate.latitude, i * 1e-3) << i;
        source.stop();
        if (!takesBursts) continue;
        // An empty block passed through the queue returns after the step that wrote `bursts`, so
        // the unlocked vector can be read here.
        queue->sync([] {});
        ASSERT_FALSE(bursts.empty());
        EXPECT_GT(*std::max_element(bursts.begin(), bursts.end()), 1u);  // all are due at once
        // At most a write's worth, and the queue's turn comes between.
        EXPECT_LE(*std::max_element(bursts.begin(), bursts.end()), kTPIPCFramesPerWrite);
    }
}

TEST(TPReplaySource, FileSourcesReplayTheSamples) {
    TPReplayOptions options;
    options.speedFactor = 1000;  // the 10 s spacing becomes 10 ms
    TPGPXReplaySource gpxSource(TPTestSamplePath("park-loop.gpx"), options);
    TPNMEAReplaySource nmeaSource(TPTestSamplePath("park-loop.nmea"), options);
    TPSourceCollector gpxFixes, nmeaFixes;
    auto queue = TPDispatchQueue::create("test.replay.files");
    std::string error;
    ASSERT_TRUE(gpxSource.start(queue, gpxFixes.handlers(), &error)) << error;
    ASSERT_TRUE(nmeaSource.start(queue, nmeaFixes.handlers(), &error)) << error;
    ASSERT_TRUE(gpxFixes.waitFor(20, [&] { return gpxFixes.finishedLocked(); }));
    ASSERT_TRUE(nmeaFixes.waitFor(20, [&] { return nmeaFixes.finishedLocked(); }));
    auto g = gpxFixes.fixes(), n = nmeaFixes.fixes();
    ASSERT_EQ(g.size(), 41u);
    ASSERT_EQ(n.size(), 41u);
    for (size_t i = 0; i < 41; ++i) {
        // A tolerance of 1e-5 degrees is about 1.1 m of latitude, leaving room for the two
        // formats' different rounding.
        EXPECT_NEAR(+g[i].coordinate.latitude, +n[i].coordinate.latitude, 1e-5);
        EXPECT_NEAR(+g[i].coordinate.longitude, +n[i].coordinate.longitude, 1e-5);
        EXPECT_GE(+g[i].speed, 0.0);
        EXPECT_GE(+g[i].course, 0.0);
    }
}

TEST(TPReplaySource, UnusableFilesDoNotStart) {
    struct Row {
        const char* name;
        std::string path;
        bool gpx;
    } rows[] = {
        {"missing gpx", "/nonexistent.gpx", true},
        {"nmea given as gpx", TPTestSamplePath("park-loop.nmea"), true},
        {"gpx given as nmea", TPTestSamplePath("park-loop.gpx"), false},
        {"directory", "/tmp", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<TPLocationSource> source;
        if (row.gpx) source = std::make_unique<TPGPXReplaySource>(row.path, TPReplayOptions{});
        else source = std::make_unique<TPNMEAReplaySource>(row.path, TPReplayOptions{});
        TPSourceCollector collector;
        std::string error;
        // The file is read and parsed within start(), so a failure shows at once and no step is
        // ever scheduled.
        EXPECT_FALSE(source->start(TPDispatchQueue::create("test"), collector.handlers(), &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(TPFixedLocationSource, EmitsAtStartAndEveryInterval) {
    FakeClock clock;
    TPFixedLocationOptions options;
    options.latitude = 48.2045;
    options.longitude = 16.381;
    options.horizontalAccuracy = 30;
    options.altitude = 171;
    options.verticalAccuracy = 8;
    options.interval = 0.01;
    TPFixedLocationSource source(options);
    TPSourceCollector collector;
    auto queue = TPDispatchQueue::create("test.fixed");
    ASSERT_TRUE(source.start(queue, collector.handlers()));
    ASSERT_TRUE(collector.waitForFixes(1, 10));
    // Changed only after the first fix has arrived, so the front fix must keep the old time while
    // a later tick picks up the new one.
    clock.now_ = 700000100.0;
    ASSERT_TRUE(collector.waitFor(10, [&] { return collector.fixesLocked().back().timestamp == 700000100.0; }));
    source.stop();
    auto fixes = collector.fixes();
    EXPECT_EQ(+fixes.front().timestamp, 700000000.0);
    for (const auto& f : fixes) {
        EXPECT_EQ(+f.type, kTPLocationSourceTypeFixed);
        EXPECT_EQ(+f.coordinate.latitude, 48.2045);
        EXPECT_EQ(+f.horizontalAccuracy, 30.0);
        EXPECT_EQ(+f.altitude, 171.0);
        EXPECT_EQ(+f.verticalAccuracy, 8.0);
    }
    EXPECT_NE(source.name().find("48.20450,16.38100"), std::string::npos);
}

// Each row breaks one option and leaves the others valid. Infinity passes the "greater than zero"
// test and is caught by the finiteness check. The constructor accepts the options as they are; it
// is start() that validates them.
TEST(TPFixedLocationSource, RefusesImpossibleOptions) {
    struct Row {
        const char* name;
        double lat, lon, accuracy, interval;
    } rows[] = {
        {"latitude", 90.5, 0, 10, 1},   {"longitude", 0, -181, 10, 1}, {"nan", NAN, 0, 10, 1},
        {"accuracy", 0, 0, 0, 1},       {"inf accuracy", 0, 0, INFINITY, 1},
        {"interval", 0, 0, 10, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPFixedLocationOptions o;
        o.latitude = row.lat;
        o.longitude = row.lon;
        o.horizontalAccuracy = row.accuracy;
        o.interval = row.interval;
        TPFixedLocationSource source(o);
        TPSourceCollector collector;
        std::string error;
        EXPECT_FALSE(source.start(TPDispatchQueue::create("test"), collector.handlers(), &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(TPLocationSource, ReasonsAndTypeNames) {
    EXPECT_STREQ(TPLocationSourceErrorReason(TPLocationSourceError::NoSource), "no source");
    EXPECT_STREQ(TPLocationSourceErrorReason(TPLocationSourceError::SourceLost), "source lost");
    EXPECT_STREQ(TPLocationSourceTypeName(kTPLocationSourceTypeGNSS), "gnss");
    EXPECT_STREQ(TPLocationSourceTypeName(kTPLocationSourceTypeReplay), "replay");
    EXPECT_STREQ(TPLocationSourceTypeName(0), "unknown");
    // Arguments are two latitude and longitude pairs, and the result is in degrees clockwise from
    // north: due west comes out as 270, not -90.
    EXPECT_NEAR(TPLocationSourceBearing(0, 0, 0, 1), 90.0, 1e-9);
    EXPECT_NEAR(TPLocationSourceBearing(0, 0, -1, 0), 180.0, 1e-9);
    EXPECT_NEAR(TPLocationSourceBearing(0, 0, 0, -1), 270.0, 1e-9);
}

}  // namespace
