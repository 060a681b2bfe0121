/*
 * Exercises the run loop from outside: wake-ups, stopping, modes, timers, descriptors and being
 * driven by another event loop. Test bodies work on a loop owned by a fresh thread, so no queued
 * work or stop request carries over between tests. Timer tests that need exact dates hold the
 * absolute clock still and poll with a zero timeout, since sleeping would not move that clock.
 * Tests that really sleep use the real clock, with bounds well below the timeout, so that a missed
 * wake-up shows up as a failure.
 */
#include "System/RunLoop/TPRunLoop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "System/Time/TPClock.h"

namespace {
// The absolute clock, held still and moved by the test.
class ManualClock : public TPAbsoluteTimeSource {
public:
    // Installs itself as the absolute time source and keeps the one it replaced for the destructor
    // to put back. It must outlive the loop threads that read it, so the tests declare it before
    // calling onLoopThread().
    explicit ManualClock(double start) : now_(start) { previous_ = TPClockSetAbsoluteTimeSource(this); }
    ~ManualClock() override { TPClockSetAbsoluteTimeSource(previous_); }
    TPAbsoluteTime now() override { return now_.load(); }
    void set(double t) { now_.store(t); }

private:
    // Atomic because the test may set the time on one thread while another reads it.
    std::atomic<double> now_;
    TPAbsoluteTimeSource* previous_;
};

// Runs `body` on a fresh thread with its own run loop and waits for it.
void onLoopThread(const std::function<void(const std::shared_ptr<TPRunLoop>&)>& body) {
    // current() is called on the new thread, which makes that thread the loop's owner. The join
    // below keeps locals that `body` captured by reference alive until it has finished.
    std::thread t([&] { body(TPRunLoop::current()); });
    t.join();
}

// Must be called from a thread other than the loop's, because the loop can sleep only while its
// own thread is running it. It has no time limit and spins until the loop waits.
void waitUntilSleeping(const std::shared_ptr<TPRunLoop>& loop) {
    while (!loop->isWaiting()) std::this_thread::yield();
}
}  // namespace

TEST(TPRunLoop, OneLoopPerThreadAndMainIsTheMainThreads) {
    auto mine = TPRunLoop::current();
    EXPECT_EQ(mine, TPRunLoop::current());
    EXPECT_EQ(mine, TPRunLoop::main());  // gtest runs on the main thread
    onLoopThread([&](const auto& loop) {
        EXPECT_NE(loop, mine);
        EXPECT_TRUE(loop->isCurrent());
        EXPECT_FALSE(TPRunLoop::main()->isCurrent());
    });
}

// The poster holds its block back until the loop sleeps, so the block has to end a wait already in
// progress. Returning in under 5 of the 10 seconds shows that the wake-up did it, not the timeout.
TEST(TPRunLoop, BlockFromAnotherThreadWakesASleepingLoop) {
    onLoopThread([](const auto& loop) {
        std::atomic<bool> ran{false};
        std::thread poster([&] {
            waitUntilSleeping(loop);
            loop->performBlock(kTPRunLoopDefaultMode, [&] { ran = true; });
        });
        double start = TPMonotonicNow();
        EXPECT_EQ(loop->runOnce(10.0), TPRunLoopRunResult::HandledSource);
        EXPECT_LT(TPMonotonicNow() - start, 5.0);
        EXPECT_TRUE(ran);
        poster.join();
    });
}

// Covers both times a stop can arrive: during a sleeping run and before any run.
TEST(TPRunLoop, StopFromAnotherThreadEndsRunAndIsKeptForTheNextRun) {
    onLoopThread([](const auto& loop) {
        std::thread stopper([&] {
            waitUntilSleeping(loop);
            loop->stop();
        });
        loop->run();  // returns only through stop()
        stopper.join();
        loop->stop();  // before any run: the next run returns at once
        EXPECT_EQ(loop->runInMode(kTPRunLoopDefaultMode, 10.0, false), TPRunLoopRunResult::Stopped);
        // The stopped run used up the request, so this one finds neither a stop nor any work and
        // times out.
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
    });
}

