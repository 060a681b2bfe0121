#include "Daemon/terraposd/TPDaemonIntake.h"

#include <gtest/gtest.h>

#include <vector>

#include "System/Dispatch/TPDispatchQueue.h"

namespace {

// A long run handed over at once keeps its order, and a block queued behind
// it runs after the first slice, not after the whole run.
TEST(TPDaemonIntakeTest, ARunKeepsItsOrderAndLetsLaterBlocksInBetweenSlices) {
    auto queue = TPDispatchQueue::create("tp.test.intake");
    auto intake = TPDaemonIntake::create(queue);
    constexpr size_t kRun = 10 * TPDaemonIntake::kSliceItems;
    std::vector<size_t> ran;
    size_t doneWhenOtherRan = 0;
    queue->sync([&] {
        for (size_t i = 0; i < kRun; ++i) intake->add([&ran, i] { ran.push_back(i); });
        queue->async([&] { doneWhenOtherRan = ran.size(); });
    });
    queue->sync([] {});
    while (true) {
        size_t waiting = 0;
        queue->sync([&] { waiting = intake->waiting(); });
        if (waiting == 0) break;
    }
    ASSERT_EQ(ran.size(), kRun);
    for (size_t i = 0; i < kRun; ++i) ASSERT_EQ(ran[i], i);
    EXPECT_GT(doneWhenOtherRan, 0u);
    EXPECT_LE(doneWhenOtherRan, TPDaemonIntake::kSliceItems);
}

}  // namespace
