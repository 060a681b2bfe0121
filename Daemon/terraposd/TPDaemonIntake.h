// Paces bulk client requests on the daemon's queue. Work handed to the intake
// runs in the order it was handed over, in slices of at most kSliceItems
// items or about kSliceSeconds, each slice a block of its own at the back of
// the queue. Blocks queued meanwhile, the location fan-out above all, thus
// run between slices instead of after a whole run of requests (thousands of
// region requests from many clients at once).
//
// Thread rule: any thread; the work runs on the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "System/Base/TPThreadAnnotations.h"

class TPDispatchQueue;

class TPDaemonIntake : public std::enable_shared_from_this<TPDaemonIntake> {
public:
    static constexpr size_t kSliceItems = 64;
    static constexpr double kSliceSeconds = 0.001;

    static std::shared_ptr<TPDaemonIntake> create(std::shared_ptr<TPDispatchQueue> queue);
    TPDaemonIntake(const TPDaemonIntake&) = delete;
    TPDaemonIntake& operator=(const TPDaemonIntake&) = delete;

    // Runs `work` in a later slice, after the work handed over before it.
    void add(std::function<void()> work);
    // Work handed over and not yet run.
    size_t waiting() const;

private:
    explicit TPDaemonIntake(std::shared_ptr<TPDispatchQueue> queue) : queue_(std::move(queue)) {}
    void slice();

    const std::shared_ptr<TPDispatchQueue> queue_;
    mutable TPStdMutex mutex_;
    std::deque<std::function<void()>> waiting_ TP_GUARDED_BY(mutex_);
    bool scheduled_ TP_GUARDED_BY(mutex_) = false;  // a slice is queued or running
};
