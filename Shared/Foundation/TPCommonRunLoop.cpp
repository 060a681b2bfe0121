/*
 * Keeps the run loop shared by the process behind a mutex, and creates and arms timers relative to
 * the current time. Fire dates are absolute, so a clock change between reading the time and
 * setting the timer would misplace it. Both timer paths therefore read the clock before and after,
 * and repeat the step if the readings do not fit together.
 */
#include "Shared/Foundation/TPCommonRunLoop.h"

#include <mutex>

#include "Shared/Logging/TPLogSite.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Time/TPClock.h"

namespace {
constexpr double kClockJumpLimit = 0.1;  // seconds between the two readings
constexpr int kMaxRetries = 3;

TPStdMutex gRunLoopMutex;
std::shared_ptr<TPRunLoop> gRunLoop TP_GUARDED_BY(gRunLoopMutex);

// With t0 = 100.0, a t1 of 100.05 is accepted, while 100.2 or 99.9 counts as a jump. A thread held
// up for over 0.1 s looks the same and merely costs a retry.
bool clockJumped(double t0, double t1) {
    double elapsed = t1 - t0;
    return elapsed > kClockJumpLimit || elapsed < 0;
}

void logRetry(int attempt, double delay, double t0, double t1) {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Timer set loop: %d %f %f %f %f", attempt, kClockJumpLimit, delay, t0, t1);
}
}  // namespace

void TPCommonSetRunLoop(std::shared_ptr<TPRunLoop> runLoop) {
    std::shared_ptr<TPRunLoop> old;  // released after the lock and the logs
    {
        TPLockGuard lock(gRunLoopMutex);
        old = gRunLoop;
        if (old) {
            if (old != runLoop)
                TP_LOG_WARNING(kTPLogCategoryGeneric, "Changing TPCommon's runloop after it was already established");
            else
                TP_LOG_WARNING(kTPLogCategoryGeneric, "Setting TPCommon's runloop after it was already established");
        }
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "TPCommonSetRunLoop, %p", static_cast<void*>(runLoop.get()));
        gRunLoop = std::move(runLoop);
    }
}

std::shared_ptr<TPRunLoop> TPCommonGetRunLoop() {
    std::shared_ptr<TPRunLoop> loop;
    {
        TPLockGuard lock(gRunLoopMutex);
        loop = gRunLoop;
    }
    if (!loop) TP_LOG_ERROR(kTPLogCategoryGeneric, "***no run loop available***");
    return loop;
}

bool TPCommonHasRunLoop() {
    TPLockGuard lock(gRunLoopMutex);
    return gRunLoop != nullptr;
}

// Sets the date at most four times, attempts 0 to 3; the last setting stands even if the clock
// jumped again.
void TPCommonSetTimerNowPlusDelay(const std::shared_ptr<TPRunLoopTimer>& timer, double delay) {
    if (!timer) return;
    double t0 = 0, t1 = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) logRetry(attempt, delay, t0, t1);
        t0 = TPAbsoluteTimeGetCurrent();
        timer->setFireDate(t0 + delay);
        t1 = TPAbsoluteTimeGetCurrent();
        if (!clockJumped(t0, t1) || attempt == kMaxRetries) return;
    }
}

void TPCommonDisableTimer(const std::shared_ptr<TPRunLoopTimer>& timer) {
    if (timer) timer->setFireDate(kTPRunLoopTimerDisabledFireDate);
}

std::shared_ptr<TPRunLoopTimer> TPCommonCreateIntervalRunLoopTimer(double interval, TPRunLoopTimer::Callback callback) {
    std::shared_ptr<TPRunLoopTimer> timer;
    double t0 = 0, t1 = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            logRetry(attempt, interval, t0, t1);
            // The timer from the failed attempt is invalidated before its replacement exists, so
            // two never run side by side.
            timer->invalidate();
            timer.reset();
        }
        t0 = TPAbsoluteTimeGetCurrent();
        // The callback is passed without std::move because a further attempt may need it again.
        timer = TPRunLoopTimer::create(t0 + interval, interval, callback);
        t1 = TPAbsoluteTimeGetCurrent();
        if (!clockJumped(t0, t1) || attempt == kMaxRetries) return timer;
    }
}

std::shared_ptr<TPRunLoopTimer> TPCommonCreateIntervalRunLoopTimer(double interval, void* context,
                                                                   TPCommonTimerCallback callback) {
    TPRunLoopTimer::Callback call;
    // Only the pointer is captured, so the context must outlive the timer's last call. A null
    // callback leaves `call` empty.
    if (callback) call = [callback, context](TPRunLoopTimer& timer) { callback(&timer, context); };
    return TPCommonCreateIntervalRunLoopTimer(interval, std::move(call));
}
