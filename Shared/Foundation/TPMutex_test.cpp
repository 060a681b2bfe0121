#include "Shared/Foundation/TPMutex.h"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

#include "Shared/Logging/TPLogSite.h"

// These tests take and release the lock in patterns the analysis cannot follow
// (loops, other threads) or that are wrong on purpose.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {
// Inside a death statement: echo every log message to stderr so that the
// assertion text can be matched whatever the writers do with it.
void echoLogToStderr() {
    TPLogSetObserver([](int, TPLogLevelWord, const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
    });
}

bool takenByAnotherThread(BasicMutex& mutex) {
    bool lockedThere = false, notLockedThere = false;
    std::thread other([&] {
        mutex.lock();
        lockedThere = mutex.isLockedByCurrentThread() && mutex.hasLockCount(1);
        mutex.unlock();
        notLockedThere = mutex.isNotLockedByCurrentThread();
    });
    other.join();
    return lockedThere && notLockedThere;
}
}  // namespace

TEST(BasicMutex, RecursiveLockCountsPerLevelAndFreesAfterTheLastUnlock) {
    for (const char* name : {"TPLogBase", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? name : "(no name)");
        BasicMutex mutex(name, true);
        EXPECT_TRUE(mutex.hasLockCount(0));
        EXPECT_TRUE(mutex.isNotLockedByCurrentThread());
        for (int i = 1; i <= 3; ++i) {
            mutex.lock();
            EXPECT_TRUE(mutex.hasLockCount(i));
        }
        EXPECT_TRUE(mutex.isLockedByCurrentThread());
        bool seenElsewhere = true;
        std::thread other([&] { seenElsewhere = mutex.isLockedByCurrentThread() || !mutex.isNotLockedByCurrentThread(); });
        other.join();
        EXPECT_FALSE(seenElsewhere);
        for (int i = 0; i < 3; ++i) mutex.unlock();
        EXPECT_TRUE(mutex.hasLockCount(0));
        EXPECT_TRUE(mutex.isNotLockedByCurrentThread());
        EXPECT_TRUE(takenByAnotherThread(mutex));
    }
    BasicMutex named("TPBundleKeyValueCache", true);
    EXPECT_STREQ(named.name(), "TPBundleKeyValueCache");
}

TEST(BasicMutex, ExcludesOtherThreadsAndWorksWithConditionVariables) {
    BasicMutex mutex("counter", false);
    long counter = 0;  // guarded by mutex
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                TPMutexLocker locker(mutex);
                counter++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);

    // nativeHandle() is the mutex itself: a condition wait releases it.
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready = false;
    std::thread signaller([&] {
        pthread_mutex_lock(mutex.nativeHandle());
        ready = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(mutex.nativeHandle());
    });
    pthread_mutex_lock(mutex.nativeHandle());
    while (!ready) pthread_cond_wait(&cond, mutex.nativeHandle());
    pthread_mutex_unlock(mutex.nativeHandle());
    signaller.join();
    pthread_cond_destroy(&cond);
}

TEST(BasicMutexDeathTest, BookkeepingErrorsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            echoLogToStderr();
            BasicMutex mutex("free", true);
            mutex.unlock();
        },
        "Assert Failed, .*TPMutex.cpp");
    EXPECT_DEATH(
        {
            echoLogToStderr();
            BasicMutex mutex(nullptr, false);
            mutex.lock();
            mutex.unlock();
            mutex.unlock();
        },
        "Assert Failed, .*TPMutex.cpp");
    // A plain mutex re-entered by its holder would hang; it asserts instead.
    EXPECT_DEATH(
        {
            echoLogToStderr();
            BasicMutex mutex("plain", false);
            mutex.lock();
            mutex.lock();
        },
        "Assert Failed, .*TPMutex.cpp");
    // A recursive mutex unlocked by a thread that does not hold it: the system
    // refuses. (ThreadSanitizer stops at the wrong unlock itself, so the case
    // runs only without it.)
#if defined(__SANITIZE_THREAD__)
    constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    constexpr bool kUnderThreadSanitizer = true;
#else
    constexpr bool kUnderThreadSanitizer = false;
#endif
#else
    constexpr bool kUnderThreadSanitizer = false;
#endif
    if (!kUnderThreadSanitizer) {
        EXPECT_DEATH(
        {
            echoLogToStderr();
            BasicMutex mutex("held", true);
            mutex.lock();
            std::thread other([&] { mutex.unlock(); });
            other.join();
        },
        "Assert Failed, .*TPMutex.cpp");
    }
}
