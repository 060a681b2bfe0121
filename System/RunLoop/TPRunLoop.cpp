/*
 * An event loop for one thread, built on epoll: it runs queued blocks, due timers and callbacks
 * for readable descriptors, each tied to a named mode. Other threads add work under mutex_ and
 * write to an eventfd, which ends a wait in progress; the running itself is held to the owner
 * thread by checkOwner. Each pass of runInMode runs blocks, then timers, matches the epoll set to
 * the mode, waits until the nearest timer or the deadline, then handles what became ready.
 * Callbacks are called with mutex_ released, so they may add or remove work or run the loop again.
 * Where both locks are held, the loop's mutex is taken before the timer's.
 */
#include "System/RunLoop/TPRunLoop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "System/Base/TPFatal.h"

const std::string kTPRunLoopDefaultMode = "kTPRunLoopDefaultMode";
const std::string kTPRunLoopCommonModes = "kTPRunLoopCommonModes";

namespace {
// epoll tags of the loop's own descriptors; source ids start above them.
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kTimerTag = 2;
constexpr uint64_t kClockChangeTag = 3;
// A wait longer than this is cut short and recomputed (keeps timerfd values sane).
constexpr double kLongestWait = 24 * 3600.0;

// On Linux the first thread's kernel id equals the process id.
bool isMainThread() { return gettid() == getpid(); }

void addToEpoll(int epollFd, int fd, uint64_t tag) {
    epoll_event ev{};
    // Level-triggered, as EPOLLET is not set: a descriptor left unread is reported again by the
    // next wait.
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    TP_SYSTEM_CHECK(epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0, "run loop: epoll_ctl: %s", strerror(errno));
}

// Reading resets an eventfd or timerfd to not ready. The descriptor must be non-blocking, because
// the loop ends only when a read fails: with EAGAIN once empty, or with ECANCELED on the
// clock-change timer.
void drainFd(int fd) {
    uint64_t value;
    while (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    }
}
}  // namespace

// ---- creation -------------------------------------------------------------

TPRunLoop::TPRunLoop(pid_t owner) : owner_(owner) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    clockChangeFd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    TP_SYSTEM_CHECK(epollFd_ >= 0 && wakeFd_ >= 0 && timerFd_ >= 0 && clockChangeFd_ >= 0,
                    "run loop: cannot create its descriptors: %s", strerror(errno));
    addToEpoll(epollFd_, wakeFd_, kWakeTag);
    addToEpoll(epollFd_, timerFd_, kTimerTag);
    addToEpoll(epollFd_, clockChangeFd_, kClockChangeTag);
    armClockChangeFd();
    TPLockGuard lock(mutex_);
    commonModes_.insert(kTPRunLoopDefaultMode);
}

TPRunLoop::~TPRunLoop() {
    for (int fd : {clockChangeFd_, timerFd_, wakeFd_, epollFd_})
        if (fd >= 0) close(fd);
}

// addTimer stores weak_from_this() in the timer, which works only when a shared_ptr owns the loop,
// so loops are created through here.
std::shared_ptr<TPRunLoop> TPRunLoop::make(pid_t owner) {
    return std::shared_ptr<TPRunLoop>(new TPRunLoop(owner));
}

std::shared_ptr<TPRunLoop> TPRunLoop::main() {
    // Leaked on purpose: work may reach the main loop during process exit.
    static auto* loop = new std::shared_ptr<TPRunLoop>(make(getpid()));
    return *loop;
}

std::shared_ptr<TPRunLoop> TPRunLoop::current() {
    if (isMainThread()) return main();
    // Built on a thread's first call. The thread drops its reference when it exits, but the loop
    // lives on while others hold the pointer.
    thread_local std::shared_ptr<TPRunLoop> loop = make(gettid());
    return loop;
}

bool TPRunLoop::isCurrent() const { return gettid() == owner_; }

void TPRunLoop::checkOwner(const char* what) const {
    TP_SYSTEM_CHECK(isCurrent(), "TPRunLoop::%s called off the loop's own thread", what);
}

// ---- work from any thread -----------------------------------------------

