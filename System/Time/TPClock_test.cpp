/*
 * Checks that absolute time follows the system clock less the 2001 offset, that an installed
 * source replaces it until the previous one is put back, and that monotonic time keeps running
 * meanwhile.
 */
#include "System/Time/TPClock.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {
class FixedClock : public TPAbsoluteTimeSource {
public:
    TPAbsoluteTime now() override { return 42.5; }
};
}  // namespace

TEST(TPClock, AbsoluteTimeCountsFrom2001AndCanBeReplaced) {
    double unixNow = static_cast<double>(time(nullptr));
    EXPECT_NEAR(TPAbsoluteTimeGetCurrent(), unixNow - 978307200.0, 2.0);

    FixedClock fixed;
    TPAbsoluteTimeSource* previous = TPClockSetAbsoluteTimeSource(&fixed);
    EXPECT_EQ(TPAbsoluteTimeGetCurrent(), 42.5);
    double mono = TPMonotonicNow();
    EXPECT_GT(mono, 0);  // the monotonic clock is never replaced
    // `fixed` lives on this stack frame, so it has to be uninstalled before the test returns.
    EXPECT_EQ(TPClockSetAbsoluteTimeSource(previous), &fixed);
    EXPECT_NEAR(TPAbsoluteTimeGetCurrent(), unixNow - 978307200.0, 2.0);
    EXPECT_GE(TPMonotonicNow(), mono);
}
