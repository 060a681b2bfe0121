/*
 * Keeps a timer's date, validity and link to its loop under the timer's own mutex, and passes
 * changes on to that loop after the mutex is released.
 */
#include "System/RunLoop/TPRunLoopTimer.h"

#include "System/RunLoop/TPRunLoop.h"

std::shared_ptr<TPRunLoopTimer> TPRunLoopTimer::create(TPAbsoluteTime fireDate, TPTimeInterval interval,
                                                       Callback callback) {
    return std::shared_ptr<TPRunLoopTimer>(new TPRunLoopTimer(fireDate, interval, std::move(callback)));
}

// A negative interval becomes 0, so -5 gives a one-shot timer. An empty callback becomes a no-op,
// which can be called without a check.
TPRunLoopTimer::TPRunLoopTimer(TPAbsoluteTime fireDate, TPTimeInterval interval, Callback callback)
    : interval_(interval > 0 ? interval : 0),
      callback_(callback ? std::move(callback) : Callback([](TPRunLoopTimer&) {})),
      fireDate_(fireDate) {}

TPRunLoopTimer::~TPRunLoopTimer() = default;

TPAbsoluteTime TPRunLoopTimer::fireDate() const {
    TPLockGuard lock(mutex_);
    return fireDate_;
}

bool TPRunLoopTimer::isValid() const {
    TPLockGuard lock(mutex_);
    return valid_;
}

void TPRunLoopTimer::setFireDate(TPAbsoluteTime fireDate) {
    std::shared_ptr<TPRunLoop> loop;
    {
        TPLockGuard lock(mutex_);
        if (!valid_) return;
        fireDate_ = fireDate;
        loop = runLoop_.lock();
    }
    if (loop) loop->wakeUp();
}

void TPRunLoopTimer::invalidate() {
    std::shared_ptr<TPRunLoop> loop;
    {
        TPLockGuard lock(mutex_);
        // A second call stops here, so the loop is asked to forget the timer at most once.
        if (!valid_) return;
        valid_ = false;
        loop = runLoop_.lock();
        runLoop_.reset();
    }
    if (loop) loop->forgetTimer(this);
}
