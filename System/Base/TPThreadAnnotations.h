// Clang thread-safety analysis attributes. Under clang with -Wthread-safety the
// compiler checks that guarded members are only touched with their lock held;
// other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TP_THREAD_ANNOTATION(x)
#endif

#define TP_CAPABILITY(name) TP_THREAD_ANNOTATION(capability(name))
#define TP_SCOPED_CAPABILITY TP_THREAD_ANNOTATION(scoped_lockable)
#define TP_GUARDED_BY(x) TP_THREAD_ANNOTATION(guarded_by(x))
#define TP_PT_GUARDED_BY(x) TP_THREAD_ANNOTATION(pt_guarded_by(x))
#define TP_ACQUIRED_BEFORE(...) TP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TP_ACQUIRED_AFTER(...) TP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TP_REQUIRES(...) TP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TP_EXCLUDES(...) TP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TP_ACQUIRE(...) TP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TP_RELEASE(...) TP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TP_TRY_ACQUIRE(...) TP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TP_RETURN_CAPABILITY(x) TP_THREAD_ANNOTATION(lock_returned(x))
#define TP_NO_THREAD_SAFETY_ANALYSIS TP_THREAD_ANNOTATION(no_thread_safety_analysis)

#include <chrono>
#include <condition_variable>
#include <mutex>

// std::mutex with the capability attributes (the standard library's own
// mutex carries none), and its scoped guards. TPUniqueLock can be released
// early and waited on with a condition variable; waits written with
// native() and std::unique_lock belong in functions marked
// TP_NO_THREAD_SAFETY_ANALYSIS.
class TP_CAPABILITY("mutex") TPStdMutex {
public:
    void lock() TP_ACQUIRE() { mutex_.lock(); }
    void unlock() TP_RELEASE() { mutex_.unlock(); }
    bool try_lock() TP_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// std::recursive_mutex with the capability attributes, for locks the same
// thread re-enters (the analysis itself does not track re-entry).
class TP_CAPABILITY("mutex") TPStdRecursiveMutex {
public:
    void lock() TP_ACQUIRE() { mutex_.lock(); }
    void unlock() TP_RELEASE() { mutex_.unlock(); }
    bool try_lock() TP_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds either mutex for its scope.
template <class Mutex>
class TP_SCOPED_CAPABILITY TPLockGuard {
public:
    explicit TPLockGuard(Mutex& mutex) TP_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~TPLockGuard() TP_RELEASE() { mutex_.unlock(); }
    TPLockGuard(const TPLockGuard&) = delete;
    TPLockGuard& operator=(const TPLockGuard&) = delete;

private:
    Mutex& mutex_;
};

// A scoped hold that can be released and taken again, and on which a
// condition variable waits. The analysis treats the mutex as held across a
// wait (it is held again when the wait returns), so the condition is tested
// in the caller's loop, not in a predicate lambda the analysis cannot see into.
class TP_SCOPED_CAPABILITY TPUniqueLock {
public:
    explicit TPUniqueLock(TPStdMutex& mutex) TP_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~TPUniqueLock() TP_RELEASE() {}
    TPUniqueLock(const TPUniqueLock&) = delete;
    TPUniqueLock& operator=(const TPUniqueLock&) = delete;

    void lock() TP_ACQUIRE() { lock_.lock(); }
    void unlock() TP_RELEASE() { lock_.unlock(); }

    // One wait: returns on a notification, spuriously, or at `deadline`
    // (false once it has passed).
    void wait(std::condition_variable& changed) { changed.wait(lock_); }
    template <class Clock, class Duration>
    bool waitUntil(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline) {
        return changed.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> lock_;
};
