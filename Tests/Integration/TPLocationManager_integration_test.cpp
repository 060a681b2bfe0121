// The location manager end to end against a real terraposd: a delegate on a
// thread running its run loop receives the daemon's fixes oldest first, a
// repeated fix is dropped, a two-fix batch is always delivered, a new desired
// accuracy reaches the daemon truncated, an authorization change arrives
// once, and after the daemon is killed and restarted locations flow again
// with no call by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Testing/TPClientTestSupport.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "MiG/TPMigServicePort.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

// Only latitude and timestamp vary, so two calls with the same arguments give equal records. The
// repeat test relies on this to send the very same fix twice.
TPClientLocation fix(double latitude, double timestamp) {
    TPClientLocation record = kTPClientLocationInvalid;
    record.coordinate = {latitude, 13.4};
    record.horizontalAccuracy = 6.0;
    record.altitude = 30.0;
    record.verticalAccuracy = 4.0;
    record.speed = 1.5;
    record.course = 45.0;
    record.timestamp = timestamp;
    return record;
}

// What the delegate saw, from the manager's thread.
struct Seen {
    // Guards the three vectors below: the delegate appends to them on the manager's thread while
    // the test thread polls the counts.
    std::mutex mutex;
    std::vector<std::vector<double>> batches;
    std::vector<int32_t> statuses;
    // One entry per callback of either kind, so a single loop can check where all of them ran.
    std::vector<std::thread::id> threads;

    // Takes the mutex itself, and std::mutex is not recursive, so neither count may be called
    // while the lock is held.
    size_t batchCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return batches.size();
    }
    size_t statusCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size();
    }
};

class TPLocationManagerEndToEndTest : public TPDaemonTest {
protected:
    TPLocationManagerEndToEndTest() : TPDaemonTest({.prefix = "tp-manager-e2e", .noAgent = true, .start = true}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        TPServicePortCacheClear();

        // Both handlers are filled in before setDelegate() below, so no callback can meet an empty
        // one.
        delegate_.didUpdateLocations = [this](TPLocationManager&, const std::vector<TPLocationRef>& locations) {
            std::vector<double> latitudes;
            for (const auto& l : locations) latitudes.push_back(l->coordinate().latitude);
            std::lock_guard<std::mutex> lock(seen_.mutex);
            seen_.batches.push_back(latitudes);
            seen_.threads.push_back(std::this_thread::get_id());
        };
        delegate_.didChangeAuthorizationStatus = [this](TPLocationManager&, int32_t status) {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            seen_.statuses.push_back(status);
            seen_.threads.push_back(std::this_thread::get_id());
        };
        // Created on thread_, whose run loop is where the callbacks are expected. The assertion
        // after it reads manager_ without a lock and so relies on perform() returning only once
        // the block has run.
        thread_.perform([this] {
            manager_ = TPLocationManager::initWithEffectiveBundleIdentifier(TPStr("com.example.manager-e2e"));
            if (manager_) manager_->setDelegate(&delegate_);
        });
        ASSERT_NE(manager_, nullptr);
        // The tests expect a message to reach exactly one session, so none may start before the
        // manager's session is registered.
        ASSERT_TRUE(TPWaitUntil([&] { return registeredSession() != 0; })) << daemon_->log();
    }
    void TearDown() override {
        // The manager is released on its own thread, which must happen before the join: afterwards
        // nothing can run there.
        thread_.perform([this] { manager_.reset(); });
        thread_.join();
        TPDaemonTest::TearDown();
        TPServicePortCacheClear();
    }

    // Zero stands for "none registered yet", which lets SetUp() poll this.
    uint64_t registeredSession() {
        for (const auto& s : daemon_->sessions())
            if (s.registered) return s.id;
        return 0;
    }

    // The location subscription of the registered session (empty when none).
    TPNameValuePair locationSubscription() {
        for (const auto& s : daemon_->sessions()) {
            auto it = s.subscriptions.find(kTPConnectionMessageLocation);
            if (s.registered && it != s.subscriptions.end()) return it->second;
        }
        return TPNameValuePair();
    }
    // A missing session, subscription or key leaves the flag false, so this can be polled from
    // before the manager has connected.
    bool subscribed() {
        bool subscribe = false;
        return locationSubscription().get(kTPConnectionMessageSubscribeKey, subscribe) && subscribe;
    }

    long pushLocation(const TPClientLocation& record) { return daemon_->pushLocation(record); }

    // Waits until the daemon itself lists the subscription; a fix pushed earlier would be handed
    // to no session and the tests' check for 1 would fail.
    void startUpdating() {
        manager_->startUpdatingLocation();
        ASSERT_TRUE(TPWaitUntil([&] { return subscribed(); })) << daemon_->log();
    }

    TPClientTestThread thread_;
    TPLocationManagerDelegate delegate_;
    Seen seen_;
    // Declared last and therefore destroyed first, while the delegate and the record it writes to
    // still exist.
    TPLocationManagerRef manager_;
};

