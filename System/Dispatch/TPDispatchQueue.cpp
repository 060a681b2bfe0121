/*
 * Runs the blocks submitted to a queue one at a time and in order, on worker threads, inside
 * another queue or from the main run loop. async appends a block and, if scheduled_ was clear,
 * sets it and calls scheduleDrain, which picks the carrier by kind; drain then runs the blocks in
 * batches. The flag, guarded with items_ by the queue's mutex, acts as ownership: sync and
 * InlineClaim take an idle queue by setting it, and whoever clears it must first find items_
 * empty. A thread-local list of frames records the queues the running code is serialised with.
 */
#include "System/Dispatch/TPDispatchQueue.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <unistd.h>

#include "System/Base/TPFatal.h"
#include "System/Dispatch/TPDispatchWorkerPool.h"
#include "System/RunLoop/TPRunLoop.h"

namespace {
// Blocks a drain runs before it yields its thread (root queues) or its
// target (targeted queues) to other work.
constexpr int kDrainBatch = 16;

// The queues the calling thread's code is serialised with, innermost first.
struct Frame {
    const TPDispatchQueue* queue;
    const Frame* parent;
};
thread_local const Frame* tFrame = nullptr;
// The queue of the innermost InlineClaim::run on this thread.
thread_local TPDispatchQueue* tInlineQueue = nullptr;

// Pushes one entry on the thread's list and pops it on exit, also when a block throws. The list
// points at frame_ itself, so scopes cannot be copied and must end in reverse order.
class FrameScope {
public:
    explicit FrameScope(const TPDispatchQueue* queue) : frame_{queue, tFrame} { tFrame = &frame_; }
    ~FrameScope() { tFrame = frame_.parent; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    Frame frame_;
};

// The one thread behind after(): sleeps until the earliest deadline, then
// submits the block to its queue.
class AfterScheduler {
public:
    using Clock = std::chrono::steady_clock;

    static AfterScheduler& instance() {
        static auto* scheduler = new AfterScheduler;  // leaked: its thread is detached
        return *scheduler;
    }

    void add(Clock::time_point deadline, std::shared_ptr<TPDispatchQueue> queue, std::function<void()> block) {
        TPLockGuard lock(mutex_);
        // Only a new earliest deadline shortens the loop's sleep: with 5 s pending, adding 9 s
        // needs no wake-up, adding 2 s does. Must be worked out before the insert changes begin().
        bool earliest = pending_.empty() || deadline < pending_.begin()->first;
        pending_.emplace(deadline, Item{std::move(queue), std::move(block)});
        if (!started_) {
            started_ = true;
            // The new thread waits for mutex_ until this call lets go and then finds the item in
            // pending_, so it needs no notification.
            std::thread([this] { loop(); }).detach();
        } else if (earliest) {
            changed_.notify_one();
        }
    }

private:
    struct Item {
        std::shared_ptr<TPDispatchQueue> queue;
        std::function<void()> block;
    };

    void loop() TP_NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock<std::mutex> lock(mutex_.native());
        for (;;) {
            if (pending_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (first->first > Clock::now()) {
                // The key stays valid while the lock is given up: inserting leaves multimap nodes
                // in place, and only this thread erases. After waking, the loop looks at the front
                // again, as an earlier item may have arrived.
                changed_.wait_until(lock, first->first);
                continue;
            }
            Item item = std::move(first->second);
            pending_.erase(first);
            // Submits without the lock, so that add() is not held up and no queue mutex is taken
            // inside this one.
            lock.unlock();
            item.queue->async(std::move(item.block));
            lock.lock();
        }
    }

    TPStdMutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, Item> pending_ TP_GUARDED_BY(mutex_);
    bool started_ TP_GUARDED_BY(mutex_) = false;
};
}  // namespace

// ---- creation -------------------------------------------------------------

TPDispatchQueue::TPDispatchQueue(std::string label, std::shared_ptr<TPDispatchQueue> target, Kind kind,
                                 TPDispatchWorkerPool* pool)
    : label_(std::move(label)), target_(std::move(target)), kind_(kind), pool_(pool) {}

TPDispatchQueue::~TPDispatchQueue() = default;

std::shared_ptr<TPDispatchQueue> TPDispatchQueue::create(std::string label, std::shared_ptr<TPDispatchQueue> target) {
    if (target)
        return std::shared_ptr<TPDispatchQueue>(
            new TPDispatchQueue(std::move(label), std::move(target), Kind::Targeted, nullptr));
    return std::shared_ptr<TPDispatchQueue>(
        new TPDispatchQueue(std::move(label), nullptr, Kind::Root, &TPDispatchWorkerPool::standard()));
}

std::shared_ptr<TPDispatchQueue> TPDispatchQueue::main() {
    // The shared_ptr is allocated and never deleted, so the queue outlives static destruction.
    static auto* queue = new std::shared_ptr<TPDispatchQueue>(
        new TPDispatchQueue("com.orvane.terrapos.main", nullptr, Kind::Main, nullptr));
    return *queue;
}

std::shared_ptr<TPDispatchQueue> TPDispatchQueue::background() {
    static auto* queue = new std::shared_ptr<TPDispatchQueue>(new TPDispatchQueue(
        "com.orvane.terrapos.background", nullptr, Kind::Root, &TPDispatchWorkerPool::background()));
    return *queue;
}

// ---- submission ----------------------------------------------------------

void TPDispatchQueue::async(std::function<void()> block) {
    if (!block) return;
    bool schedule;
    {
        TPLockGuard lock(mutex_);
        items_.push_back(std::move(block));
        // Only the call that finds the flag clear schedules; a second async before the drain ends
        // just appends. This keeps a queue to one drain at a time, and so its blocks in order.
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (schedule) scheduleDrain();
}

void TPDispatchQueue::sync(const std::function<void()>& block) {
    // Waiting here for a queue that is itself waiting for this code would never end. The frames
    // include targets, so a block on a targeted queue cannot sync on its target either.
    TP_SYSTEM_CHECK(!isCurrent(), "TPDispatchQueue::sync on queue \"%s\" from code serialised with it",
                    label_.c_str());
    if (!block) return;
    if (kind_ == Kind::Root) {
        // An idle root queue is taken over by the caller, which runs the block
        // itself: no hand-off, and submissions meanwhile wait behind it.
        bool inlineRun = false;
        {
            TPLockGuard lock(mutex_);
            if (!scheduled_ && items_.empty()) {
                scheduled_ = true;
                inlineRun = true;
            }
        }
        if (inlineRun) {
            runSync(block);
            return;
        }
    }
    TPStdMutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    // Capturing locals by reference works because sync does not return before done is set. The
    // notification is sent under the lock, as the waiter may destroy doneChanged once it can see
    // done.
    async([&] {
        block();
        TPLockGuard lock(doneMutex);
        done = true;
        doneChanged.notify_one();
    });
    TPDispatchWorkerPool::BlockingScope blocking;
    std::unique_lock<std::mutex> lock(doneMutex.native());
    doneChanged.wait(lock, [&] { return done; });
}

// Expects the caller to have set scheduled_ already. Blocks submitted during the run only queue
// up, so this must hand them to a drain afterwards.
void TPDispatchQueue::runSync(const std::function<void()>& block) {
    {
        FrameScope scope(this);
        block();
    }
    bool more;
    {
        TPLockGuard lock(mutex_);
        more = !items_.empty();
        scheduled_ = more;
    }
    if (more) scheduleDrain();
}

void TPDispatchQueue::after(double seconds, std::function<void()> block) {
    if (!block) return;
    // Written as a negation so that NaN also submits at once, like zero and negative delays.
    if (!(seconds > 0)) {
        async(std::move(block));
        return;
    }
    // The cap keeps the conversion to the clock's integer ticks in range: 1e9 s is 1e18 ns, below
    // the 64-bit limit of about 9.2e18.
    auto delay = std::chrono::duration_cast<AfterScheduler::Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
    AfterScheduler::instance().add(AfterScheduler::Clock::now() + delay, shared_from_this(), std::move(block));
}

// ---- draining ------------------------------------------------------------

void TPDispatchQueue::scheduleDrain() {
    // The reference travels with the pending drain and keeps the queue alive until it has run,
    // even if the submitter drops its own.
    auto self = shared_from_this();
    switch (kind_) {
        case Kind::Root:
            pool_->enqueue(std::move(self));
            break;
        case Kind::Targeted:
            // The drain is an ordinary block of the target, so it runs inside the target's frame
            // and a whole batch counts as one of the target's items.
            target_->async([self] { self->drain(); });
            break;
        case Kind::Main:
            TPRunLoop::main()->performBlock(kTPRunLoopCommonModes, [self] { self->drain(); });
            break;
    }
}

void TPDispatchQueue::drain() {
    FrameScope scope(this);
    // With 40 blocks waiting and no more arriving, three drains run 16, 16 and 8; the third finds
    // the queue empty on its ninth pass and clears the flag.
    for (int n = 0; n < kDrainBatch; ++n) {
        std::function<void()> item;
        {
            TPLockGuard lock(mutex_);
            if (items_.empty()) {
                // Cleared under the same lock as the empty test. With a gap between them, an async
                // could append, still see the flag set and leave its block without a drain.
                scheduled_ = false;
                return;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        // Runs unlocked, so the block can submit to this same queue.
        item();
    }
    // More work is waiting: stay scheduled and go to the back of the line.
    bool more;
    {
        TPLockGuard lock(mutex_);
        more = !items_.empty();
        scheduled_ = more;
    }
    if (more) scheduleDrain();
}

// ---- inline runs -----------------------------------------------------------

TPDispatchQueue::InlineClaim TPDispatchQueue::tryClaimInline() {
    InlineClaim claim;
    for (TPDispatchQueue* q = this; q; q = q->target_.get()) {
        if (q->kind_ == Kind::Main) break;
        bool taken = false;
        {
            TPLockGuard lock(q->mutex_);
            if (!q->scheduled_ && q->items_.empty()) {
                q->scheduled_ = true;
                taken = true;
            }
        }
        if (!taken) break;
        claim.chain_.push_back(q->shared_from_this());
        if (!q->target_) return claim;  // the whole chain is held
    }
    claim.release();  // a busy (or main) queue on the chain: give back what was taken
    return claim;
}

TPDispatchQueue::InlineClaim& TPDispatchQueue::InlineClaim::operator=(InlineClaim&& other) noexcept {
    if (this != &other) {
        // Gives back the queues held so far; overwriting them would leave scheduled_ set with
        // nobody to drain them.
        release();
        chain_ = std::move(other.chain_);
    }
    return *this;
}

namespace {
// Enters the frames of `chain` from its root (the last) inwards, then runs `block`.
void runInFrames(const std::vector<std::shared_ptr<TPDispatchQueue>>& chain, size_t outer,
                 const std::function<void()>& block) {
    if (outer == chain.size()) {
        block();
        return;
    }
    // Recursion keeps each scope alive on the stack while the inner ones run. For a chain {A, B},
    // where A targets B, it enters chain[1] = B, then chain[0] = A, then the block: the same
    // nesting as in a drain.
    FrameScope scope(chain[chain.size() - 1 - outer].get());
    runInFrames(chain, outer + 1, block);
}
}  // namespace

// Does not release the claim, so several blocks can run under one claim. An empty claim runs
// nothing.
void TPDispatchQueue::InlineClaim::run(const std::function<void()>& block) {
    if (chain_.empty() || !block) return;
    // Puts back the outer queue when runs are nested, also if the block throws.
    struct Restore {
        TPDispatchQueue* outer = tInlineQueue;
        ~Restore() { tInlineQueue = outer; }
    } restore;
    tInlineQueue = chain_.front().get();
    runInFrames(chain_, 0, block);
}

void TPDispatchQueue::InlineClaim::release() {
    // The claimed queue first: its pending drain goes to its target, which
    // is still held and schedules it when released in turn.
    for (auto& q : chain_) {
        bool more;
        {
            TPLockGuard lock(q->mutex_);
            more = !q->items_.empty();
            q->scheduled_ = more;
        }
        // If A targets B and got work meanwhile, its drain is appended to B, whose flag is still
        // set; B's own turn then finds that item and schedules.
        if (more) q->scheduleDrain();
    }
    chain_.clear();
}

// Set only by InlineClaim::run; a sync that takes over an idle root queue goes through runSync and
// does not touch it.
bool TPDispatchQueue::isRunningInline() { return tInlineQueue != nullptr; }

std::shared_ptr<TPDispatchQueue> TPDispatchQueue::inlineQueue() {
    return tInlineQueue ? tInlineQueue->shared_from_this() : nullptr;
}

bool TPDispatchQueue::isCurrent() const {
    // On Linux the initial thread's id equals the process id, so that thread counts as the main
    // queue even outside a drain.
    if (kind_ == Kind::Main && gettid() == getpid()) return true;
    for (const Frame* f = tFrame; f; f = f->parent)
        if (f->queue == this) return true;
    return false;
}

// ---- semaphore -----------------------------------------------------------

void TPDispatchSemaphore::signal() {
    TPLockGuard lock(mutex_);
    ++value_;
    changed_.notify_one();
}

// Takes one unit of value_, waiting up to the timeout; false means that none was taken.
bool TPDispatchSemaphore::wait(double timeoutSeconds) TP_NO_THREAD_SAFETY_ANALYSIS {
    {
        TPLockGuard lock(mutex_);
        if (value_ > 0) {
            --value_;
            return true;
        }
        // Zero, negative and NaN timeouts only poll.
        if (!(timeoutSeconds > 0)) return false;
    }
    TPDispatchWorkerPool::BlockingScope blocking;
    std::unique_lock<std::mutex> lock(mutex_.native());
    auto ready = [this]() TP_NO_THREAD_SAFETY_ANALYSIS { return value_ > 0; };
    // Very long timeouts wait without a deadline, which also avoids overflow when converting to
    // clock ticks.
    if (std::isinf(timeoutSeconds) || timeoutSeconds > 1e9) {
        changed_.wait(lock, ready);
    } else {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeoutSeconds));
        // Returns the last result of the predicate, so a unit that arrives right at the deadline
        // still counts.
        if (!changed_.wait_until(lock, deadline, ready)) return false;
    }
    // The lock has been held since the predicate saw a positive value, so this cannot go below
    // zero.
    --value_;
    return true;
}
