// The C client end to end against a real terraposd: registration, the
// authorization status and locations on the creating thread's run loop, the
// record byte for byte, and recovery after the daemon is killed and started
// again, with no call by the test in between.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "Client/TPClient.h"
#include "Testing/TPClientTestSupport.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

// Builds on kTPClientLocationInvalid, so the fields not set here keep the values of that constant.
// The raw position and raw course differ slightly from the plain ones, for example course 181
// against raw course 180, so a mix-up of the pairs changes the bytes the tests compare.
TPClientLocation fix(double latitude, double timestamp) {
    TPClientLocation record = kTPClientLocationInvalid;
    record.suitability = 3;
    record.coordinate = {latitude, -73.9857};
    record.horizontalAccuracy = 8.0;
    record.altitude = 12.0;
    record.verticalAccuracy = 4.0;
    record.speed = 0.5;
    record.course = 181.0;
    record.timestamp = timestamp;
    record.floor = 3;
    record.integrity = 75;
    record.rawCoordinate = {latitude + 0.0001, -73.9856};
    record.rawCourse = 180.0;
    return record;
}

class TPClientEndToEndTest : public TPDaemonTest {
protected:
    TPClientEndToEndTest() : TPDaemonTest({.prefix = "tp-client-e2e", .noAgent = true, .start = true}) {}
    void TearDown() override {
        // The client is released on its own run loop thread, which must happen before the join
        // ends that thread. The null check covers a test that stopped before a client existed. The
        // base class goes last, so the daemon is still there during the release.
        if (client_) thread_.perform([this] { TPClientRelease(client_); });
        thread_.join();
        TPDaemonTest::TearDown();
    }

    void createClient() {
        client_ = TPClientTestCreate(thread_, recorder_, "com.example.e2e");
        ASSERT_NE(client_, nullptr);
    }

    // The id of the one registered session, or 0.
    uint64_t registeredSession() {
        // The first registered session is enough because each test creates a single client; 0
        // stands for none, and the tests compare against it.
        for (const auto& s : daemon_->sessions())
            if (s.registered) return s.id;
        return 0;
    }

    long pushLocation(const TPClientLocation& record) { return daemon_->pushLocation(record); }


    TPClientTestThread thread_;
    TPClientEventRecorder recorder_;
    TPClientRef client_ = nullptr;
};

TEST_F(TPClientEndToEndTest, RegistrationAuthorizationAndLocationsArriveOnTheCreatingThread) {
    createClient();
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegistration)) << daemon_->log();
    ASSERT_NE(registeredSession(), 0u);

    TPNameValuePair status;
    status.set(kTPConnectionMessageStatusKey, static_cast<int>(kTPClientAuthorizationStatusAuthorized));
    ASSERT_EQ(daemon_->sendMessage(kTPConnectionMessageAuthorizationStatus, status), 1);
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventAuthorizationStatus));
    int authorization = -1;
    EXPECT_TRUE(TPClientGetAuthorizationStatus(client_, &authorization));
    EXPECT_EQ(authorization, kTPClientAuthorizationStatusAuthorized);

    ASSERT_TRUE(TPClientStartLocationUpdates(client_, 100, kTPClientDistanceFilterNone));
    // Starting updates returns before the daemon has handled the request. A record pushed too
    // early would find no subscriber, and the expected count of 1 below would not hold.
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }));
    TPClientLocation sent = fix(40.7484, 700000000.5);
    ASSERT_EQ(pushLocation(sent), 1);
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventLocation));
    TPClientLocation got;
    // The buffer is filled with a pattern first, so bytes the getter left unwritten would show up
    // in the comparison of the whole record.
    std::memset(&got, 0x5A, sizeof got);
    ASSERT_TRUE(TPClientGetLocation(client_, &got));
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);

    // Checked at the end so that the registration, status and location events are all covered by
    // the same thread comparison.
    for (const auto& e : recorder_.events()) EXPECT_EQ(e.thread, thread_.id()) << "event " << e.event;
}

TEST_F(TPClientEndToEndTest, AfterTheDaemonIsKilledAndRestartedLocationsFlowAgain) {
    createClient();
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegistration)) << daemon_->log();
    ASSERT_TRUE(TPClientStartLocationUpdates(client_, 100, kTPClientDistanceFilterNone));
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }));
    ASSERT_EQ(pushLocation(fix(40.0, 1.0)), 1);
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventLocation));

    daemon_->kill9();
    // Waits for one interruption for up to ten seconds. Starting the daemon before the client has
    // noticed the loss would leave open which connection the later steps use.
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventInterrupted, 1, 10.0));
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    // The client re-registers and replays its subscription by itself.
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 10.0)) << daemon_->log();
    // Latitude and timestamp differ from the first fix (41.0 and 2.0 against 40.0 and 1.0), so the
    // record held from before the kill cannot pass the comparison.
    TPClientLocation sent = fix(41.0, 2.0);
    // The count is taken before the push, so the wait asks for one event more than those already
    // recorded: with 1 so far it waits for 2.
    size_t before = recorder_.count(kTPClientEventLocation);
    ASSERT_EQ(pushLocation(sent), 1);
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventLocation, before + 1));
    TPClientLocation got;
    ASSERT_TRUE(TPClientGetLocation(client_, &got));
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);
}

TEST_F(TPClientEndToEndTest, InvalidatedClientReceivesNothingMore) {
    createClient();
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegistration)) << daemon_->log();
    ASSERT_TRUE(TPClientStartLocationUpdates(client_, 100, kTPClientDistanceFilterNone));
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }));
    TPClientInvalidate(client_);
    EXPECT_FALSE(TPClientIsValid(client_));
    // Cleared after the invalidation, since events recorded before it are legitimate; whatever the
    // recorder holds from here on arrived too late.
    recorder_.clear();
    // The result is not checked: the daemon may or may not have noticed yet that the client is
    // gone, so the count can differ from run to run.
    pushLocation(fix(42.0, 3.0));
    // The daemon closes the session of a client that went away.
    EXPECT_TRUE(TPWaitUntil([&] { return registeredSession() == 0; }));
    // An empty block makes a trip through the client's thread, so that a delivery queued there
    // ahead of it has reached the recorder before the check.
    thread_.perform([] {});
    EXPECT_TRUE(recorder_.events().empty());
}

}  // namespace
