/*
 * Runs queued work in bounded slices. add() appends under the mutex and posts slice() only if none
 * is pending; slice() posts itself again while work remains. At most one slice is thus queued or
 * running, which keeps the order.
 */
#include "Daemon/terraposd/TPDaemonIntake.h"

#include <chrono>
#include <utility>

#include "System/Dispatch/TPDispatchQueue.h"

std::shared_ptr<TPDaemonIntake> TPDaemonIntake::create(std::shared_ptr<TPDispatchQueue> queue) {
    return std::shared_ptr<TPDaemonIntake>(new TPDaemonIntake(std::move(queue)));
}

void TPDaemonIntake::add(std::function<void()> work) {
    {
        TPLockGuard lock(mutex_);
        waiting_.push_back(std::move(work));
        if (scheduled_) return;
        scheduled_ = true;
    }
    queue_->async([self = shared_from_this()] { self->slice(); });
}

size_t TPDaemonIntake::waiting() const {
    TPLockGuard lock(mutex_);
    return waiting_.size();
}

void TPDaemonIntake::slice() {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(kSliceSeconds));
    for (size_t done = 0; done < kSliceItems; ++done) {
        // The first item skips the clock, so each slice makes progress.
        if (done > 0 && Clock::now() >= end) break;
        std::function<void()> work;
        {
            TPLockGuard lock(mutex_);
            if (waiting_.empty()) break;
            work = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // The mutex is released here, so work may itself call add().
        work();
    }
    {
        TPLockGuard lock(mutex_);
        // Testing and clearing under one lock keeps a concurrent add() from leaving its item
        // without a slice.
        if (waiting_.empty()) {
            scheduled_ = false;
            return;
        }
    }
    queue_->async([self = shared_from_this()] { self->slice(); });
}