bool TPRunLoop::inMode(const std::string& itemMode, const std::string& mode) const {
    // An item filed under the common modes matches whatever modes are in commonModes_ at the time
    // of the check, so a mode added later also picks up items added earlier. Callers hold mutex_.
    return itemMode == mode || (itemMode == kTPRunLoopCommonModes && commonModes_.count(mode) != 0);
}

void TPRunLoop::addCommonMode(const std::string& mode) {
    {
        TPLockGuard lock(mutex_);
        if (!commonModes_.insert(mode).second) return;
        // Sources filed under the common modes may now belong in the current mode, so syncSources
        // must not take its shortcut.
        sourcesDirty_ = true;
    }
    wakeUp();
}

void TPRunLoop::performBlock(const std::string& mode, std::function<void()> block) {
    if (!block) return;
    {
        TPLockGuard lock(mutex_);
        blocks_.push_back({mode, std::move(block)});
    }
    wakeUp();
}

void TPRunLoop::wakeUp() {
    uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the loop is awake anyway.
    (void)!write(wakeFd_, &one, sizeof one);
}

// The request is a flag that a run clears as it returns Stopped. One call therefore ends one run,
// the innermost if runs are nested, and a request made while nothing runs ends the next run at its
// start.
void TPRunLoop::stop() {
    stopRequested_.store(true, std::memory_order_release);
    wakeUp();
}

bool TPRunLoop::addTimer(const std::shared_ptr<TPRunLoopTimer>& timer, const std::string& mode) {
    if (!timer) return false;
    {
        TPLockGuard lock(mutex_);
        TPLockGuard timerLock(timer->mutex_);
        if (!timer->valid_) return false;
        // A timer belongs to one loop at a time. If its former loop is gone, the weak pointer is
        // empty and the timer can be added here.
        auto holder = timer->runLoop_.lock();
        if (holder && holder.get() != this) return false;
        auto& entry = timers_[timer.get()];
        // Only the first add sets the owner and the order number; adding the timer again just
        // widens its set of modes. Order numbers rise, so timers with equal fire dates fire in the
        // order they were added.
        if (!entry.timer) {
            entry.timer = timer;
            timer->runLoop_ = weak_from_this();
            timer->order_ = nextTimerOrder_++;
        }
        entry.modes.insert(mode);
    }
    wakeUp();
    return true;
}

void TPRunLoop::removeTimer(const std::shared_ptr<TPRunLoopTimer>& timer, const std::string& mode) {
    if (!timer) return;
    std::shared_ptr<TPRunLoopTimer> released;  // dropped after the lock
    TPLockGuard lock(mutex_);
    auto it = timers_.find(timer.get());
    if (it == timers_.end()) return;
    // The name is matched literally: a timer added under the common modes is not removed by naming
    // the default mode. The timer leaves the loop only when its last mode goes.
    it->second.modes.erase(mode);
    if (it->second.modes.empty()) {
        released = std::move(it->second.timer);
        timers_.erase(it);
        TPLockGuard timerLock(timer->mutex_);
        timer->runLoop_.reset();
    }
}

bool TPRunLoop::containsTimer(const std::shared_ptr<TPRunLoopTimer>& timer, const std::string& mode) const {
    TPLockGuard lock(mutex_);
    auto it = timers_.find(timer.get());
    if (it == timers_.end()) return false;
    for (const auto& m : it->second.modes)
        if (inMode(m, mode)) return true;
    return false;
}

// Drops the timer from all its modes at once. It does not take the timer's own lock, and the
// reference is released after mutex_ is unlocked.
void TPRunLoop::forgetTimer(TPRunLoopTimer* timer) {
    std::shared_ptr<TPRunLoopTimer> released;
    {
        TPLockGuard lock(mutex_);
        auto it = timers_.find(timer);
        if (it == timers_.end()) return;
        released = std::move(it->second.timer);
        timers_.erase(it);
    }
    wakeUp();
}

// Returns the new source's id, or 0 with errno set: EINVAL for bad arguments, otherwise the error
// from epoll_ctl, such as EEXIST when the descriptor is already in the set.
uint64_t TPRunLoop::addFileDescriptorSource(int fd, const std::string& mode, std::function<void()> onReadable) {
    if (fd < 0 || !onReadable) {
        errno = EINVAL;
        return 0;
    }
    uint64_t id;
    {
        TPLockGuard lock(mutex_);
        id = nextSourceId_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        // Register once to learn whether epoll accepts the descriptor at all
        // (regular files do not); the loop then keeps the set matched to its mode.
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
        // sourcesMode_ is empty until the first syncSources, so a source added before then is
        // taken out again and waits for that call.
        bool wanted = !sourcesMode_.empty() && inMode(mode, sourcesMode_);
        if (!wanted) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        sources_[id] = Source{fd, mode, std::make_shared<std::function<void()>>(std::move(onReadable)), wanted};
    }
    wakeUp();
    return id;
}

