// Internal: the worker threads that drain root serial queues. A pool keeps
// about one runnable thread per core; when a worker blocks (a sync hand-off,
// a semaphore wait) while work is waiting, the pool adds a thread, up to a
// cap, so that blocked workers cannot starve the queues they wait for. Extra
// threads end after a while without work.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "System/Base/TPThreadAnnotations.h"

class TPDispatchQueue;

class TPDispatchWorkerPool {
public:
    // The pool of ordinary queues and the low-priority pool of the background queue.
    static TPDispatchWorkerPool& standard();
    static TPDispatchWorkerPool& background();

    // Queues `queue` to have its drain() called on a worker. Any thread.
    void enqueue(std::shared_ptr<TPDispatchQueue> queue);

    // Brackets a blocking wait on the calling thread (no effect off a worker).
    class BlockingScope {
    public:
        BlockingScope();
        ~BlockingScope();
        BlockingScope(const BlockingScope&) = delete;
        BlockingScope& operator=(const BlockingScope&) = delete;

    private:
        TPDispatchWorkerPool* pool_;
    };

private:
    TPDispatchWorkerPool(const char* threadName, int runnableTarget, int maxThreads, int niceness);
    void spawnLocked() TP_REQUIRES(mutex_);
    void workerMain();

    // Constant after construction.
    const char* const threadName_;
    const int runnableTarget_;
    const int maxThreads_;
    const int niceness_;

    TPStdMutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<TPDispatchQueue>> runnable_ TP_GUARDED_BY(mutex_);
    int threads_ TP_GUARDED_BY(mutex_) = 0;
    int idle_ TP_GUARDED_BY(mutex_) = 0;          // waiting for work
    int wakesPending_ TP_GUARDED_BY(mutex_) = 0;  // notified, not yet awake
    int blocked_ TP_GUARDED_BY(mutex_) = 0;       // inside a BlockingScope
};
