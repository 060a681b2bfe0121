/*
 * Worker threads take queues from one first-in, first-out list and drain them outside the pool's
 * lock. enqueue() wakes an idle thread, or adds one while fewer than the target are runnable; a
 * worker inside a BlockingScope is left out of that count and may be replaced. Surplus threads
 * leave after ten idle seconds.
 */
#include "System/Dispatch/TPDispatchWorkerPool.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"

namespace {
thread_local TPDispatchWorkerPool* tWorkerPool = nullptr;
constexpr auto kIdleExit = std::chrono::seconds(10);
}  // namespace

TPDispatchWorkerPool& TPDispatchWorkerPool::standard() {
    // Leaked on purpose: detached workers may still use it while the process exits.
    static auto* pool = new TPDispatchWorkerPool(
        "tp-worker", std::max(2, static_cast<int>(std::thread::hardware_concurrency())), 64, 0);
    return *pool;
}

TPDispatchWorkerPool& TPDispatchWorkerPool::background() {
    static auto* pool = new TPDispatchWorkerPool("tp-background", 1, 4, 10);
    return *pool;
}

TPDispatchWorkerPool::TPDispatchWorkerPool(const char* threadName, int runnableTarget, int maxThreads,
                                           int niceness)
    : threadName_(threadName), runnableTarget_(runnableTarget), maxThreads_(maxThreads), niceness_(niceness) {}

void TPDispatchWorkerPool::enqueue(std::shared_ptr<TPDispatchQueue> queue) {
    TPLockGuard lock(mutex_);
    runnable_.push_back(std::move(queue));
    // An idle thread already notified is spoken for, so only idle_ beyond wakesPending_ counts as
    // free. Without one, 4 threads of which 1 is blocked leave 3 runnable: below a target of 4, so
    // a thread is added.
    if (idle_ > wakesPending_) {
        ++wakesPending_;
        wake_.notify_one();
    } else if (threads_ - blocked_ - (idle_ - wakesPending_) < runnableTarget_ && threads_ < maxThreads_) {
        // Notified threads count as running: they are about to take work.
        spawnLocked();
    }
}

void TPDispatchWorkerPool::spawnLocked() {
    ++threads_;
    std::thread([this] { workerMain(); }).detach();
}

void TPDispatchWorkerPool::workerMain() TP_NO_THREAD_SAFETY_ANALYSIS {
    tWorkerPool = this;
    pthread_setname_np(pthread_self(), threadName_);
    if (niceness_ != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness_);
    std::unique_lock<std::mutex> lock(mutex_.native());
    for (;;) {
        while (runnable_.empty()) {
            ++idle_;
            bool woke = wake_.wait_for(lock, kIdleExit) == std::cv_status::no_timeout;
            --idle_;
            if (wakesPending_ > 0) --wakesPending_;
            // Leaves only after a timeout with nothing queued: with a target of 4, a fifth
            // unblocked thread ends and the fourth stays.
            if (!woke && runnable_.empty() && threads_ - blocked_ > runnableTarget_) {
                --threads_;
                return;
            }
        }
        auto queue = std::move(runnable_.front());
        runnable_.pop_front();
        lock.unlock();
        queue->drain();
        // Dropped before the lock is retaken, so that a last reference does not destroy the queue
        // under mutex_.
        queue.reset();
        lock.lock();
    }
}

TPDispatchWorkerPool::BlockingScope::BlockingScope() : pool_(tWorkerPool) {
    if (!pool_) return;
    TPLockGuard lock(pool_->mutex_);
    ++pool_->blocked_;
    // Work may have been queued while this thread counted as runnable, so its replacement is added
    // here instead of waiting for the next enqueue().
    if (!pool_->runnable_.empty() && pool_->idle_ <= pool_->wakesPending_ && pool_->threads_ < pool_->maxThreads_)
        pool_->spawnLocked();
}

TPDispatchWorkerPool::BlockingScope::~BlockingScope() {
    if (!pool_) return;
    TPLockGuard lock(pool_->mutex_);
    --pool_->blocked_;
}