// Unknown ids are ignored. The descriptor is taken out of epoll by its stored number, so it should
// still be open and refer to the same file. A callback already copied by handleSource can still
// run.
void TPRunLoop::removeFileDescriptorSource(uint64_t sourceId) {
    TPLockGuard lock(mutex_);
    auto it = sources_.find(sourceId);
    if (it == sources_.end()) return;
    if (it->second.registered) epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    sources_.erase(it);
}

// ---- running -------------------------------------------------------------

bool TPRunLoop::performBlocks(const std::string& mode) {
    // Matching blocks are moved out first and run unlocked, in queue order. A block queued by one
    // of them waits for the next call, and a nested run started by one does not see the rest of
    // this batch.
    std::vector<std::function<void()>> ready;
    {
        TPLockGuard lock(mutex_);
        for (auto it = blocks_.begin(); it != blocks_.end();) {
            if (inMode(it->mode, mode)) {
                ready.push_back(std::move(it->fn));
                it = blocks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& fn : ready) fn();
    return !ready.empty();
}

bool TPRunLoop::fireTimers(const std::string& mode) {
    struct Due {
        TPAbsoluteTime fireDate;
        uint64_t order;
        std::shared_ptr<TPRunLoopTimer> timer;
    };
    std::vector<Due> due;
    // One reading of the clock picks the whole batch, so a timer that falls due while callbacks
    // run is left for the next pass.
    TPAbsoluteTime now = TPAbsoluteTimeGetCurrent();
    {
        TPLockGuard lock(mutex_);
        for (auto& [ptr, entry] : timers_) {
            bool present = false;
            for (const auto& m : entry.modes) present = present || inMode(m, mode);
            if (!present) continue;
            TPLockGuard timerLock(ptr->mutex_);
            if (ptr->valid_ && ptr->fireDate_ != kTPRunLoopTimerDisabledFireDate && ptr->fireDate_ <= now)
                due.push_back({ptr->fireDate_, ptr->order_, entry.timer});
        }
    }
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.fireDate != b.fireDate ? a.fireDate < b.fireDate : a.order < b.order;
    });
    bool fired = false;
    for (auto& d : due) {
        TPRunLoopTimer& timer = *d.timer;
        TPAbsoluteTime scheduled;
        {
            // An earlier callback may have moved or invalidated this one.
            TPLockGuard timerLock(timer.mutex_);
            // A changed date also covers a nested run that already fired this timer and moved it
            // on, so it does not fire twice for one date.
            if (!timer.valid_ || timer.fireDate_ != d.fireDate) continue;
            scheduled = timer.fireDate_;
            if (timer.interval_ > 0) {
                TPAbsoluteTime current = TPAbsoluteTimeGetCurrent();
                // Skips missed firings but stays on the original grid. Scheduled at 10 with
                // interval 2 and now 15: floor(2.5) + 1 = 3 steps, so the next date is 16. The
                // lower bound of 1 below keeps the date moving forward if the clock was set back
                // meanwhile.
                double steps = std::floor((current - scheduled) / timer.interval_) + 1;
                timer.fireDate_ = scheduled + std::max(1.0, steps) * timer.interval_;
            }
        }
        // The next date is stored before this call, so a date set by the callback is kept.
        timer.callback_(timer);
        fired = true;
        if (timer.interval_ <= 0) {
            bool rearmed;
            {
                TPLockGuard timerLock(timer.mutex_);
                rearmed = timer.valid_ && timer.fireDate_ != scheduled;
            }
            // A one-shot timer is spent unless its callback gave it a new date.
            if (!rearmed) timer.invalidate();
        }
    }
    return fired;
}

