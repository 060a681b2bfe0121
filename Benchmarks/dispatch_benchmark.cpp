// Hand-off costs of the serial queues and the run loop, each against the
// plain mechanism they are built from: one thread wakes another through an
// eventfd that the other waits on with poll(), and (for round trips) is woken
// back the same way.
#include <atomic>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/RunLoop/TPRunLoop.h"

namespace {
void signalFd(int fd) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}
void waitFd(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    uint64_t value;
    (void)!read(fd, &value, sizeof value);
}

// Baseline: a round trip between two threads over two eventfds.
void BM_RawEventfdRoundTrip(benchmark::State& state) {
    int toServer = eventfd(0, EFD_CLOEXEC), toClient = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> done{false};
    std::thread server([&] {
        for (;;) {
            waitFd(toServer);
            if (done.load()) return;
            signalFd(toClient);
        }
    });
    for (auto _ : state) {
        signalFd(toServer);
        waitFd(toClient);
    }
    done = true;
    signalFd(toServer);
    server.join();
    close(toServer);
    close(toClient);
}
BENCHMARK(BM_RawEventfdRoundTrip)->UseRealTime();

// async to an idle serial queue, then wait for the block's signal: the same
// two wake-ups as the baseline.
void BM_QueueAsyncHandOff(benchmark::State& state) {
    auto queue = TPDispatchQueue::create("bench.async");
    TPDispatchSemaphore ran;
    for (auto _ : state) {
        queue->async([&] { ran.signal(); });
        ran.wait();
    }
}
BENCHMARK(BM_QueueAsyncHandOff)->UseRealTime();

// sync on a queue that is busy elsewhere is a real round trip: it targets a
// queue whose inline fast path is not available, so every call hands off.
void BM_QueueSyncRoundTrip(benchmark::State& state) {
    auto root = TPDispatchQueue::create("bench.root");
    auto queue = TPDispatchQueue::create("bench.sync", root);
    int counter = 0;
    for (auto _ : state) queue->sync([&] { ++counter; });
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_QueueSyncRoundTrip)->UseRealTime();

// sync on an idle root queue runs the block on the caller's thread.
void BM_QueueSyncIdleInline(benchmark::State& state) {
    auto queue = TPDispatchQueue::create("bench.inline");
    int counter = 0;
    for (auto _ : state) queue->sync([&] { ++counter; });
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_QueueSyncIdleInline);

// performBlock on a run loop sleeping in another thread, waiting for the
// block's signal back.
void BM_RunLoopPerformBlockWake(benchmark::State& state) {
    std::shared_ptr<TPRunLoop> loop;
    TPDispatchSemaphore started;
    std::thread runner([&] {
        loop = TPRunLoop::current();
        started.signal();
        loop->run();
    });
    started.wait();
    int back = eventfd(0, EFD_CLOEXEC);
    for (auto _ : state) {
        loop->performBlock(kTPRunLoopDefaultMode, [back] { signalFd(back); });
        waitFd(back);
    }
    loop->stop();
    runner.join();
    close(back);
}
BENCHMARK(BM_RunLoopPerformBlockWake)->UseRealTime();
}  // namespace
