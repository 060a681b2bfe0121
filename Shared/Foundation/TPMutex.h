// The library's own lock. BasicMutex is a named system mutex, recursive or
// not, that records which thread holds it and how often; any inconsistency in
// that record is a programming error that ends the process through the
// assertion of the log front end.
//
// Callers lock and unlock explicitly in pairs (or use TPMutexLocker) on every
// exit path of the guarded code.
#pragma once

#include <pthread.h>

#include "System/Base/TPThreadAnnotations.h"

// A private base that takes away copying and assignment.
class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

class TP_CAPABILITY("mutex") Mutex {
public:
    virtual ~Mutex() = default;
    // Blocks until the calling thread holds the lock. Any thread.
    virtual void lock() TP_ACQUIRE() = 0;
    // Releases one level of the lock. Only on the holding thread.
    virtual void unlock() TP_RELEASE() = 0;
    // The three queries read the bookkeeping without the lock: exact only
    // about the calling thread's own holding. Any thread.
    virtual bool hasLockCount(int count) = 0;
    virtual bool isLockedByCurrentThread() = 0;
    virtual bool isNotLockedByCurrentThread() = 0;
    // The underlying system mutex, for waiting on a condition variable.
    virtual pthread_mutex_t* nativeHandle() = 0;
};

class BasicMutex : public Mutex, private NonCopyable {
public:
    // `name` may be null; it is copied.
    BasicMutex(const char* name, bool recursive);
    ~BasicMutex() override;

    void lock() override TP_ACQUIRE();
    // Takes the lock only when that needs no wait; true when taken.
    bool tryLock() TP_TRY_ACQUIRE(true);
    void unlock() override TP_RELEASE();
    bool hasLockCount(int count) override;
    bool isLockedByCurrentThread() override;
    bool isNotLockedByCurrentThread() override;
    pthread_mutex_t* nativeHandle() override;

    // The name given at construction, or null.
    const char* name() const;

private:
    struct State;
    State* state_;  // owned; created by the constructor, freed by the destructor
};

// Holds a Mutex for its scope.
class TP_SCOPED_CAPABILITY TPMutexLocker : private NonCopyable {
public:
    explicit TPMutexLocker(Mutex& mutex) TP_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~TPMutexLocker() TP_RELEASE() { mutex_.unlock(); }

private:
    Mutex& mutex_;
};