// Seconds until the earliest enabled timer in this mode: 0 if it is overdue, INFINITY if there is
// none.
double TPRunLoop::nextTimerDelay(const std::string& mode) {
    double earliest = INFINITY;
    {
        TPLockGuard lock(mutex_);
        for (auto& [ptr, entry] : timers_) {
            bool present = false;
            for (const auto& m : entry.modes) present = present || inMode(m, mode);
            if (!present) continue;
            TPLockGuard timerLock(ptr->mutex_);
            if (ptr->valid_ && ptr->fireDate_ != kTPRunLoopTimerDisabledFireDate)
                earliest = std::min(earliest, ptr->fireDate_);
        }
    }
    if (earliest == INFINITY) return INFINITY;
    return std::max(0.0, earliest - TPAbsoluteTimeGetCurrent());
}

void TPRunLoop::syncSources(const std::string& mode) {
    TPLockGuard lock(mutex_);
    // Membership can change only with the mode or the set of common modes, so otherwise the set is
    // already right.
    if (!sourcesDirty_ && sourcesMode_ == mode) return;
    for (auto& [id, source] : sources_) {
        bool wanted = inMode(source.mode, mode);
        if (wanted == source.registered) continue;
        if (wanted) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = id;
            // If epoll refuses the descriptor, the source stays unregistered and is tried again at
            // the next full sync.
            source.registered = epoll_ctl(epollFd_, EPOLL_CTL_ADD, source.fd, &ev) == 0;
        } else {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, source.fd, nullptr);
            source.registered = false;
        }
    }
    sourcesMode_ = mode;
    sourcesDirty_ = false;
}

bool TPRunLoop::handleSource(uint64_t sourceId) {
    std::shared_ptr<std::function<void()>> callback;
    {
        TPLockGuard lock(mutex_);
        auto it = sources_.find(sourceId);
        // An earlier callback from the same batch of events may have removed this source, or a
        // nested run may have unregistered it for another mode. Ids come from a rising counter, so
        // a stale event does not reach a newer source.
        if (it == sources_.end() || !it->second.registered) return false;
        // The shared copy keeps the function alive if the callback removes its own source.
        callback = it->second.callback;
    }
    (*callback)();
    return true;
}

void TPRunLoop::armTimerFd(double seconds) {
    // A zero it_value disarms the timer, which is what an infinite delay needs. For the same
    // reason a delay of 0 is raised to one nanosecond: it must expire at once, not switch the
    // timer off. A delay of 2.5 becomes 2 s and 500000000 ns.
    itimerspec spec{};
    if (std::isfinite(seconds)) {
        seconds = std::clamp(seconds, 1e-9, kLongestWait);
        spec.it_value.tv_sec = static_cast<time_t>(seconds);
        spec.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(spec.it_value.tv_sec)) * 1e9);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    timerfd_settime(timerFd_, 0, &spec, nullptr);
}