TEST(TPRunLoop, BlocksRunInOrderAndOnlyInTheirModes) {
    onLoopThread([](const auto& loop) {
        std::vector<std::string> order;
        loop->performBlock("other", [&] { order.push_back("other"); });
        loop->performBlock(kTPRunLoopDefaultMode, [&] { order.push_back("default1"); });
        loop->performBlock(kTPRunLoopCommonModes, [&] { order.push_back("common"); });
        loop->performBlock(kTPRunLoopDefaultMode, [&] { order.push_back("default2"); });
        // One pass runs all three blocks present in the default mode, in queue order. The "other"
        // block was queued first but is passed over and stays queued until its mode runs below.
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::HandledSource);
        EXPECT_EQ(order, (std::vector<std::string>{"default1", "common", "default2"}));

        loop->performBlock(kTPRunLoopCommonModes, [&] { order.push_back("common2"); });
        EXPECT_EQ(loop->runInMode("modal", 0, true), TPRunLoopRunResult::TimedOut);  // not a common mode yet
        // Membership in the common set is looked up when the loop runs, not when the block is
        // queued: "common2" is already waiting here and becomes runnable in "modal".
        loop->addCommonMode("modal");
        EXPECT_EQ(loop->runInMode("modal", 0, true), TPRunLoopRunResult::HandledSource);
        EXPECT_EQ(order.back(), "common2");
        EXPECT_EQ(loop->runInMode("other", 0, true), TPRunLoopRunResult::HandledSource);
        EXPECT_EQ(order.back(), "other");
    });
}

TEST(TPRunLoop, DueTimersFireInFireDateOrder) {
    ManualClock clock(1000);
    onLoopThread([&](const auto& loop) {
        std::vector<int> fired;
        auto make = [&](double date, int tag) {
            auto t = TPRunLoopTimer::create(date, 0, [&fired, tag](TPRunLoopTimer&) { fired.push_back(tag); });
            EXPECT_TRUE(loop->addTimer(t, kTPRunLoopDefaultMode));
            return t;
        };
        auto t3 = make(1003, 3), t1 = make(1001, 1), t2a = make(1002, 20), t2b = make(1002, 21), late = make(1010, 9);
        // The clock reads 1000 and the earliest date is 1001, so nothing is due.
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
        clock.set(1005);
        // At 1005 the dates 1001, 1002, 1002 and 1003 have passed, and a single pass fires all
        // four. The timer set for 1010 stays pending.
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::HandledSource);
        EXPECT_EQ(fired, (std::vector<int>{1, 20, 21, 3}));  // equal dates: order added
        EXPECT_FALSE(t1->isValid());                         // one-shot timers are spent
        EXPECT_FALSE(loop->containsTimer(t1, kTPRunLoopDefaultMode));
        EXPECT_TRUE(late->isValid());
        late->invalidate();
        clock.set(1100);
        // The clock is now past 1010, so the last timer would fire here had it not been
        // invalidated.
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
    });
}

TEST(TPRunLoop, RepeatingTimerSkipsMissedFiresAndCanBeMovedOrDisabled) {
    ManualClock clock(1000);
    onLoopThread([&](const auto& loop) {
        int fires = 0;
        auto timer = TPRunLoopTimer::create(1001, 10, [&](TPRunLoopTimer&) { fires++; });
        loop->addTimer(timer, kTPRunLoopCommonModes);
        clock.set(1001);
        loop->runOnce(0);
        EXPECT_EQ(fires, 1);
        // The next date counts from the scheduled one: 1001 + 10 = 1011.
        EXPECT_EQ(timer->fireDate(), 1011);
        clock.set(1035);  // three periods missed: one fire, next date after now
        loop->runOnce(0);
        EXPECT_EQ(fires, 2);
        // The dates 1011, 1021 and 1031 have passed by 1035. They collapse into one fire, and the
        // next date keeps to the same grid: 1011 + 3 * 10 = 1041.
        EXPECT_EQ(timer->fireDate(), 1041);

        timer->setFireDate(1100);  // moved later: nothing due
        clock.set(1050);
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
        timer->setFireDate(1049);  // moved earlier: due now
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::HandledSource);
        EXPECT_EQ(fires, 3);

        timer->setFireDate(kTPRunLoopTimerDisabledFireDate);
        // Even this far ahead the clock is below DBL_MAX, so the disabled timer is not due, yet it
        // stays valid and could be given a new date.
        clock.set(1e12);
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
        EXPECT_EQ(fires, 3);
        EXPECT_TRUE(timer->isValid());
        timer->invalidate();
        // Date 0 would be long overdue, but setFireDate() ignores an invalidated timer.
        timer->setFireDate(0);
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
        EXPECT_EQ(fires, 3);
    });
}

