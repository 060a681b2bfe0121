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

#include <mutex>

// std::mutex with the capability attributes (the standard library's own
// mutex carries none), and its scoped guard. Waits on a condition variable
// use native() with std::unique_lock inside functions marked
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

class TP_SCOPED_CAPABILITY TPLockGuard {
public:
    explicit TPLockGuard(TPStdMutex& mutex) TP_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~TPLockGuard() TP_RELEASE() { mutex_.unlock(); }
    TPLockGuard(const TPLockGuard&) = delete;
    TPLockGuard& operator=(const TPLockGuard&) = delete;

private:
    TPStdMutex& mutex_;
};
