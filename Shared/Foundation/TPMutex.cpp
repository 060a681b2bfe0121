#include "Shared/Foundation/TPMutex.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Shared/Logging/TPLogSite.h"

// The bookkeeping changes only while the system mutex is held; the queries
// read it without the lock, so the fields are relaxed atomics: same cost as
// plain loads and stores, but without a data race.
struct BasicMutex::State {
    pthread_mutex_t mutex;
    std::atomic<int32_t> lockCount{0};
    std::atomic<pthread_t> owner{0};  // 0: none
    bool hasOwner() const { return owner.load(std::memory_order_relaxed) != pthread_t{}; }
    char* name = nullptr;
    bool recursive = false;
};

BasicMutex::BasicMutex(const char* name, bool recursive) : state_(new State) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    if (recursive) pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&state_->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    TP_ASSERT(rc == 0);
    state_->recursive = recursive;
    if (name) state_->name = strdup(name);
}

BasicMutex::~BasicMutex() {
    pthread_mutex_destroy(&state_->mutex);
    free(state_->name);
    delete state_;
}

void BasicMutex::lock() {
    // A plain mutex re-entered by its holder would hang for ever in the
    // system call; the bookkeeping can tell, so it fails the assertion instead.
    TP_ASSERT(state_->recursive || !isLockedByCurrentThread());
    TP_ASSERT(pthread_mutex_lock(&state_->mutex) == 0);
    int32_t count = state_->lockCount.load(std::memory_order_relaxed);
    TP_ASSERT(count >= 0);
    if (count == 0)
        TP_ASSERT(!state_->hasOwner());
    else
        TP_ASSERT(pthread_equal(state_->owner.load(std::memory_order_relaxed), pthread_self()));
    state_->lockCount.store(count + 1, std::memory_order_relaxed);
    state_->owner.store(pthread_self(), std::memory_order_relaxed);
}

bool BasicMutex::tryLock() {
    int rc = pthread_mutex_trylock(&state_->mutex);
    if (rc == EBUSY) return false;
    TP_ASSERT(rc == 0);
    int32_t count = state_->lockCount.load(std::memory_order_relaxed);
    TP_ASSERT(count >= 0);
    state_->lockCount.store(count + 1, std::memory_order_relaxed);
    state_->owner.store(pthread_self(), std::memory_order_relaxed);
    return true;
}

void BasicMutex::unlock() {
    int32_t count = state_->lockCount.load(std::memory_order_relaxed);
    TP_ASSERT(count > 0);
    state_->lockCount.store(count - 1, std::memory_order_relaxed);
    if (count - 1 == 0) state_->owner.store(pthread_t{}, std::memory_order_relaxed);
    TP_ASSERT(pthread_mutex_unlock(&state_->mutex) == 0);
}

bool BasicMutex::hasLockCount(int count) { return state_->lockCount.load(std::memory_order_relaxed) == count; }

bool BasicMutex::isLockedByCurrentThread() {
    return state_->hasOwner() && pthread_equal(state_->owner.load(std::memory_order_relaxed), pthread_self());
}

bool BasicMutex::isNotLockedByCurrentThread() { return !isLockedByCurrentThread(); }

pthread_mutex_t* BasicMutex::nativeHandle() { return &state_->mutex; }

const char* BasicMutex::name() const { return state_->name; }
