/*
 * Exercises posting and observing against real files, inotify and forked processes. Most tests
 * create observers with counting callbacks, post, and wait for the expected counts; where an extra
 * callback would be an error, they then call drain(), often after a short sleep, and check the
 * counts again. They cover directories that appear late or vanish, the single shared instance,
 * fork, and names or files that must be refused. The instance belongs to the whole process, so the
 * tests that count inotify descriptors expect no observers left over from elsewhere.
 */
#include "System/Notify/TPNotify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "System/IPC/TPIPCPaths.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

class TPNotifyTest : public TPIPCTestEnvironment {
protected:
    // The init function is global to the process; left in place, it would make later tests run
    // into an exhausted budget.
    void TearDown() override {
        TPNotifySetInitFunction(nullptr);
        TPIPCTestEnvironment::TearDown();
    }
};

// The inotify instances this process holds.
int inotifyInstances() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor closed between listing and reading gives an empty path
        // instead of an exception.
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == "anon_inode:inotify") ++count;
    }
    return count;
}

// Opens real instances while any are left of a budget, then fails as the
// per-user limit does.
std::atomic<int> gInstancesLeft{0};
int limitedInit(int flags) {
    // fetch_sub returns the value before the subtraction: with 1 left, the first call sees 1 and
    // opens, the second sees 0 and fails.
    if (gInstancesLeft.fetch_sub(1) > 0) return inotify_init1(flags);
    errno = EMFILE;
    return -1;
}

