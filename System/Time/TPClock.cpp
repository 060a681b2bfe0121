/*
 * Reads absolute time from the installed source or, when there is none, from the realtime clock
 * shifted to the 2001 epoch; monotonic time bypasses the source.
 */
#include "System/Time/TPClock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<TPAbsoluteTimeSource*> gSource{nullptr};

double readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

TPAbsoluteTime TPAbsoluteTimeGetCurrent() {
    if (TPAbsoluteTimeSource* source = gSource.load(std::memory_order_acquire)) return source->now();
    return readClock(CLOCK_REALTIME) - kTPAbsoluteTimeIntervalSince1970;
}

double TPMonotonicNow() { return readClock(CLOCK_MONOTONIC); }

TPAbsoluteTimeSource* TPClockSetAbsoluteTimeSource(TPAbsoluteTimeSource* source) {
    // The release half publishes the new source's contents to threads that load the pointer with
    // acquire.
    return gSource.exchange(source, std::memory_order_acq_rel);
}
