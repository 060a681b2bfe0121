/*
 * Runs the queues, the semaphore and the one-time wrapper on real threads. Order and exclusion are
 * observed from inside the blocks, which record into local variables; a final sync(), a semaphore
 * or a join makes the results complete before the checks read them. Blocks capture those locals by
 * reference, which is another reason to wait for them before a test ends. The death tests cover
 * misuse that ends the process.
 */
#include "System/Dispatch/TPDispatchQueue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "System/RunLoop/TPRunLoop.h"
#include "System/Time/TPClock.h"

namespace {
// Spins for a few microseconds so that overlapping blocks would be caught.
void busy() {
    double end = TPMonotonicNow() + 20e-6;
    while (TPMonotonicNow() < end) {
    }
}
}  // namespace

TEST(TPDispatchQueue, AsyncRunsInSubmissionOrderPerProducer) {
    auto queue = TPDispatchQueue::create("fifo");
    constexpr int kProducers = 4;
    static constexpr int kBlocks = 500;
    std::vector<int> seen;  // only on the queue
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            // Each value carries its producer and its sequence number: block 7 of producer 2 is 2
            // * 500 + 7 = 1007, and the check recovers 1007 / 500 = 2 and 1007 % 500 = 7. No lock
            // guards the vector, because blocks of a serial queue cannot overlap.
            for (int i = 0; i < kBlocks; ++i) queue->async([&seen, p, i] { seen.push_back(p * kBlocks + i); });
        });
    for (auto& t : producers) t.join();
    // With the producers joined, everything has been submitted, so an empty sync() lands behind
    // all 2000 blocks and the vector can be read here.
    queue->sync([] {});
    ASSERT_EQ(seen.size(), size_t(kProducers * kBlocks));
    // Starting from -1 makes 0 the first index expected of each producer; a gap, a repeat or a
    // swap then breaks the +1 step. Interleaving between producers is allowed.
    std::vector<int> last(kProducers, -1);
    for (int v : seen) {
        int p = v / kBlocks, i = v % kBlocks;
        EXPECT_EQ(i, last[p] + 1) << "producer " << p << " out of order";
        last[p] = i;
    }
}

