/*
 * Checks the recorded run loop through its log messages and reference counts, and the timer
 * helpers through a clock whose readings the test scripts. While a ScriptedClock lives it is the
 * process's absolute time source, so each fire date follows from the listed readings and not from
 * real time. The cases feed the helpers steady, jumping and backward clocks and compare fire date
 * and retry logs. The last test lets a run loop on another thread fire an interval timer once.
 */
#include "Shared/Foundation/TPCommonRunLoop.h"

#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "Testing/TPLogCapture.h"

namespace {
// An absolute clock that returns the scripted readings in turn, then keeps
// returning the last one.
class ScriptedClock : public TPAbsoluteTimeSource {
public:
    // `readings` must not be empty, because now() takes the front without a check. Clocks have to
    // be destroyed in reverse order of creation, as each puts back the source it found.
    explicit ScriptedClock(std::deque<double> readings) : readings_(std::move(readings)) {
        previous_ = TPClockSetAbsoluteTimeSource(this);
    }
    ~ScriptedClock() override { TPClockSetAbsoluteTimeSource(previous_); }
    // Locked because a run loop on another thread may read the clock while the test thread holds
    // the object.
    TPAbsoluteTime now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        double value = readings_.front();
        if (readings_.size() > 1) readings_.pop_front();
        reads_++;
        return value;
    }
    int reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    std::deque<double> readings_;
    int reads_ = 0;
    TPAbsoluteTimeSource* previous_;
};

std::string pointerText(const void* p) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "TPCommonSetRunLoop, %p", p);
    return buffer;
}

size_t retryLogs(const TPLogCapture& capture) {
    size_t n = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test; its bool adds 0
    // or 1.
    for (const auto& e : capture.entries()) n += e.message.rfind("Timer set loop:", 0) == 0;
    return n;
}
}  // namespace

TEST(TPCommonRunLoop, RecordsOneReferenceAndWarnsWhenReplaced) {
    // Clears the record before the capture opens, so nothing this call logs enters the counts
    // below.
    TPCommonSetRunLoop(nullptr);
    TPLogCapture capture;
    EXPECT_FALSE(TPCommonHasRunLoop());
    EXPECT_EQ(TPCommonGetRunLoop(), nullptr);
    EXPECT_EQ(capture.count("***no run loop available***"), 1u);
    EXPECT_EQ(TPCommonGetRunLoop(), nullptr);
    EXPECT_EQ(capture.count("***no run loop available***"), 2u);

    std::shared_ptr<TPRunLoop> first, second;
    std::thread([&] { first = TPRunLoop::current(); }).join();
    std::thread([&] { second = TPRunLoop::current(); }).join();
    // Others may hold references to the loop too, so the checks compare with this count and not
    // with a fixed number.
    long base = first.use_count();
    TPCommonSetRunLoop(first);
    EXPECT_TRUE(capture.contains(pointerText(first.get())));
    EXPECT_EQ(first.use_count(), base + 1);
    EXPECT_FALSE(capture.any(TPLogLevelWord::Warning));

    TPCommonSetRunLoop(first);
    EXPECT_EQ(capture.count("Setting TPCommon's runloop after it was already established"), 1u);
    // Keeping the old reference while taking a new one would give base + 2 here.
    EXPECT_EQ(first.use_count(), base + 1);  // still one reference

    TPCommonSetRunLoop(second);
    EXPECT_EQ(capture.count("Changing TPCommon's runloop after it was already established"), 1u);
    EXPECT_EQ(first.use_count(), base);  // the old one was released
    EXPECT_TRUE(TPCommonHasRunLoop());
    EXPECT_EQ(TPCommonGetRunLoop(), second);
    EXPECT_EQ(capture.count("***no run loop available***"), 2u);
    TPCommonSetRunLoop(nullptr);
}

