#include "Daemon/terraposd/TPDaemonIntake.h"

#include <chrono>
#include <utility>

#include "System/Dispatch/TPDispatchQueue.h"

std::shared_ptr<TPDaemonIntake> TPDaemonIntake::create(std::shared_ptr<TPDispatchQueue> queue) {
    return std::shared_ptr<TPDaemonIntake>(new TPDaemonIntake(std::move(queue)));
}

void TPDaemonIntake::add(std::function<void()> work) {
    waiting_.push_back(std::move(work));
    if (scheduled_) return;
    scheduled_ = true;
    queue_->async([self = shared_from_this()] { self->slice(); });
}

void TPDaemonIntake::slice() {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(kSliceSeconds));
    for (size_t done = 0; !waiting_.empty() && done < kSliceItems; ++done) {
        if (done > 0 && Clock::now() >= end) break;
        std::function<void()> work = std::move(waiting_.front());
        waiting_.pop_front();
        work();
    }
    if (waiting_.empty()) {
        scheduled_ = false;
        return;
    }
    queue_->async([self = shared_from_this()] { self->slice(); });
}
