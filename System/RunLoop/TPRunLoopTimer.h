// A run-loop timer: one-shot (interval 0) or repeating. Its fire date is an
// absolute time and may be moved at any time; a fire date equal to the largest
// finite double (kTPRunLoopTimerDisabledFireDate) disables it. A timer belongs
// to at most one run loop (in any number of its modes) and fires there, on the
// run loop's thread, while the loop runs in one of those modes.
//
// Ordering: due timers of one run loop fire in fire-date order (ties in the
// order they were added). A repeating timer that falls behind fires once and
// its next fire date moves to the first multiple of its interval after now.
// A one-shot timer is invalidated after it fired.
#pragma once

#include <cfloat>
#include <functional>
#include <memory>
#include <mutex>

#include "System/Base/TPThreadAnnotations.h"
#include "System/Time/TPClock.h"

class TPRunLoop;

inline constexpr TPAbsoluteTime kTPRunLoopTimerDisabledFireDate = DBL_MAX;

class TPRunLoopTimer : public std::enable_shared_from_this<TPRunLoopTimer> {
public:
    using Callback = std::function<void(TPRunLoopTimer& timer)>;

    // A timer first firing at `fireDate`, then every `interval` seconds when
    // interval > 0. Not yet in any run loop. Any thread.
    static std::shared_ptr<TPRunLoopTimer> create(TPAbsoluteTime fireDate, TPTimeInterval interval,
                                                  Callback callback);

    ~TPRunLoopTimer();
    TPRunLoopTimer(const TPRunLoopTimer&) = delete;
    TPRunLoopTimer& operator=(const TPRunLoopTimer&) = delete;

    // Any thread.
    TPAbsoluteTime fireDate() const;
    // Moves the next fire date; wakes the run loop holding the timer so that it
    // re-arms. Has no effect on an invalidated timer. Any thread.
    void setFireDate(TPAbsoluteTime fireDate);
    // Any thread.
    TPTimeInterval interval() const { return interval_; }
    bool isRepeating() const { return interval_ > 0; }
    bool isValid() const;
    // Stops the timer for good and removes it from its run loop. Once this
    // returns the callback is not started again; a call from another thread
    // may overlap one callback already running. Any thread.
    void invalidate();

private:
    friend class TPRunLoop;
    TPRunLoopTimer(TPAbsoluteTime fireDate, TPTimeInterval interval, Callback callback);

    const TPTimeInterval interval_;  // constant after construction
    const Callback callback_;        // constant after construction; called only on the run loop's thread

    mutable TPStdMutex mutex_;
    TPAbsoluteTime fireDate_ TP_GUARDED_BY(mutex_);
    bool valid_ TP_GUARDED_BY(mutex_) = true;
    std::weak_ptr<TPRunLoop> runLoop_ TP_GUARDED_BY(mutex_);  // the loop holding it, if any
    uint64_t order_ TP_GUARDED_BY(mutex_) = 0;                // tie-break: when it was added
};