TEST_F(TPNotifyTest, ObserverStartedBeforeTheDirectoryExistsSeesAPostFromAnotherProcess) {
    std::string dir = TPIPCNotificationDirectory(true);
    struct stat st;
    ASSERT_NE(stat(dir.c_str(), &st), 0);  // nothing there yet
    std::atomic<int> fired{0};
    std::atomic<int> other{0};
    auto observer = TPNotifyObserver::create("com.orvane.test.started", true, queue_, [&](const std::string& name) {
        EXPECT_TRUE(queue_->isCurrent());
        EXPECT_EQ(name, "com.orvane.test.started");
        ++fired;
    });
    ASSERT_TRUE(observer);
    auto unrelated = TPNotifyObserver::create("com.orvane.test.other", true, queue_, [&](const std::string&) { ++other; });
    ASSERT_TRUE(unrelated) << std::strerror(errno);
    // Per-user observers live apart from system-wide ones.
    std::atomic<int> user{0};
    auto userObserver =
        TPNotifyObserver::create("com.orvane.test.started", false, queue_, [&](const std::string&) { ++user; });
    ASSERT_TRUE(userObserver);

    pid_t child = fork();
    // _exit skips the destructors and exit handlers that the child has copied from the test
    // process.
    if (child == 0) _exit(TPNotifyPost("com.orvane.test.started") ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Waits for the expected callback first, so the zero counts below are checked after the post
    // has been delivered.
    ASSERT_TRUE(TPWaitUntil([&] { return fired.load() == 1; }, 2.0));
    drain();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(user.load(), 0);

    // Every observer of the name sees it; after cancel() nothing more arrives.
    std::atomic<int> second{0};
    // The file from the first post already exists, but create() does not report it, so this
    // observer counts only the posts that follow.
    auto another = TPNotifyObserver::create("com.orvane.test.started", true, queue_, [&](const std::string&) { ++second; });
    ASSERT_TRUE(TPNotifyPost("com.orvane.test.started"));
    // Both counts must arrive before the next post, since posts in quick succession may merge into
    // one callback.
    ASSERT_TRUE(TPWaitUntil([&] { return fired.load() == 2 && second.load() == 1; }, 2.0));
    observer->cancel();
    ASSERT_TRUE(TPNotifyPost("com.orvane.test.started"));
    // The remaining observer proves that the post was delivered, so the unchanged count of the
    // cancelled one means something.
    ASSERT_TRUE(TPWaitUntil([&] { return second.load() == 2; }, 2.0));
    drain();
    EXPECT_EQ(fired.load(), 2);
}

TEST_F(TPNotifyTest, ADirectoryRemovedAndMadeAgainIsWatchedAgain) {
    std::string dir = TPIPCNotificationDirectory(true);
    std::string runtime = TPIPCRuntimeDirectory(true);
    // Made beforehand, so both observers start on the directory itself and fall back only when it
    // is removed.
    ASSERT_TRUE(TPIPCEnsureDirectory(dir, 0755));
    std::atomic<int> fired{0};
    auto observer = TPNotifyObserver::create("com.orvane.test.again", true, queue_, [&](const std::string&) { ++fired; });
    ASSERT_TRUE(observer);
    // A second observer shares the directory's watch and moves with it.
    std::atomic<int> twin{0};
    auto twinObserver =
        TPNotifyObserver::create("com.orvane.test.again", true, queue_, [&](const std::string&) { ++twin; });
    ASSERT_TRUE(twinObserver);
    struct Row {
        const char* what;
        bool removeRuntime;  // the whole runtime directory, or only the notification one
        bool waitBeforePost;  // the observer is back at the directory before the post
    } rows[] = {{"notify directory", false, true}, {"runtime directory", true, true}, {"post races the watch", true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::error_code ec;
        std::filesystem::remove_all(row.removeRuntime ? runtime : dir, ec);
        drain();
        int before = fired.load();
        int twinBefore = twin.load();
        if (row.waitBeforePost) {
            ASSERT_TRUE(TPIPCEnsureDirectory(dir, 0755));
            // Gives the I/O thread time to move the watches down; otherwise this row could turn
            // into the racing one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(TPNotifyPost("com.orvane.test.again"));  // makes the directories when missing
        ASSERT_TRUE(TPWaitUntil([&] { return fired.load() == before + 1 && twin.load() == twinBefore + 1; }, 2.0));
        // Time for a second callback to show up, as would happen if re-arming and the file's close
        // event each reported the same post.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        drain();
        EXPECT_EQ(fired.load(), before + 1) << "one post, one callback";
        EXPECT_EQ(twin.load(), twinBefore + 1);
    }
    // The text comes from armLocked() when it settles for a parent directory.
    EXPECT_TRUE(logged("is missing; watching"));
}

TEST_F(TPNotifyTest, ObserversShareOneInstanceAndCancellingOneKeepsTheOthers) {
    // Room for one instance only, as for a user at the limit save one.
    gInstancesLeft = 1;
    // With a budget of 1, a second observer could not be created if each opened an instance of its
    // own.
    TPNotifySetInitFunction(&limitedInit);
    const std::string shared = "com.orvane.test.shared", other = "com.orvane.test.other";
    struct Row {
        std::string name;
        bool privileged;
        std::atomic<int> fired{0};
        std::shared_ptr<TPNotifyObserver> observer;
    } rows[] = {{shared, true, {0}, nullptr}, {shared, true, {0}, nullptr}, {shared, true, {0}, nullptr},
                 {shared, false, {0}, nullptr}, {other, true, {0}, nullptr}};
    for (Row& row : rows) {
        // The callback refers to its row in the array, so rows must stay in place while the
        // observers live.
        row.observer =
            TPNotifyObserver::create(row.name, row.privileged, queue_, [&row](const std::string&) { ++row.fired; });
        ASSERT_TRUE(row.observer) << std::strerror(errno);
    }
    EXPECT_EQ(inotifyInstances(), 1);
    auto counts = [&] {
        std::vector<int> out;
        for (const Row& row : rows) out.push_back(row.fired.load());
        return out;
    };

    ASSERT_TRUE(TPNotifyPost(shared));
    // The three system-wide observers of the name hear the post; the per-user one and the one with
    // another name do not.
    ASSERT_TRUE(TPWaitUntil([&] { return counts() == std::vector<int>{1, 1, 1, 0, 0}; }, 2.0));
    // One cancelled and one destroyed: the others keep the shared watch.
    rows[1].observer->cancel();
    rows[2].observer.reset();
    ASSERT_TRUE(TPNotifyPost(shared));
    ASSERT_TRUE(TPNotifyPost(shared, false));
    ASSERT_TRUE(TPNotifyPost(other));
    // Row 0 goes from 1 to 2, the cancelled and the destroyed rows stay at 1, and the last two
    // each hear the post meant for them.
    ASSERT_TRUE(TPWaitUntil([&] { return counts() == std::vector<int>{2, 1, 1, 1, 1}; }, 2.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drain();
    EXPECT_EQ(counts(), (std::vector<int>{2, 1, 1, 1, 1}));

    // The last observer gone, the instance closes; with none to be had the
    // next observer fails as before.
    for (Row& row : rows) row.observer.reset();
    EXPECT_EQ(inotifyInstances(), 0);
    // Cleared first, so the EMFILE below must come from this call. The only instance in the budget
    // was spent on the first row, and closing it gives nothing back.
    errno = 0;
    EXPECT_EQ(TPNotifyObserver::create(shared, true, queue_, [](const std::string&) {}), nullptr);
    EXPECT_EQ(errno, EMFILE);
}

TEST_F(TPNotifyTest, TwoThousandObserversInOneProcessAllHearTheirName) {
    constexpr int kObservers = 2000;  // past any per-user instance limit
    std::atomic<int> heardA{0}, heardB{0};
    std::vector<std::shared_ptr<TPNotifyObserver>> observers;
    for (int i = 0; i < kObservers; ++i) {
        // Even numbers take one name and odd numbers the other, 1000 observers each.
        const bool a = i % 2 == 0;
        observers.push_back(TPNotifyObserver::create(a ? "com.orvane.test.a" : "com.orvane.test.b", true, queue_,
                                                     [&heardA, &heardB, a](const std::string&) { ++(a ? heardA : heardB); }));
        ASSERT_TRUE(observers.back()) << i << ": " << std::strerror(errno);
    }
    EXPECT_EQ(inotifyInstances(), 1);
    ASSERT_TRUE(TPNotifyPost("com.orvane.test.a"));
    ASSERT_TRUE(TPWaitUntil([&] { return heardA.load() == kObservers / 2; }, 20.0)) << heardA.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drain();
    EXPECT_EQ(heardA.load(), kObservers / 2);
    // Both names share one directory watch, so these observers were handed the event too and had
    // to drop it by its name.
    EXPECT_EQ(heardB.load(), 0);
}

TEST_F(TPNotifyTest, AForkedChildLeavesTheParentsObserversAlone) {
    std::atomic<int> fired{0};
    auto observer = TPNotifyObserver::create("com.orvane.test.fork", true, queue_, [&](const std::string&) { ++fired; });
    ASSERT_TRUE(observer);
    // The child's copy shares the instance and the I/O loop's epoll set with
    // the parent; dropping it there must not remove the parent's watch or
    // registration.
    pid_t child = fork();
    if (child == 0) {
        // leave() finds that another process opened the instance, closes the child's descriptor
        // and returns without removing a watch or a registration.
        observer->cancel();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(TPNotifyPost("com.orvane.test.fork"));
    // Had the child removed the shared watch, this post would raise no event and the wait would
    // run out.
    EXPECT_TRUE(TPWaitUntil([&] { return fired.load() == 1; }, 2.0));
}

TEST_F(TPNotifyTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
    // Covers the empty name, the directory and its parent, slashes in each position, control
    // characters, and bytes that cannot occur in UTF-8.
    const char* rows[] = {"", ".", "..", "a/b", "../escape", "/abs", "line\nbreak", "tab\there", "del\x7f",
                          "\xff\xfe"};
    for (const char* name : rows) {
        SCOPED_TRACE(name);
        // Cleared for each name, so a leftover EINVAL cannot satisfy the check.
        errno = 0;
        EXPECT_FALSE(TPNotifyPost(name));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(TPNotifyObserver::create(name, true, queue_, [](const std::string&) {}), nullptr);
    }
    // 255 bytes is the longest file name Linux accepts, so the limit is tested from both sides.
    EXPECT_FALSE(TPNotifyPost(std::string(256, 'a')));
    EXPECT_TRUE(TPNotifyPost(std::string(255, 'a')));
    EXPECT_TRUE(TPNotifyPost("..."));  // dots alone are a name, not a parent
}

TEST_F(TPNotifyTest, PostDoesNotFollowAPlantedLink) {
    std::string dir = TPIPCNotificationDirectory(true);
    ASSERT_TRUE(TPIPCEnsureDirectory(dir, 0755));
    std::string target = dir_ + "/victim";
    int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/com.orvane.test.link").c_str()), 0);
    // The open refuses a symlink as the last part of the path, so the post fails before the
    // truncation and the target keeps its 4 bytes.
    EXPECT_FALSE(TPNotifyPost("com.orvane.test.link"));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // A FIFO in its place neither blocks the poster nor counts as a post.
    ASSERT_EQ(mkfifo((dir + "/com.orvane.test.fifo").c_str(), 0600), 0);
    // No reader has this FIFO open, so a non-blocking open for writing fails at once instead of
    // waiting for one.
    EXPECT_FALSE(TPNotifyPost("com.orvane.test.fifo"));
}

}  // namespace
