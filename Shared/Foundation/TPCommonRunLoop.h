// The library's one process-wide run loop, on which its parts schedule their
// timers and sources, and two timer helpers that guard against the clock
// jumping while a timer is armed: when the two absolute-time readings around
// setting the fire date differ by more than 0.1 s or run backwards, the
// timer is armed again (at most 3 more times).
//
// Thread rule: every function here may be called from any thread; the
// recorded run loop is guarded by a lock, so a set racing a get is safe.
#pragma once

#include <memory>

#include "System/RunLoop/TPRunLoop.h"
#include "System/RunLoop/TPRunLoopTimer.h"

// Records `runLoop` (may be null), replacing any earlier one; the library keeps
// its own reference.
void TPCommonSetRunLoop(std::shared_ptr<TPRunLoop> runLoop);
// The recorded run loop, or null (logged as an error).
std::shared_ptr<TPRunLoop> TPCommonGetRunLoop();
bool TPCommonHasRunLoop();

// Arms `timer` to fire at now + `delay` seconds.
void TPCommonSetTimerNowPlusDelay(const std::shared_ptr<TPRunLoopTimer>& timer, double delay);
// Sets the timer's fire date to the largest finite double: it never fires.
void TPCommonDisableTimer(const std::shared_ptr<TPRunLoopTimer>& timer);

// A new repeating timer firing first at now + `interval` and then every
// `interval` seconds, calling `callback(timer, context)`. Not added to any
// run loop: the caller adds it. The caller owns the result.
using TPCommonTimerCallback = void (*)(TPRunLoopTimer* timer, void* context);
std::shared_ptr<TPRunLoopTimer> TPCommonCreateIntervalRunLoopTimer(double interval, void* context,
                                                                   TPCommonTimerCallback callback);
// The same with a function object.
std::shared_ptr<TPRunLoopTimer> TPCommonCreateIntervalRunLoopTimer(double interval, TPRunLoopTimer::Callback callback);