TEST(TPRunLoop, TimerWakesASleepingLoopAndFollowsAMoveFromAnotherThread) {
    onLoopThread([](const auto& loop) {
        // Real clock: a timer 20 ms ahead ends the wait.
        bool fired = false;
        auto soon = TPRunLoopTimer::create(TPAbsoluteTimeGetCurrent() + 0.02, 0, [&](TPRunLoopTimer&) { fired = true; });
        loop->addTimer(soon, kTPRunLoopDefaultMode);
        double start = TPMonotonicNow();
        EXPECT_EQ(loop->runOnce(5.0), TPRunLoopRunResult::HandledSource);
        EXPECT_TRUE(fired);
        // The lower bound leaves 5 ms of slack below the 20 ms delay; the upper one is well short
        // of the 5 second timeout.
        EXPECT_GE(TPMonotonicNow() - start, 0.015);
        EXPECT_LT(TPMonotonicNow() - start, 2.0);

        // A disabled timer armed from another thread while the loop sleeps.
        std::atomic<bool> movedFired{false};
        auto later = TPRunLoopTimer::create(kTPRunLoopTimerDisabledFireDate, 0,
                                            [&](TPRunLoopTimer&) { movedFired = true; });
        loop->addTimer(later, kTPRunLoopDefaultMode);
        // The loop goes to sleep with no deadline from this timer, so setFireDate() has to wake it
        // to make it look at the new date.
        std::thread mover([&] {
            waitUntilSleeping(loop);
            later->setFireDate(TPAbsoluteTimeGetCurrent());
        });
        EXPECT_EQ(loop->runOnce(10.0), TPRunLoopRunResult::HandledSource);
        EXPECT_TRUE(movedFired);
        mover.join();
    });
}

// The date 999 is already past at 1000, so the mode alone decides whether the timer fires.
TEST(TPRunLoop, TimerBelongsToOneLoopAndOnlyFiresInItsModes) {
    ManualClock clock(1000);
    auto timer = TPRunLoopTimer::create(999, 0, [](TPRunLoopTimer&) {});
    onLoopThread([&](const auto& loop) {
        EXPECT_TRUE(loop->addTimer(timer, "modal"));
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
        // The second loop asks while the first still holds the timer. The refusal must leave the
        // timer where it was, as the next line shows by firing it there.
        onLoopThread([&](const auto& other) { EXPECT_FALSE(other->addTimer(timer, kTPRunLoopDefaultMode)); });
        EXPECT_EQ(loop->runInMode("modal", 0, true), TPRunLoopRunResult::HandledSource);
    });
}

TEST(TPRunLoop, RunUntilReturnsAtTheDate) {
    onLoopThread([](const auto& loop) {
        double start = TPMonotonicNow();
        // True means that the date was reached; a stop would give false.
        EXPECT_TRUE(loop->runUntil(TPAbsoluteTimeGetCurrent() + 0.03));
        EXPECT_GE(TPMonotonicNow() - start, 0.025);
        EXPECT_LT(TPMonotonicNow() - start, 2.0);
    });
}