TEST(TPDispatchQueue, QueuesTargetingAQueueNeverRunConcurrentlyWithIt) {
    auto root = TPDispatchQueue::create("root");
    auto a = TPDispatchQueue::create("a", root);
    auto b = TPDispatchQueue::create("b", root);
    auto c = TPDispatchQueue::create("c", a);  // a chain: c -> a -> root
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    auto block = [&] {
        // fetch_add returns the count before the increment, so anything but 0 means that another
        // block of the chain had not yet left.
        if (inside.fetch_add(1) != 0) overlaps++;
        busy();
        inside.fetch_sub(1);
        ran++;
    };
    std::vector<std::thread> producers;
    for (auto q : {root, a, b, c})
        producers.emplace_back([q, &block] {
            for (int i = 0; i < 200; ++i) q->async(block);
        });
    for (auto& t : producers) t.join();
    // A sync() only waits for what its own queue was given earlier, so each of the four queues
    // needs one before the total of 4 * 200 = 800 holds.
    for (auto q : {c, b, a, root}) q->sync([] {});
    EXPECT_EQ(ran.load(), 800);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(TPDispatchQueue, SyncReturnsAfterTheBlockAndEverythingBeforeItRan) {
    auto root = TPDispatchQueue::create("sync");
    auto targeted = TPDispatchQueue::create("sync.targeted", root);
    for (auto q : {root, targeted}) {
        SCOPED_TRACE(q->label());
        // Idle queue: the caller may run the block itself.
        bool ranIdle = false;
        q->sync([&] {
            EXPECT_TRUE(q->isCurrent());
            ranIdle = true;
        });
        EXPECT_TRUE(ranIdle);
        // Busy queue: the block waits behind the earlier work.
        std::atomic<int> earlier{0};
        for (int i = 0; i < 50; ++i) q->async([&] {
                busy();
                earlier++;
            });
        int seenEarlier = -1;
        q->sync([&] { seenEarlier = earlier.load(); });
        EXPECT_EQ(seenEarlier, 50);
    }
    // From inside another queue's block.
    auto other = TPDispatchQueue::create("other");
    bool nested = false;
    other->sync([&] { targeted->sync([&] { nested = true; }); });
    EXPECT_TRUE(nested);
}

TEST(TPDispatchQueue, IsCurrentFollowsTheTargetChain) {
    auto root = TPDispatchQueue::create("root");
    auto child = TPDispatchQueue::create("child", root);
    EXPECT_FALSE(root->isCurrent());
    // childInRoot starts true so that its check passes only if the block ran and wrote false:
    // serialisation is reported up the chain, not down it.
    bool rootInChild = false, childInChild = false, childInRoot = true;
    child->sync([&] {
        rootInChild = root->isCurrent();
        childInChild = child->isCurrent();
    });
    root->sync([&] { childInRoot = child->isCurrent(); });
    EXPECT_TRUE(rootInChild);
    EXPECT_TRUE(childInChild);
    EXPECT_FALSE(childInRoot);
    EXPECT_FALSE(child->isCurrent());
}

// A claim holds an idle queue and its target for the calling thread: the
// block runs there, serialised with both, and work submitted meanwhile waits
// and then runs on a worker in submission order.
TEST(TPDispatchQueue, AnIdleChainIsClaimedInlineAndWorkSubmittedMeanwhileRunsAfterIt) {
    auto root = TPDispatchQueue::create("claim.root");
    auto queue = TPDispatchQueue::create("claim.queue", root);
    std::vector<int> seen;  // on the claiming thread, then only on the queue
    {
        // The inner scope ends the claim: its destructor releases the chain and schedules what was
        // submitted meanwhile, which the sync() after the scope relies on.
        TPDispatchQueue::InlineClaim claim = queue->tryClaimInline();
        ASSERT_TRUE(claim);
        EXPECT_FALSE(root->tryClaimInline());  // held by the claim
        claim.run([&] {
            EXPECT_TRUE(queue->isCurrent());
            EXPECT_TRUE(root->isCurrent());
            EXPECT_TRUE(TPDispatchQueue::isRunningInline());
            EXPECT_EQ(TPDispatchQueue::inlineQueue(), queue);
            seen.push_back(1);
            // Queued before 2 is appended but expected after it: the claim holds the queue, so 3
            // and 4 wait while the claiming thread itself appends 1 and then 2.
            queue->async([&] { seen.push_back(3); });
        });
        EXPECT_FALSE(TPDispatchQueue::isRunningInline());
        EXPECT_EQ(TPDispatchQueue::inlineQueue(), nullptr);
        queue->async([&] { seen.push_back(4); });
        seen.push_back(2);  // nothing submitted ran while the claim was held
    }
    queue->sync([] {});
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

// A queue with work, a busy target and the main queue are never claimed, and
// a failed claim leaves every queue of the chain working.
TEST(TPDispatchQueue, ABusyChainOrTheMainQueueIsNotClaimed) {
    auto root = TPDispatchQueue::create("claim.busy.root");
    auto queue = TPDispatchQueue::create("claim.busy.queue", root);
    TPDispatchSemaphore entered(0), release(0);
    root->async([&] {
        entered.signal();
        release.wait();
    });
    // Waiting for `entered` proves that the block is running on a worker, so the root is busy from
    // here until release.signal() and the failed claims below do not depend on timing.
    ASSERT_TRUE(entered.wait(10));
    EXPECT_FALSE(queue->tryClaimInline());
    EXPECT_FALSE(root->tryClaimInline());
    std::atomic<bool> ran{false};
    queue->async([&] { ran = true; });
    EXPECT_FALSE(queue->tryClaimInline());  // work waits on the queue itself
    release.signal();
    queue->sync([] {});
    EXPECT_TRUE(ran);
    // Idle again once the drain has returned.
    bool claimed = false;
    // sync() can return before the worker has finished its drain, so the claim is retried up to
    // 1000 times with pauses of 1 ms, about a second in all. A successful claim is a temporary and
    // is released at once.
    for (int i = 0; i < 1000 && !claimed; ++i) {
        claimed = static_cast<bool>(queue->tryClaimInline());
        if (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(claimed);
    EXPECT_FALSE(TPDispatchQueue::main()->tryClaimInline());
    EXPECT_FALSE(TPDispatchQueue::create("claim.main.child", TPDispatchQueue::main())->tryClaimInline());
}

TEST(TPDispatchQueueDeathTest, SyncOnTheCurrentQueueEndsTheProcess) {
    // The threadsafe style runs the dying statement in a freshly executed copy of the test
    // program, instead of only forking a process that already has worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto root = TPDispatchQueue::create("self");
    auto child = TPDispatchQueue::create("self.child", root);
    EXPECT_DEATH(root->sync([&] { root->sync([] {}); }), "sync on queue \"self\"");
    // A block of the child already runs as work of the root, so waiting for the root from it would
    // never end. The message names the queue that was waited on, not the one the block was
    // submitted to.
    EXPECT_DEATH(child->sync([&] { root->sync([] {}); }), "sync on queue \"self\"");
    EXPECT_DEATH(TPDispatchQueue::main()->sync([] {}), "com.orvane.terrapos.main");
}

// The check of the …_onQueue methods: silent wherever isCurrent() holds; in
// debug builds fatal elsewhere, in release builds never evaluated.
TEST(TPDispatchQueueDeathTest, AssertOnQueueEndsTheProcessOffTheQueueInDebugBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto owner = TPDispatchQueue::create("owner");
    auto child = TPDispatchQueue::create("owner.child", owner);
    auto other = TPDispatchQueue::create("other");
    owner->sync([&] { TP_ASSERT_ON_QUEUE(owner); });
    child->sync([&] { TP_ASSERT_ON_QUEUE(owner); });
    other->sync([&] { owner->sync([&] { TP_ASSERT_ON_QUEUE(owner); }); });
#ifdef NDEBUG
    int evaluated = 0;
    // The comma expression would raise the counter if the macro evaluated its argument.
    TP_ASSERT_ON_QUEUE((++evaluated, owner));
    EXPECT_EQ(evaluated, 0);
#else
    EXPECT_DEATH(TP_ASSERT_ON_QUEUE(owner), "outside its queue \"owner\"");
    EXPECT_DEATH(other->sync([&] { TP_ASSERT_ON_QUEUE(owner); }), "outside its queue \"owner\"");
    EXPECT_DEATH(owner->sync([&] { TP_ASSERT_ON_QUEUE(child); }), "outside its queue \"owner.child\"");
#endif
}

TEST(TPDispatchQueue, WorkersArePooledNotOnePerQueue) {
    constexpr int kQueues = 200;
    std::vector<std::shared_ptr<TPDispatchQueue>> queues;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    TPDispatchSemaphore done;
    for (int i = 0; i < kQueues; ++i) {
        queues.push_back(TPDispatchQueue::create("pooled"));
        queues.back()->async([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            done.signal();
        });
    }
    for (int i = 0; i < kQueues; ++i) ASSERT_TRUE(done.wait(5));
    std::lock_guard<std::mutex> lock(mutex);
    // The pool may have grown while earlier tests blocked workers, but never
    // beyond its cap of 64 threads: far fewer than one per queue.
    EXPECT_LE(threads.size(), 64u);
}

// With 8 cores, 10 queues block on the gate, two more than the standard pool's runnable target of
// 8. If the pool stopped growing there, the releaser would get no thread and the waits of 5
// seconds would fail.
TEST(TPDispatchQueue, BlockedWorkersDoNotStarveOtherQueues) {
    // More blocked blocks than cores: the pool must still find a thread for the
    // block that releases them.
    const int waiters = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
    TPDispatchSemaphore gate, finished;
    std::vector<std::shared_ptr<TPDispatchQueue>> queues;
    for (int i = 0; i < waiters; ++i) {
        queues.push_back(TPDispatchQueue::create("waiter"));
        queues.back()->async([&] {
            EXPECT_TRUE(gate.wait(5));
            finished.signal();
        });
    }
    auto releaser = TPDispatchQueue::create("releaser");
    releaser->async([&] {
        for (int i = 0; i < waiters; ++i) gate.signal();
    });
    for (int i = 0; i < waiters; ++i) ASSERT_TRUE(finished.wait(5));
}

TEST(TPDispatchQueue, AfterRunsOnceTheDelayPassedInDeadlineOrder) {
    auto queue = TPDispatchQueue::create("after");
    std::mutex mutex;
    std::vector<int> order;
    TPDispatchSemaphore done;
    double start = TPMonotonicNow();
    double firstAt = 0;
    // Submitted with the longest delay first, so running in submission order would give 2, 1, 0
    // and fail.
    queue->after(0.04, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(2);
        done.signal();
    });
    queue->after(0.02, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        firstAt = TPMonotonicNow();
        order.push_back(1);
        done.signal();
    });
    queue->after(0, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(0);
        done.signal();
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(done.wait(2));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(firstAt - start, 0.02);
}

TEST(TPDispatchSemaphore, CountsAndTimesOut) {
    TPDispatchSemaphore two(2);
    EXPECT_TRUE(two.wait(0));
    EXPECT_TRUE(two.wait(0));
    EXPECT_FALSE(two.wait(0));

    TPDispatchSemaphore empty;
    double start = TPMonotonicNow();
    EXPECT_FALSE(empty.wait(0.02));
    EXPECT_GE(TPMonotonicNow() - start, 0.02);

    std::thread signaller([&] { empty.signal(); });
    EXPECT_TRUE(empty.wait(5));
    signaller.join();
    // The single signal was taken by the wait above, so the count is back at 0.
    EXPECT_FALSE(empty.wait(0));
}

TEST(TPDispatchOnce, RunsOnceAcrossThreads) {
    TPDispatchOnceFlag once;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { TPDispatchOnce(once, [&] { calls++; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
}

TEST(TPDispatchQueue, MainQueueIsDrainedByTheMainRunLoopInCommonModes) {
    // gtest runs tests on the process's main thread.
    auto loop = TPRunLoop::main();
    ASSERT_TRUE(loop->isCurrent());
    EXPECT_TRUE(TPDispatchQueue::main()->isCurrent());
    std::vector<int> order;
    std::thread poster([&] {
        EXPECT_FALSE(TPDispatchQueue::main()->isCurrent());
        TPDispatchQueue::main()->async([&] { order.push_back(1); });
        TPDispatchQueue::main()->async([&] {
            order.push_back(2);
            loop->stop();
        });
    });
    // Both blocks are queued before the loop runs, and they execute on this thread, so `order`
    // needs no lock.
    poster.join();
    loop->addCommonMode("test.modal");
    // Stopped, rather than a timeout after 2 seconds, shows that the second block ran. The mode
    // drains the main queue because it was just made a common mode.
    EXPECT_EQ(loop->runInMode("test.modal", 2.0, false), TPRunLoopRunResult::Stopped);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // A block from another thread that waits for the main queue.
    std::thread waiter([&] { TPDispatchQueue::main()->sync([&] { order.push_back(3); }); });
    while (order.size() < 3) loop->runOnce(0.5);
    // Joined only after the loop has run block 3: the waiter is stuck in sync() until this thread
    // drains the main queue, so joining earlier would hang.
    waiter.join();
    EXPECT_EQ(order.back(), 3);
}

TEST(TPDispatchQueue, BackgroundQueueRunsSerially) {
    auto queue = TPDispatchQueue::background();
    std::vector<int> seen;
    for (int i = 0; i < 20; ++i) queue->async([&seen, i] { seen.push_back(i); });
    queue->sync([] {});
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i);
}