TEST_F(TPLocationManagerEndToEndTest, FixesArriveOldestFirstAndARepeatIsDropped) {
    startUpdating();
    ASSERT_EQ(pushLocation(fix(52.50, 100.0)), 1);
    ASSERT_TRUE(TPWaitUntil([&] { return seen_.batchCount() == 1; }));
    // The repeat is dropped; the next different fix gets through after it.
    ASSERT_EQ(pushLocation(fix(52.50, 100.0)), 1);
    // The daemon counts the repeat as handed out too, so the drop happens on the manager's side.
    // Had it been delivered, it would be the second batch, and the check for 52.51 there would
    // fail.
    ASSERT_EQ(pushLocation(fix(52.51, 101.0)), 1);
    ASSERT_TRUE(TPWaitUntil([&] { return seen_.batchCount() == 2; }));

    // A two-fix batch whose newest equals the cache is still delivered, in order.
    TPClientLocation batch[2] = {fix(52.49, 99.0), fix(52.51, 101.0)};
    // Built by hand because pushLocation() takes a single record: the payload holds both records
    // back to back as raw bytes, with their count beside them.
    TPNameValuePair payload;
    payload.set(kTPClientLocationPayloadLocationsKey, TPData::create(batch, sizeof batch));
    payload.set(kTPClientLocationPayloadCountKey, 2);
    ASSERT_EQ(daemon_->sendMessage(kTPConnectionMessageLocation, payload), 1);
    ASSERT_TRUE(TPWaitUntil([&] { return seen_.batchCount() == 3; }));
    // An empty block queued behind the delivery: when it has run, the callback that raised the
    // count has returned.
    thread_.perform([] {});

    {
        // Not held across manager calls: the delegate takes it under the
        // manager's lock.
        std::lock_guard<std::mutex> lock(seen_.mutex);
        EXPECT_EQ(seen_.batches[0], std::vector<double>{52.50});
        EXPECT_EQ(seen_.batches[1], std::vector<double>{52.51});
        EXPECT_EQ(seen_.batches[2], (std::vector<double>{52.49, 52.51}));
        for (auto id : seen_.threads) EXPECT_EQ(id, thread_.id());
    }
    // The newest fix of the batch is kept, 52.51 and not 52.49.
    TPLocationRef last = manager_->location();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->coordinate().latitude, 52.51);
}

TEST_F(TPLocationManagerEndToEndTest, NewDesiredAccuracyReachesTheDaemonTruncated) {
    manager_->setDesiredAccuracy(65.9);  // not updating: nothing sent
    manager_->setDistanceFilter(15.0);
    startUpdating();
    int accuracy = 0;
    EXPECT_TRUE(locationSubscription().get(kTPConnectionMessageDesiredAccuracyKey, accuracy));
    // 65.9 tells truncation from rounding, which would give 66.
    EXPECT_EQ(accuracy, 65);
    // Now updating, so the change is sent at once, but it arrives asynchronously and has to be
    // polled for.
    manager_->setDesiredAccuracy(10.4);
    EXPECT_TRUE(TPWaitUntil([&] {
        int a = 0;
        return locationSubscription().get(kTPConnectionMessageDesiredAccuracyKey, a) && a == 10;
    })) << daemon_->log();
    // Read after the accuracy change, so it also shows that the filter set before the start is
    // still in the subscription.
    double filter = 0;
    EXPECT_TRUE(locationSubscription().get(kTPConnectionMessageDistanceFilterKey, filter));
    EXPECT_EQ(filter, 15.0);
}

TEST_F(TPLocationManagerEndToEndTest, AnAuthorizationChangeReachesTheDelegateOnce) {
    TPNameValuePair status;
    status.set(kTPConnectionMessageStatusKey, static_cast<int>(kTPClientAuthorizationStatusAuthorized));
    ASSERT_EQ(daemon_->sendMessage(kTPConnectionMessageAuthorizationStatus, status), 1);
    ASSERT_EQ(daemon_->sendMessage(kTPConnectionMessageAuthorizationStatus, status), 1);
    status.set(kTPConnectionMessageStatusKey, static_cast<int>(kTPClientAuthorizationStatusDenied));
    ASSERT_EQ(daemon_->sendMessage(kTPConnectionMessageAuthorizationStatus, status), 1);
    // At least two rather than exactly two: a surplus callback then shows up in the final
    // comparison instead of as a timeout.
    ASSERT_TRUE(TPWaitUntil([&] { return seen_.statusCount() >= 2; }));
    // A marker event behind them: once it is delivered, so are they.
    ASSERT_EQ(daemon_->sendMessage(kTPConnectionMessageAuthorizationStatus, status), 1);
    // The marker is a location, which needs a subscription to be handed out.
    startUpdating();
    ASSERT_EQ(pushLocation(fix(1.0, 1.0)), 1);
    ASSERT_TRUE(TPWaitUntil([&] { return seen_.batchCount() == 1; }));
    std::lock_guard<std::mutex> lock(seen_.mutex);
    // Four messages went out, 3, 3, 2, 2, and each value is reported only when it differs from the
    // one before.
    EXPECT_EQ(seen_.statuses, (std::vector<int32_t>{3, 2}));
}

TEST_F(TPLocationManagerEndToEndTest, LocationsFlowAgainAfterTheDaemonIsKilledAndRestarted) {
    startUpdating();
    ASSERT_EQ(pushLocation(fix(48.0, 10.0)), 1);
    ASSERT_TRUE(TPWaitUntil([&] { return seen_.batchCount() == 1; }));

    daemon_->kill9();
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    // The restarted daemon is a new process, so this turns true only after the manager has
    // reconnected, registered and subscribed again; hence the longer limit.
    ASSERT_TRUE(TPWaitUntil([&] { return subscribed(); }, 15.0)) << daemon_->log();
    // Differs from the first fix in latitude and time, so it cannot be dropped as a repeat.
    ASSERT_EQ(pushLocation(fix(48.1, 11.0)), 1);
    ASSERT_TRUE(TPWaitUntil([&] { return seen_.batchCount() == 2; }));
    std::lock_guard<std::mutex> lock(seen_.mutex);
    EXPECT_EQ(seen_.batches[1], std::vector<double>{48.1});
}

}  // namespace