void TPRunLoop::armClockChangeFd() {
    // An absolute expiry far away with CANCEL_ON_SET: the descriptor becomes
    // readable (ECANCELED) whenever the wall clock is set, so timer waits that
    // were computed from it are recomputed.
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(INT32_MAX);
    timerfd_settime(clockChangeFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

TPRunLoopRunResult TPRunLoop::runInMode(const std::string& mode, TPTimeInterval timeout,
                                        bool returnAfterSourceHandled) {
    checkOwner("runInMode");
    // The deadline is on the monotonic clock, so setting the wall clock does not stretch or
    // shorten the timeout.
    const double deadline = TPMonotonicNow() + std::max(0.0, timeout);  // infinity stays infinity
    modeStack_.push_back(mode);
    struct Pop {
        TPRunLoop* loop;
        ~Pop() {
            loop->modeStack_.pop_back();
            TPLockGuard lock(loop->mutex_);
            // Marking the set dirty makes the outer run rebuild it before its next wait.
            loop->sourcesDirty_ = true;  // an outer run may be in another mode
        }
    } pop{this};

    TPRunLoopRunResult result = TPRunLoopRunResult::TimedOut;
    for (;;) {
        if (stopRequested_.exchange(false, std::memory_order_acq_rel)) return TPRunLoopRunResult::Stopped;

        bool handled = performBlocks(mode);
        handled = fireTimers(mode) || handled;
        // Blocks and timers count as handled work here too, not only descriptor sources.
        if (handled && returnAfterSourceHandled) return TPRunLoopRunResult::HandledSource;
        if (stopRequested_.exchange(false, std::memory_order_acq_rel)) return TPRunLoopRunResult::Stopped;

        // An overdue timer or a passed deadline gives 0 or less, which polls without blocking, so
        // ready descriptors are still served when the timeout is 0.
        double wait = std::min(deadline - TPMonotonicNow(), nextTimerDelay(mode));
        {
            TPLockGuard lock(mutex_);
            // Blocks queued by the callbacks just run must not wait. One queued after this check,
            // or a late stop request, leaves the eventfd readable, so the wait below returns at
            // once.
            for (const auto& b : blocks_)
                if (inMode(b.mode, mode)) wait = 0;
        }
        syncSources(mode);

        epoll_event events[32];
        int count;
        if (wait <= 0) {
            count = epoll_wait(epollFd_, events, 32, 0);
        } else {
            armTimerFd(wait);
            waiting_.store(true, std::memory_order_release);
            count = epoll_wait(epollFd_, events, 32, -1);
            waiting_.store(false, std::memory_order_release);
        }
        if (count < 0) {
            TP_SYSTEM_CHECK(errno == EINTR, "run loop: epoll_wait: %s", strerror(errno));
            // A signal interrupted the wait; events was not filled in, so the pass goes on with
            // none.
            count = 0;
        }
        bool handledSource = false;
        for (int i = 0; i < count; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                drainFd(wakeFd_);
            } else if (tag == kTimerTag) {
                drainFd(timerFd_);
            } else if (tag == kClockChangeTag) {
                drainFd(clockChangeFd_);
                // Nothing else is needed: the next pass calls nextTimerDelay, which measures
                // against the new wall clock.
                armClockChangeFd();
            } else {
                handledSource = handleSource(tag) || handledSource;
            }
        }
        if (handledSource && returnAfterSourceHandled) return TPRunLoopRunResult::HandledSource;
        if (TPMonotonicNow() >= deadline) {
            // Last look: work that arrived with the final wake-up is not left behind.
            if (stopRequested_.exchange(false, std::memory_order_acq_rel)) return TPRunLoopRunResult::Stopped;
            bool late = performBlocks(mode);
            late = fireTimers(mode) || late;
            if (late && returnAfterSourceHandled) return TPRunLoopRunResult::HandledSource;
            return result;
        }
    }
}

void TPRunLoop::run() {
    checkOwner("run");
    // With no deadline, only a stop request ends the loop.
    while (runInMode(kTPRunLoopDefaultMode, INFINITY, false) != TPRunLoopRunResult::Stopped) {
    }
}

bool TPRunLoop::runUntil(TPAbsoluteTime date) {
    checkOwner("runUntil");
    for (;;) {
        // The date is wall-clock time but runInMode counts monotonic time, so the remainder is
        // worked out again after each run in case the clock was set. A date already past returns
        // true without running anything.
        double remaining = date - TPAbsoluteTimeGetCurrent();
        if (remaining <= 0) return true;
        if (runInMode(kTPRunLoopDefaultMode, remaining, false) == TPRunLoopRunResult::Stopped) return false;
    }
}

// For embedding in another event loop: the returned epoll descriptor becomes readable when a
// default-mode source, a timer or a wake-up is ready, and the host then calls dispatchPending. The
// loop still owns the descriptor, so the caller must not close it.
int TPRunLoop::pollDescriptor() {
    checkOwner("pollDescriptor");
    syncSources(kTPRunLoopDefaultMode);
    armTimerFd(nextTimerDelay(kTPRunLoopDefaultMode));
    return epollFd_;
}

void TPRunLoop::dispatchPending() {
    checkOwner("dispatchPending");
    runInMode(kTPRunLoopDefaultMode, 0, false);
    // The run marked the sources dirty and may have changed the timers, so both are set up again
    // for the host's next wait.
    syncSources(kTPRunLoopDefaultMode);
    armTimerFd(nextTimerDelay(kTPRunLoopDefaultMode));
}

// Returns after the first pass that handles a block, timer or source, or when stopped or timed
// out.
TPRunLoopRunResult TPRunLoop::runOnce(TPTimeInterval timeout) {
    return runInMode(kTPRunLoopDefaultMode, timeout, true);
}