TEST(TPRunLoop, DescriptorSourceCallsWhileReadableInItsMode) {
    onLoopThread([](const auto& loop) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int calls = 0;
        // The callback takes one byte per call. Watching is level-triggered, so a byte left unread
        // would bring another call in the next pass.
        uint64_t id = loop->addFileDescriptorSource(fds[0], kTPRunLoopDefaultMode, [&] {
            char c;
            ASSERT_EQ(read(fds[0], &c, 1), 1);
            calls++;
        });
        ASSERT_NE(id, 0u);
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
        std::thread writer([&] {
            waitUntilSleeping(loop);
            ASSERT_EQ(write(fds[1], "x", 1), 1);
        });
        EXPECT_EQ(loop->runOnce(10.0), TPRunLoopRunResult::HandledSource);
        writer.join();
        EXPECT_EQ(calls, 1);

        ASSERT_EQ(write(fds[1], "y", 1), 1);
        // The byte "y" stays in the pipe while the loop runs in another mode, and the next
        // default-mode pass delivers it.
        EXPECT_EQ(loop->runInMode("modal", 0, true), TPRunLoopRunResult::TimedOut);  // not in that mode
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::HandledSource);
        EXPECT_EQ(calls, 2);

        loop->removeFileDescriptorSource(id);
        ASSERT_EQ(write(fds[1], "z", 1), 1);
        // "z" is unread and the pipe is readable, but the source is gone, so the pass finds
        // nothing to handle.
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);
        EXPECT_EQ(calls, 2);
        close(fds[0]);
        close(fds[1]);

        EXPECT_EQ(loop->addFileDescriptorSource(-1, kTPRunLoopDefaultMode, [] {}), 0u);
    });
}

// An application's own event loop polls the descriptor and dispatches.
TEST(TPRunLoop, DrivenFromAnotherEventLoopThroughItsPollDescriptor) {
    onLoopThread([](const auto& loop) {
        int fd = loop->pollDescriptor();
        ASSERT_GE(fd, 0);
        // True if the descriptor becomes readable within the given time; 0 checks without waiting.
        auto readable = [fd](int milliseconds) {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, milliseconds) == 1 && (p.revents & POLLIN);
        };
        loop->dispatchPending();
        EXPECT_FALSE(readable(0)) << "an idle loop has nothing to do";

        // A block queued from another thread.
        bool ran = false;
        // Joining at once means that the block is already queued when the descriptor is polled.
        std::thread([&] { loop->performBlock(kTPRunLoopDefaultMode, [&] { ran = true; }); }).join();
        ASSERT_TRUE(readable(5000));
        loop->dispatchPending();
        EXPECT_TRUE(ran);
        EXPECT_FALSE(readable(0));

        // A timer: the descriptor turns readable when it is due, not before.
        bool fired = false;
        auto timer =
            TPRunLoopTimer::create(TPAbsoluteTimeGetCurrent() + 0.05, 0, [&](TPRunLoopTimer&) { fired = true; });
        loop->addTimer(timer, kTPRunLoopDefaultMode);
        // Readable does not have to mean that the timer is due: adding it can wake the loop early.
        // Each pass re-arms the descriptor, and the count of 100 keeps a failure from looping for
        // ever.
        for (int i = 0; i < 100 && !fired && readable(5000); ++i) loop->dispatchPending();
        EXPECT_TRUE(fired);
        EXPECT_FALSE(readable(0));

        // A descriptor source.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int calls = 0;
        uint64_t id = loop->addFileDescriptorSource(fds[0], kTPRunLoopDefaultMode, [&] {
            char c;
            ASSERT_EQ(read(fds[0], &c, 1), 1);
            calls++;
        });
        // Runs a pass while the pipe is still empty, so the single call counted below comes from
        // the dispatch after the write.
        loop->dispatchPending();
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        ASSERT_TRUE(readable(5000));
        loop->dispatchPending();
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(readable(0));
        loop->removeFileDescriptorSource(id);
        close(fds[0]);
        close(fds[1]);
    });
}

TEST(TPRunLoopDeathTest, RunningAnotherThreadsLoopEndsTheProcess) {
    // The "threadsafe" style runs the test binary again for the child instead of continuing from a
    // plain fork, which matters in a process that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The loop passed in is ignored: the new thread tries to run the main thread's loop, and the
    // process must end with this text on standard error.
    EXPECT_DEATH(onLoopThread([](const auto&) { TPRunLoop::main()->runOnce(0); }), "off the loop's own thread");
}
