// The C calls that run the calling thread's run loop, on which client
// callbacks, timers and queued work of the library are delivered.
#include <terrapos/terrapos.h>

#include <cmath>

#include "System/RunLoop/TPRunLoop.h"

void TPRunLoopRunFor(double seconds) {
    if (!(seconds >= 0)) seconds = 0;  // NaN and negative: handle what is ready
    TPRunLoop::current()->runInMode(kTPRunLoopDefaultMode, seconds, false);
}

int TPRunLoopGetPollDescriptor(void) { return TPRunLoop::current()->pollDescriptor(); }

void TPRunLoopDispatchPending(void) { TPRunLoop::current()->dispatchPending(); }
