/*
 * Tests when a persistent store writes its property list, where it puts the file and what a
 * refresh does to unsaved changes. The fixture points the directory variables at a private
 * temporary root before a store is made and puts them back afterwards, so paths can be compared
 * exactly. A typical case changes a store, saves it by call, destruction, interval or timer, and
 * then checks the dirty flag, the file or a second store opened under the same name. The timer
 * case also installs a run loop and a manual clock, so time moves only when the test advances it.
 */
#include "Daemon/Utilities/TPPersistentStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "System/RunLoop/TPRunLoop.h"
#include "System/RunLoop/TPRunLoopTimer.h"
#include "Testing/TPLogCapture.h"

namespace fs = std::filesystem;

namespace {

// Replaces the process-wide absolute time source for as long as the object lives. The constructor
// keeps the source it displaced and the destructor puts that one back, so nested clocks must be
// destroyed in reverse order.
class ManualClock : public TPAbsoluteTimeSource {
public:
    explicit ManualClock(double start) : now_(start) { previous_ = TPClockSetAbsoluteTimeSource(this); }
    ~ManualClock() override { TPClockSetAbsoluteTimeSource(previous_); }
    TPAbsoluteTime now() override { return now_.load(); }
    void advance(double seconds) { now_ = now_.load() + seconds; }

private:
    std::atomic<double> now_;
    TPAbsoluteTimeSource* previous_;
};

// Points the home, cache, temporary and framework directories at a private
// directory for the test's life.
class PersistentStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* name : {"HOME", "XDG_CACHE_HOME", "TMPDIR", "TERRAPOS_FRAMEWORK_BUNDLE"}) {
            const char* old = std::getenv(name);
            // Saved before the first setenv below. An empty optional means the variable was not
            // set, which TearDown must tell apart from one set to an empty string.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        fs::create_directories(root_ / "home");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        setenv("TERRAPOS_FRAMEWORK_BUNDLE", (root_ / "Terrapos.framework").c_str(), 1);
        fs::create_directories(root_ / "tmp");
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path cacheFile(const char* name) const { return root_ / "cache" / "terrapos" / (std::string(name) + ".plist"); }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    TPLogCapture log_;
};

