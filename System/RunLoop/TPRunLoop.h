// One run loop per thread: it sleeps in epoll until a queued block, a due
// timer or a readable descriptor needs it, and handles them on its own thread.
//
// Modes. Every block, timer and source is added in one mode, a string. The
// pseudo-mode kTPRunLoopCommonModes stands for the common set, which always
// holds kTPRunLoopDefaultMode and any mode given to addCommonMode(); an item
// added in it is present in each mode of the set, including ones added later.
// A loop running in mode M handles only the items present in M.
//
// Ordering, for a loop running in mode M:
//  - blocks present in M run in the order performBlock() was called;
//  - a pass runs the queued blocks first, then the due timers in fire-date
//    order, then the descriptors that are readable;
//  - blocks queued while a pass runs are handled in the next pass.
// Everything runs on the loop's own thread; performBlock(), stop(), wakeUp()
// and timer changes from other threads wake a sleeping loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"
#include "System/RunLoop/TPRunLoopTimer.h"
#include "System/Time/TPClock.h"

extern const std::string kTPRunLoopDefaultMode;
extern const std::string kTPRunLoopCommonModes;

enum class TPRunLoopRunResult {
    Stopped,        // stop() was called
    TimedOut,       // the time-out elapsed
    HandledSource,  // a block, timer or descriptor was handled (runOnce / returnAfterSourceHandled)
};

class TPRunLoop : public std::enable_shared_from_this<TPRunLoop> {
public:
    // The calling thread's run loop, created on first use; on the main thread
    // the same object as main(). Any thread (returns that thread's loop).
    static std::shared_ptr<TPRunLoop> current();
    // The main thread's run loop. Any thread.
    static std::shared_ptr<TPRunLoop> main();

    ~TPRunLoop();
    TPRunLoop(const TPRunLoop&) = delete;
    TPRunLoop& operator=(const TPRunLoop&) = delete;

    // True on the thread that owns this loop. Any thread.
    bool isCurrent() const;
    // True while the loop sleeps waiting for work. Any thread; a snapshot.
    bool isWaiting() const { return waiting_.load(std::memory_order_acquire); }

    // Adds `mode` to the common set. Any thread.
    void addCommonMode(const std::string& mode);

    // Queues `block` to run on the loop's thread when the loop runs in `mode`,
    // and wakes the loop. Any thread.
    void performBlock(const std::string& mode, std::function<void()> block);

    // Adds `timer` in `mode`. A timer may be in several modes of one loop but
    // in one loop only: false (and nothing changes) when it already belongs to
    // another loop or was invalidated. Any thread.
    bool addTimer(const std::shared_ptr<TPRunLoopTimer>& timer, const std::string& mode);
    // Removes `timer` from `mode` (from the loop once in no mode). Any thread.
    void removeTimer(const std::shared_ptr<TPRunLoopTimer>& timer, const std::string& mode);
    bool containsTimer(const std::shared_ptr<TPRunLoopTimer>& timer, const std::string& mode) const;

    // Calls `onReadable` on the loop's thread while `fd` is readable and the
    // loop runs in `mode` (level-triggered). The descriptor stays the caller's.
    // Returns the source id, or 0 when the descriptor cannot be watched
    // (errno tells why). Any thread.
    uint64_t addFileDescriptorSource(int fd, const std::string& mode, std::function<void()> onReadable);
    // Stops watching. After a removal on the loop's thread the callback is not
    // called again; from another thread one call may be under way. Any thread.
    void removeFileDescriptorSource(uint64_t sourceId);

    // Runs in the default mode until stop(). Only on the owning thread.
    void run();
    // Runs in the default mode until the absolute time `date` (true) or stop()
    // (false). Only on the owning thread.
    bool runUntil(TPAbsoluteTime date);
    // One pass in the default mode: returns once something was handled, or
    // after `timeout` seconds (0 polls). Only on the owning thread.
    TPRunLoopRunResult runOnce(TPTimeInterval timeout);
    // The general form: runs in `mode` for up to `timeout` seconds (infinity
    // waits for ever), returning early on stop() or, when
    // `returnAfterSourceHandled`, once something was handled. Nested runs are
    // allowed. Only on the owning thread.
    TPRunLoopRunResult runInMode(const std::string& mode, TPTimeInterval timeout, bool returnAfterSourceHandled);

    // Driving the loop from another event loop: the returned descriptor
    // (the loop's epoll set; the loop keeps it) becomes readable whenever a
    // queued block, a due timer (default mode) or a readable source needs a
    // pass, and dispatchPending() then runs one pass in the default mode
    // without waiting and arms the descriptor for the next timer. Timers
    // added or moved later wake it through the loop's wake-up. Both only on
    // the owning thread.
    int pollDescriptor();
    void dispatchPending();

    // Makes the innermost run (or, when none runs, the next one) return
    // TPRunLoopRunResult::Stopped. Any thread.
    void stop();
    // Wakes a sleeping loop so that it re-examines its work. Any thread.
    void wakeUp();

private:
    friend class TPRunLoopTimer;
    explicit TPRunLoop(pid_t owner);
    static std::shared_ptr<TPRunLoop> make(pid_t owner);

    struct Block {
        std::string mode;
        std::function<void()> fn;
    };
    struct TimerEntry {
        std::shared_ptr<TPRunLoopTimer> timer;
        std::set<std::string> modes;
    };
    struct Source {
        int fd;
        std::string mode;
        std::shared_ptr<std::function<void()>> callback;
        bool registered;  // currently in the epoll set
    };

    bool inMode(const std::string& itemMode, const std::string& mode) const TP_REQUIRES(mutex_);
    bool performBlocks(const std::string& mode) TP_EXCLUDES(mutex_);
    bool fireTimers(const std::string& mode) TP_EXCLUDES(mutex_);
    // Seconds until the next timer present in `mode` is due (infinity for none).
    double nextTimerDelay(const std::string& mode) TP_EXCLUDES(mutex_);
    void syncSources(const std::string& mode) TP_EXCLUDES(mutex_);
    bool handleSource(uint64_t sourceId) TP_EXCLUDES(mutex_);
    void forgetTimer(TPRunLoopTimer* timer) TP_EXCLUDES(mutex_);
    void armTimerFd(double seconds);
    void armClockChangeFd();
    void checkOwner(const char* what) const;

    // Constant after construction.
    const pid_t owner_;
    int epollFd_ = -1;
    int wakeFd_ = -1;         // eventfd: blocks, stop, timer changes
    int timerFd_ = -1;        // monotonic timerfd: next deadline of the current wait
    int clockChangeFd_ = -1;  // realtime timerfd that fires when the wall clock is set

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> waiting_{false};

    mutable TPStdMutex mutex_;
    std::set<std::string> commonModes_ TP_GUARDED_BY(mutex_);
    std::deque<Block> blocks_ TP_GUARDED_BY(mutex_);
    std::map<TPRunLoopTimer*, TimerEntry> timers_ TP_GUARDED_BY(mutex_);
    std::map<uint64_t, Source> sources_ TP_GUARDED_BY(mutex_);
    uint64_t nextSourceId_ TP_GUARDED_BY(mutex_) = 16;
    uint64_t nextTimerOrder_ TP_GUARDED_BY(mutex_) = 1;
    std::string sourcesMode_ TP_GUARDED_BY(mutex_);  // mode the epoll set is arranged for
    bool sourcesDirty_ TP_GUARDED_BY(mutex_) = true;

    // Only on the owning thread.
    std::vector<std::string> modeStack_;  // modes of the nested runs, innermost last
};
