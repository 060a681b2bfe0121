// The two clocks of the library.
//
// Absolute time is seconds since 2001-01-01 00:00:00 UTC as a double, read from
// the realtime clock; every timestamp and every run-loop timer fire date uses
// it. Durations, time-outs and intervals between readings use the monotonic
// clock, which never jumps.
//
// Tests replace the absolute clock process-wide with TPClockSetAbsoluteTimeSource
// so that timers and the clock-jump guards can be driven without sleeping.
//
// Thread rule: every function here may be called from any thread.
#pragma once

#include "System/Base/TPExport.h"

using TPAbsoluteTime = double;
using TPTimeInterval = double;

// Seconds between 1970-01-01 and 2001-01-01 (UTC).
inline constexpr double kTPAbsoluteTimeIntervalSince1970 = 978307200.0;

// Current absolute time: the installed source when one is set, else the realtime clock.
TP_EXPORT TPAbsoluteTime TPAbsoluteTimeGetCurrent();

// Seconds on the monotonic clock (arbitrary origin). Never overridden.
double TPMonotonicNow();

// A replacement for the absolute clock. now() may be called from any thread.
class TPAbsoluteTimeSource {
public:
    virtual ~TPAbsoluteTimeSource() = default;
    virtual TPAbsoluteTime now() = 0;
};

// Installs `source` (not owned; it must outlive its installation) or, with
// null, restores the realtime clock. Returns the previous source.
TPAbsoluteTimeSource* TPClockSetAbsoluteTimeSource(TPAbsoluteTimeSource* source);