TEST_F(PersistentStoreTest, WritesOnlyOnRequestOrDestructionByDefault) {
    {
        TPPersistentStore store(nullptr, "lazy", TPPersistentStore::kDomainMutable, 0);
        EXPECT_EQ(store.path(), cacheFile("lazy").string());
        EXPECT_TRUE(store.empty());
        EXPECT_FALSE(store.isDirty());
        // A negative interval means that no change is written by itself; the later cases use 0 for
        // writing at once and 10 for a timer.
        EXPECT_EQ(store.storeInterval(), -1.0);
        store.set("a", 1);
        EXPECT_TRUE(store.isDirty());
        EXPECT_FALSE(fs::exists(store.path()));
        ASSERT_TRUE(store.store());
        EXPECT_FALSE(store.isDirty());
        EXPECT_TRUE(fs::exists(store.path()));
        EXPECT_TRUE(log_.contains("lazy stored to disk " + store.path()));

        // Clean: nothing is written.
        fs::remove(store.path());
        // Returns true although nothing is written; the file removed just before would reappear if
        // it were.
        EXPECT_TRUE(store.store());
        EXPECT_FALSE(fs::exists(store.path()));
        store.set("b", 2);
    }
    // Destruction stored the change.
    TPPersistentStore reopened(nullptr, "lazy", TPPersistentStore::kDomainMutable, 0);
    int value = 0;
    EXPECT_TRUE(reopened.get("b", value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(reopened.isDirty());
}

TEST_F(PersistentStoreTest, IntervalZeroWritesEveryChangeAndPlistutilReadsIt) {
    TPPersistentStore store(nullptr, "eager", TPPersistentStore::kDomainMutable, 0);
    // Interval 0 needs no timer, so both pointer arguments can be null.
    store.setStoreInterval(0, nullptr, nullptr);
    store.set("count", 1);
    EXPECT_FALSE(store.isDirty());
    TPPersistentStore reader(nullptr, "eager", TPPersistentStore::kDomainMutable, 0);
    int value = 0;
    EXPECT_TRUE(reader.get("count", value));
    EXPECT_EQ(value, 1);
    store.set("count", 2);
    store.set("name", std::string("shop & <tag>"));
    // The reader loaded count as 1 when it was constructed and does not follow the file, so it
    // sees 2 only after a refresh.
    ASSERT_TRUE(reader.refresh());
    EXPECT_TRUE(reader.get("count", value));
    EXPECT_EQ(value, 2);

    // Placed after the checks that need no tool, so they still run where plistutil is not
    // installed.
    if (access("/usr/bin/plistutil", X_OK) != 0) GTEST_SKIP() << "plistutil not installed";
    fs::path xml = root_ / "out.xml";
    std::string command = "/usr/bin/plistutil -i '" + store.path() + "' -o '" + xml.string() + "' -f xml";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(xml);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("<key>count</key>"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("<integer>2</integer>"), std::string::npos);
    // The ampersand and the angle brackets must come out escaped, or the XML would not be well
    // formed.
    EXPECT_NE(text.str().find("shop &amp; &lt;tag&gt;"), std::string::npos);
}

TEST_F(PersistentStoreTest, FrameworkDataSetIsNotChangeable) {
    // The directory exists, so the missing file checked below comes from the refusal and not from
    // a missing parent.
    fs::create_directories(root_ / "Terrapos.framework" / "Support");
    TPPersistentStore data(nullptr, "shipped", TPPersistentStore::kDomainFramework, 0);
    EXPECT_EQ(data.directory(), (root_ / "Terrapos.framework" / "Support").string() + "/");
    data.set("k", 1);
    EXPECT_FALSE(data.store());
    EXPECT_TRUE(log_.contains("data set shipped is not changeable - not storing"));
    EXPECT_FALSE(fs::exists(data.path()));

    // Value 7 is cast in to reach the unknown domain case, which logs and leaves the directory
    // empty, so the path is the bare file name. The store is never changed, so its destruction has
    // nothing to write to that relative path.
    TPPersistentStore unknown(nullptr, "odd", static_cast<TPPersistentStore::Domain>(7), 0);
    EXPECT_TRUE(log_.contains("Unknown persistent domain: 7"));
    EXPECT_EQ(unknown.path(), "odd.plist");
}

TEST_F(PersistentStoreTest, RefreshDiscardsChanges) {
    TPPersistentStore store(nullptr, "refresh", TPPersistentStore::kDomainMutable, 0);
    store.set("k", 1);
    ASSERT_TRUE(store.store());
    store.set("k", 5);
    // The file holds 1 and memory holds 5; the refresh warns, then lets the file win and clears
    // the dirty flag.
    EXPECT_TRUE(store.refresh());
    EXPECT_TRUE(log_.contains("persistent store refresh has been modified - refreshing will lose changes"));
    int value = 0;
    EXPECT_TRUE(store.get("k", value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(store.isDirty());
    // A store whose file is gone refreshes to empty.
    fs::remove(store.path());
    store.set("x", 1);
    // False reports that no file was read, yet the unsaved x is dropped as well. Because the store
    // is then not dirty, its destructor does not bring the file back.
    EXPECT_FALSE(store.refresh());
    EXPECT_TRUE(store.empty());
    EXPECT_FALSE(store.isDirty());
}

TEST_F(PersistentStoreTest, MutableDirectories) {
    EXPECT_EQ(TPPersistentStore::getMutableStorePath(2), (root_ / "home").string() + "/");
    TPPersistentStore home(nullptr, "inhome", TPPersistentStore::kDomainMutable, 2);
    EXPECT_EQ(home.path(), (root_ / "home").string() + "/inhome.plist");

    std::string temporary = TPPersistentStore::getMutableStorePath(1);
    // The effective user id in the name gives users who share a temporary directory separate
    // stores.
    EXPECT_EQ(temporary, (root_ / "tmp").string() + "/terrapos-" + std::to_string(geteuid()) + "/");
    struct stat st;
    ASSERT_EQ(::stat(temporary.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A directory others may write (planted before us) is refused.
    ASSERT_EQ(::chmod(temporary.c_str(), 0777), 0);
    // An empty path is the refusal; the existing directory is neither used nor repaired.
    EXPECT_EQ(TPPersistentStore::getMutableStorePath(1), "");
    EXPECT_TRUE(log_.contains(std::string("could not create persistent store directory (") + std::strerror(EPERM) +
                              ")"));
    ::chmod(temporary.c_str(), 0700);
}

TEST_F(PersistentStoreTest, TimerStoresOnTheLibraryRunLoop) {
    auto loop = TPRunLoop::current();
    // Installed before the store sets its interval, because the timer is added to this loop.
    TPCommonSetRunLoop(loop);
    ManualClock clock(1000.0);
    {
        TPPersistentStore store(nullptr, "timed", TPPersistentStore::kDomainMutable, 0);
        store.setStoreInterval(10, &TPPersistentStore::storeTimerCallback, nullptr);
        auto timer = store.timer();
        ASSERT_TRUE(timer);
        EXPECT_TRUE(loop->containsTimer(timer, kTPRunLoopDefaultMode));
        // The clock starts at 1000, so an interval of 10 gives 1010.
        EXPECT_EQ(timer->fireDate(), 1010.0);
        clock.advance(3);
        store.setStoreInterval(10, &TPPersistentStore::storeTimerCallback, nullptr);
        EXPECT_EQ(store.timer(), timer);  // one timer; only its fire date moved
        // The clock is at 1003 now, and the new interval counts from there: 1003 + 10 = 1013.
        EXPECT_EQ(timer->fireDate(), 1013.0);

        store.set("k", 1);
        loop->runOnce(0);
        EXPECT_TRUE(store.isDirty());  // not due yet
        // Moves the clock from 1003 to 1013, exactly the fire date, so a timer is due when the two
        // are equal.
        clock.advance(10);
        loop->runOnce(0);
        EXPECT_FALSE(store.isDirty());
        EXPECT_TRUE(fs::exists(store.path()));
        // The save happened at 1013, so the next one is due at 1013 + 10.
        EXPECT_EQ(timer->fireDate(), 1023.0);  // rescheduled by the store

        store.disableAutoStore();
        EXPECT_FALSE(store.timer());
        // The test's own reference keeps the timer object alive, so it can check that the store
        // invalidated it and did not merely let go of it.
        EXPECT_FALSE(timer->isValid());
        EXPECT_FALSE(loop->containsTimer(timer, kTPRunLoopDefaultMode));
        EXPECT_TRUE(log_.contains("disabling auto-store for timed"));
        store.set("k", 2);  // interval 0 now: stored at once
        EXPECT_FALSE(store.isDirty());
    }
    // Cleared after the store's scope has ended, so the store never outlives the loop setting its
    // timer relied on.
    TPCommonSetRunLoop(nullptr);
}

}  // namespace