TEST(TPCommonRunLoop, TimerHelpersRetryOnlyWhenTheClockJumps) {
    struct Case {
        const char* what;
        std::deque<double> readings;
        double expectedFireDate;
        size_t expectedRetries;
        const char* firstRetryLog;
    };
    // In "jump forward once" the first pair differs by 0.5, over the 0.1 limit, so the second pair
    // counts: 2000 + 5 = 2005. In "jumps every time" the fourth attempt starts at 30 and stands,
    // giving 35; the unused pair 40, 41 would turn a fourth retry into 45.
    const Case cases[] = {
        {"steady clock", {1000.0, 1000.05}, 1005.0, 0, nullptr},
        {"jump forward once", {1000.0, 1000.5, 2000.0, 2000.01}, 2005.0, 1,
         "Timer set loop: 1 0.100000 5.000000 1000.000000 1000.500000"},
        {"runs backwards once", {1000.0, 999.0, 1001.0, 1001.0}, 1006.0, 1,
         "Timer set loop: 1 0.100000 5.000000 1000.000000 999.000000"},
        {"jumps every time", {0, 1, 10, 11, 20, 21, 30, 31, 40, 41}, 35.0, 3,
         "Timer set loop: 1 0.100000 5.000000 0.000000 1.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            TPLogCapture capture;
            ScriptedClock clock(c.readings);
            auto timer = TPRunLoopTimer::create(kTPRunLoopTimerDisabledFireDate, 0, nullptr);
            TPCommonSetTimerNowPlusDelay(timer, 5.0);
            EXPECT_EQ(timer->fireDate(), c.expectedFireDate);
            EXPECT_EQ(retryLogs(capture), c.expectedRetries);
            // Each attempt reads the clock once before and once after setting the fire date, so
            // three retries make 2 * 4 = 8 reads.
            EXPECT_EQ(clock.reads(), static_cast<int>(2 * (c.expectedRetries + 1)));
            if (c.firstRetryLog) {
                EXPECT_TRUE(capture.contains(c.firstRetryLog));
            }
            TPCommonDisableTimer(timer);
            EXPECT_EQ(timer->fireDate(), kTPRunLoopTimerDisabledFireDate);
        }
        {
            TPLogCapture capture;
            ScriptedClock clock(c.readings);
            // Three arguments with a null function pointer: only the timer's settings matter here,
            // since it is never added to a loop.
            auto timer = TPCommonCreateIntervalRunLoopTimer(5.0, nullptr, nullptr);
            ASSERT_NE(timer, nullptr);
            EXPECT_TRUE(timer->isValid());
            EXPECT_TRUE(timer->isRepeating());
            EXPECT_EQ(timer->interval(), 5.0);
            EXPECT_EQ(timer->fireDate(), c.expectedFireDate);
            EXPECT_EQ(retryLogs(capture), c.expectedRetries);
            if (c.firstRetryLog) {
                EXPECT_TRUE(capture.contains(c.firstRetryLog));
            }
        }
    }
}

TEST(TPCommonRunLoop, IntervalTimerCallsBackWithItsContext) {
    struct Context {
        int fires = 0;
        TPRunLoopTimer* seen = nullptr;
    } context;
    ScriptedClock clock({100.0});
    auto timer = TPCommonCreateIntervalRunLoopTimer(2.0, &context, [](TPRunLoopTimer* t, void* info) {
        auto* c = static_cast<Context*>(info);
        c->fires++;
        c->seen = t;
    });
    EXPECT_EQ(timer->fireDate(), 102.0);
    std::thread([&] {
        auto loop = TPRunLoop::current();
        loop->addTimer(timer, kTPRunLoopCommonModes);
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::TimedOut);  // clock still at 100
        // Makes the timer due by moving its date back to the clock's 100; the clock itself stands
        // still.
        timer->setFireDate(100.0);
        EXPECT_EQ(loop->runOnce(0), TPRunLoopRunResult::HandledSource);
    }).join();
    EXPECT_EQ(context.fires, 1);
    EXPECT_EQ(context.seen, timer.get());
    EXPECT_TRUE(timer->isValid());  // repeating
    // The repeat is one interval after the firing: 100 + 2.
    EXPECT_EQ(timer->fireDate(), 102.0);
    // The timer holds a plain pointer to `context` on this stack frame, so it is ended before the
    // frame goes.
    timer->invalidate();
}
