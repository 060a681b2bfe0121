/*
 * Checks the order, timestamps, delays and end of simulated playback, both for locations delivered
 * as given and for travel between them, and then the distance filter that decides whether a fix is
 * accepted. The playback tests set the playback, reset the player with a short list and drain it
 * through one helper at a fixed time, so a fix stamped on delivery can be told from one that kept
 * its own time.
 */
#include "Daemon/terraposd/TPSimulationPlayer.h"

#include <gtest/gtest.h>

#include "Client/TPClientRecords.h"
#include "Daemon/Sources/TPLocationSourceTypes.h"
#include "Daemon/terraposd/TPLocationEngine.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {
// Starts from the invalid record and fills in only what the tests rely on. The default time of 100
// differs from the delivery times used below, which shows which of the two a fix carries.
TPClientLocation at(double latitude, double longitude, double timestamp = 100.0) {
    TPClientLocation r = kTPClientLocationInvalid;
    r.coordinate = {latitude, longitude};
    r.horizontalAccuracy = 5.0;
    r.timestamp = timestamp;
    r.type = 1;
    return r;
}

// The limit ends the run for a looping player, which never returns an empty step while it has
// locations.
std::vector<TPSimulationPlayer::Step> playAll(TPSimulationPlayer& player, double now, size_t limit = 100) {
    std::vector<TPSimulationPlayer::Step> steps;
    while (steps.size() < limit) {
        auto step = player.next(now);
        if (!step) break;
        steps.push_back(*step);
    }
    return steps;
}

TEST(TPSimulationPlayerTest, AsGivenPlaysEachLocationOnceKeepingItsTimeOnTheFirstPass) {
    TPSimulationPlayer player;
    TPSimulationPlayback playback;
    playback.interval = 0.25;
    player.setPlayback(playback);
    // The middle location has no time of its own, so it alone is expected to carry the delivery
    // time of 500.
    player.reset({at(1, 1), at(2, 2, 0.0), at(3, 3)});
    auto steps = playAll(player, 500.0);
    ASSERT_EQ(steps.size(), 3u);
    // True only because the helper made a fourth call: delivering the last location does not
    // finish the pass, the empty step after it does.
    EXPECT_TRUE(player.finished());
    const double latitudes[] = {1, 2, 3}, times[] = {100.0, 500.0, 100.0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The unary plus makes a temporary copy, because the macro binds its arguments by
        // reference and the record is packed.
        EXPECT_EQ(+steps[i].fix.coordinate.latitude, latitudes[i]);
        EXPECT_EQ(+steps[i].fix.timestamp, times[i]);
        EXPECT_EQ(steps[i].fix.type, kTPLocationSourceTypeSimulation);
        EXPECT_EQ(steps[i].delay, 0.25);
    }
    // Appending after the end goes on with the new locations.
    player.append({at(4, 4)});
    auto more = playAll(player, 600.0);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(+more[0].fix.coordinate.latitude, 4);
}

TEST(TPSimulationPlayerTest, IntervalAndRepeatValues) {
    struct Row {
        double interval;
        int32_t repeat;
        double delay;
        size_t steps;  // within a limit of 7
    } rows[] = {
        {-1.0, 0, TPSimulationPlayer::kDefaultInterval, 2},
        {0.0, 0, TPSimulationPlayer::kMinimumInterval, 2},
        {2.0, 1, 2.0, 7},  // loops
        {2.0, 5, 2.0, 2},  // unknown repeat: once
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.repeat);
        TPSimulationPlayer player;
        TPSimulationPlayback playback;
        playback.interval = row.interval;
        playback.repeatBehavior = row.repeat;
        player.setPlayback(playback);
        player.reset({at(1, 1), at(2, 2)});
        auto steps = playAll(player, 900.0, 7);
        ASSERT_EQ(steps.size(), row.steps);
        EXPECT_EQ(steps[0].delay, row.delay);
        // A repeat pass is stamped with the time of delivery.
        if (row.steps > 2) {
            // The third step is the first location again, whose own time of 100 is now replaced.
            EXPECT_EQ(+steps[2].fix.timestamp, 900.0);
        }
    }
}

TEST(TPSimulationPlayerTest, TravelDeliversIntermediateFixesAtTheSpeed) {
    TPSimulationPlayer player;
    TPSimulationPlayback playback;
    playback.deliveryBehavior = 1;
    playback.speed = 10.0;
    playback.distance = 100.0;
    player.setPlayback(playback);
    // About 1113 m due north.
    TPClientLocation a = at(0, 0), b = at(0.01, 0);
    double legLength = TPCommonGetDistance(true, 0, 0, 0.01, 0);
    player.reset({a, b});
    auto steps = playAll(player, 50.0);
    // One fix at the start, eleven full hops of 100 m and a shorter one onto the target: 1 + 12 =
    // 13.
    ASSERT_EQ(steps.size(), 1u + static_cast<size_t>(std::ceil(legLength / 100.0)));
    EXPECT_EQ(+steps.front().fix.coordinate.latitude, 0.0);
    // Exact equality holds because arrival copies the target's coordinates instead of
    // interpolating to them.
    EXPECT_EQ(+steps.back().fix.coordinate.latitude, 0.01);
    EXPECT_NEAR(steps[0].delay, 10.0, 1e-9);  // 100 m at 10 m/s
    // Starts at 1 because the first fix keeps the speed and course of its location; the travelling
    // values come with the first move.
    for (size_t i = 1; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(+steps[i].fix.coordinate.latitude, +steps[i - 1].fix.coordinate.latitude);
        EXPECT_EQ(+steps[i].fix.speed, 10.0);
        EXPECT_NEAR(+steps[i].fix.course, 0.0, 1e-6);
        EXPECT_EQ(+steps[i].fix.timestamp, 50.0);
        EXPECT_EQ(steps[i].fix.type, kTPLocationSourceTypeSimulation);
    }
    // Without a distance or an interval only the given locations come, spaced
    // by the travel time.
    TPSimulationPlayer direct;
    // The interval is still at its unset default of -1, so the step works out as 0 and the leg is
    // covered in one move.
    playback.distance = -1.0;
    direct.setPlayback(playback);
    direct.reset({a, b});
    auto two = playAll(direct, 50.0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NEAR(two[0].delay, legLength / 10.0, 1e-6);
}

TEST(TPLocationEngineAcceptsTest, DistanceFilter) {
    TPClientLocation last = at(40.0, -74.0);
    struct Row {
        bool hasLast;
        double latitude, accuracy, filter;
        bool accepted;
    } rows[] = {
        {false, 40.0, 5, 1000, true},       // the first fix always
        {true, 40.0001, 5, -1, true},       // no filter
        {true, 40.0001, 5, 0, true},
        {true, 40.001, 5, 200, false},      // ~111 m
        {true, 40.002, 5, 200, true},       // ~222 m
        {false, 40.0, -1, -1, false},       // invalid fix
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.latitude);
        // Longitude stays the same, so the distance comes from latitude alone, about 111 m for
        // each 0.001 degrees.
        TPClientLocation fix = at(row.latitude, -74.0);
        fix.horizontalAccuracy = row.accuracy;
        EXPECT_EQ(TPLocationEngineAccepts(row.hasLast ? &last : nullptr, fix, row.filter), row.accepted);
    }
}
}  // namespace
