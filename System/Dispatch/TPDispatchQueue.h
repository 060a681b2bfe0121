// Serial queues. A queue runs its blocks one at a time, in the order they were
// submitted (async, sync and due after() blocks alike), on pooled worker
// threads; it never owns a thread.
//
// Targets. A queue created with a target runs its blocks as work of the target:
// a block of Q (targeting T) never runs concurrently with a block of T or of any
// other queue targeting T, and the chain continues through T's own target.
// The main queue is drained by the main thread's run loop in the common modes;
// the background queue runs at low priority on its own pool.
//
// Inline runs. A thread that is not a worker (an I/O thread, say) may take
// an idle queue for a moment with tryClaimInline() and run work of it itself:
// no hand-off to a worker. The queue and each queue on its target chain must
// be idle (nothing queued, no drain under way); while the claim is held,
// blocks submitted to them wait and run, in order, on a worker once the claim
// ends. Code run through a claim runs on a borrowed thread and must not wait
// for long: isRunningInline() tells, and work that may wait goes to
// inlineQueue() with async(), where it runs next, before anything submitted
// later.
//
// isCurrent() answers "is the calling code serialised with this queue": true in
// a block of the queue, of a queue targeting it, in a block run through sync()
// from such a block, and for the main queue anywhere on the main thread.
#pragma once

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "System/Base/TPFatal.h"
#include "System/Base/TPThreadAnnotations.h"

class TPDispatchWorkerPool;

class TPDispatchQueue : public std::enable_shared_from_this<TPDispatchQueue> {
public:
    // A new serial queue. With `target`, its blocks run as work of the target.
    // Any thread.
    static std::shared_ptr<TPDispatchQueue> create(std::string label,
                                                   std::shared_ptr<TPDispatchQueue> target = nullptr);
    // The queue drained by TPRunLoop::main() in the common modes. Any thread.
    static std::shared_ptr<TPDispatchQueue> main();
    // A process-wide serial queue of background priority. Any thread.
    static std::shared_ptr<TPDispatchQueue> background();

    ~TPDispatchQueue();
    TPDispatchQueue(const TPDispatchQueue&) = delete;
    TPDispatchQueue& operator=(const TPDispatchQueue&) = delete;

    // Constant after construction; any thread.
    const std::string& label() const { return label_; }
    const std::shared_ptr<TPDispatchQueue>& target() const { return target_; }

    // Submits `block` and returns at once. Any thread.
    void async(std::function<void()> block);
    // Submits `block` and blocks until it has run. Any thread except code
    // serialised with this queue (isCurrent()): that would deadlock, and the
    // process ends with a fatal error instead.
    void sync(const std::function<void()>& block);
    // Submits `block` once `seconds` have passed on the monotonic clock
    // (0 or less: at once). Any thread.
    void after(double seconds, std::function<void()> block);

    // See the banner. Any thread.
    bool isCurrent() const;

    // A hold on an idle queue and its target chain (see the banner). Empty
    // when the claim failed. Released by its destructor, which schedules
    // whatever was submitted meanwhile.
    class InlineClaim {
    public:
        InlineClaim() = default;
        InlineClaim(InlineClaim&& other) noexcept : chain_(std::move(other.chain_)) {}
        InlineClaim& operator=(InlineClaim&& other) noexcept;
        ~InlineClaim() { release(); }
        InlineClaim(const InlineClaim&) = delete;
        InlineClaim& operator=(const InlineClaim&) = delete;

        explicit operator bool() const { return !chain_.empty(); }
        // Runs `block` on the calling thread, serialised with the claimed
        // queues (isCurrent() is true for each). Only with a claim.
        void run(const std::function<void()>& block);
        void release();

    private:
        friend class TPDispatchQueue;
        std::vector<std::shared_ptr<TPDispatchQueue>> chain_;  // the queue first, its root last
    };
    // Claims this queue and its targets when all are idle. Never for the main
    // queue. Any thread.
    InlineClaim tryClaimInline();
    // True inside InlineClaim::run on the calling thread.
    static bool isRunningInline();
    // Inside InlineClaim::run: the claimed queue (the innermost one); null
    // elsewhere.
    static std::shared_ptr<TPDispatchQueue> inlineQueue();

private:
    friend class TPDispatchWorkerPool;
    enum class Kind { Root, Targeted, Main };
    TPDispatchQueue(std::string label, std::shared_ptr<TPDispatchQueue> target, Kind kind,
                    TPDispatchWorkerPool* pool);
    void scheduleDrain();
    void drain();
    void runSync(const std::function<void()>& block);

    // Constant after construction.
    const std::string label_;
    const std::shared_ptr<TPDispatchQueue> target_;
    const Kind kind_;
    TPDispatchWorkerPool* const pool_;  // Root queues only

    TPStdMutex mutex_;
    std::deque<std::function<void()>> items_ TP_GUARDED_BY(mutex_);
    // A drain is queued or running, or a sync() caller runs a block inline.
    bool scheduled_ TP_GUARDED_BY(mutex_) = false;
};

// A counting semaphore.
class TPDispatchSemaphore {
public:
    explicit TPDispatchSemaphore(long value = 0) : value_(value) {}
    TPDispatchSemaphore(const TPDispatchSemaphore&) = delete;
    TPDispatchSemaphore& operator=(const TPDispatchSemaphore&) = delete;

    // Adds one and wakes one waiter. Any thread.
    void signal();
    // Blocks until the count is positive and takes one (true), or until
    // `timeoutSeconds` have passed (false; infinity waits for ever, 0 polls).
    // Any thread.
    bool wait(double timeoutSeconds = INFINITY);

private:
    TPStdMutex mutex_;
    std::condition_variable changed_;
    long value_ TP_GUARDED_BY(mutex_);
};

// One-time initialisation: a thin wrapper over std::call_once, so that every
// process-wide object is created the same way.
//   static TPDispatchOnceFlag once; TPDispatchOnce(once, [] { ... });
// Blocks concurrent callers until the first one's function returned. Any thread.
struct TPDispatchOnceFlag {
    std::once_flag flag;
};
template <typename F>
void TPDispatchOnce(TPDispatchOnceFlag& once, F&& fn) {
    std::call_once(once.flag, std::forward<F>(fn));
}

// For work that must run serialised with `queue` (the methods named
// …_onQueue): in debug builds the process ends with a fatal error when the
// calling code is not (isCurrent()); release builds check nothing.
#ifdef NDEBUG
#define TP_ASSERT_ON_QUEUE(queue) ((void)0)
#else
#define TP_ASSERT_ON_QUEUE(queue)                                                                   \
    TP_SYSTEM_CHECK((queue)->isCurrent(), "%s runs outside its queue \"%s\"", __PRETTY_FUNCTION__, \
                    (queue)->label().c_str())
#endif
