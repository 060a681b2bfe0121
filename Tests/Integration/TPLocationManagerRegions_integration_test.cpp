// The location manager's region monitoring and peer ranging against a real
// terraposd: a manager watching a 100-metre region while the test walks
// fixes across it through the control service gets, in order and once each,
// setup completed, entry with a location inside, state 1, exit, state 2;
// state requests answer inside or outside; a beacon region is refused with
// code 5; ranging to a configured peer gives its distance and a second
// request while the first is outstanding is refused with code 17 per peer.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>

#include "Client/TPClient.h"
#include "Testing/TPClientTestSupport.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Testing/TPLocationManagerTestSupport.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

using Calls = std::vector<std::string>;

constexpr double kLat = 40.7484, kLon = -73.9857;

class TPLocationManagerRegionsE2ETest : public TPDaemonTest {
protected:
    TPLocationManagerRegionsE2ETest()
        : TPDaemonTest({.prefix = "tp-mgr-regions-e2e", .noAgent = true, .start = true}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        delegate_ = calls_.delegate();
        // Every delivered location is recorded too; only region calls are compared.
        delegate_.didUpdateLocations = nullptr;
        // Entry and exit with a location, the state, and the location's
        // distance from the centre for the inside/outside checks.
        delegate_.didEnterRegionWithLocation = [this](TPLocationManager&, const TPRegionRef& r, const TPLocationRef& l) {
            record("enter " + TPDelegateCallLog::name(r), l);
        };
        delegate_.didExitRegionWithLocation = [this](TPLocationManager&, const TPRegionRef& r, const TPLocationRef& l) {
            record("exit " + TPDelegateCallLog::name(r), l);
        };
        delegate_.didEnterRegion = nullptr;
        delegate_.didExitRegion = nullptr;
        thread_.perform([&] {
            manager_ = TPLocationManager::initWithEffectiveBundleIdentifier(TPStr("com.example.mgr-regions"));
            if (manager_) manager_->setDelegate(&delegate_);
        });
        ASSERT_NE(manager_, nullptr);
        ASSERT_TRUE(TPWaitUntil([&] { return registered(); })) << daemon_->log();
    }
    void TearDown() override {
        thread_.perform([this] { manager_.reset(); });
        thread_.join();
        TPDaemonTest::TearDown();
    }

    void record(const std::string& call, const TPLocationRef& location) {
        TPLockGuard lock(mutex_);
        regionCalls_.push_back(call);
        if (location)
            distances_.push_back(TPCommonGetDistance(true, location->coordinate().latitude,
                                                     location->coordinate().longitude, kLat, kLon));
    }
    // Region-related calls of both recorders, in arrival order: the
    // recorder's for setup, state and failures, ours for entry and exit.
    Calls regionCalls() {
        TPLockGuard lock(mutex_);
        return regionCalls_;
    }

    bool registered() {
        for (const auto& s : daemon_->sessions())
            if (s.registered) return true;
        return false;
    }

    void push(double metresNorth) {
        auto args = TPDictionary::create();
        TPClientLocation record = kTPClientLocationInvalid;
        record.coordinate = {kLat + metresNorth / 111030.0, kLon};
        record.horizontalAccuracy = 5.0;
        record.timestamp = (time_ += 1.0);
        args->set("Record", TPData::create(&record, sizeof record));
        auto reply = daemon_->control("PushLocation", args);
        ASSERT_TRUE(reply && !reply->get("Error")) << daemon_->log();
    }
    void walk(double from, double to, double step = 20.0) {
        for (double m = from; m <= to; m += step) push(m);
        ASSERT_TRUE(daemon_->control("ListSessions"));
    }

    TPClientTestThread thread_;
    TPLocationManagerRef manager_;
    TPDelegateCallLog calls_;
    TPLocationManagerDelegate delegate_;
    TPStdMutex mutex_;
    Calls regionCalls_ TP_GUARDED_BY(mutex_);
    std::vector<double> distances_ TP_GUARDED_BY(mutex_);
    double time_ = 700000000.0;
};

TEST_F(TPLocationManagerRegionsE2ETest, WalkAcrossTheRegionCallsTheDelegateOnceEachInOrder) {
    // Setup, state and failure calls go to the same ordered list as entry and exit.
    delegate_.didStartMonitoringForRegion = [this](TPLocationManager&, const TPRegionRef& r) {
        record("start " + TPDelegateCallLog::name(r), nullptr);
    };
    delegate_.didDetermineStateForRegion = [this](TPLocationManager&, int state, const TPRegionRef& r) {
        record("state " + std::to_string(state) + " " + TPDelegateCallLog::name(r), nullptr);
    };
    delegate_.monitoringDidFailForRegionWithError = [this](TPLocationManager&, const TPRegionRef& r,
                                                           const TPErrorRef& e) {
        record("fail " + TPDelegateCallLog::name(r) + " " + TPDelegateCallLog::errorText(e), nullptr);
    };

    TPRegionRef park = TPCircularRegion::initWithCenter({kLat, kLon}, 100.0, TPStr("park"));
    manager_->startMonitoringForRegion(park);
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 1; })) << daemon_->log();

    walk(-300, 0);
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 3; })) << daemon_->log();
    manager_->requestStateForRegion(park);
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 4; })) << daemon_->log();

    walk(20, 300);
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 6; })) << daemon_->log();
    manager_->requestStateForRegion(park);
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 7; })) << daemon_->log();
    walk(300, 500);
    thread_.perform([] {});

    EXPECT_EQ(regionCalls(), (Calls{"start park", "enter park", "state 1 park", "state 1 park", "exit park",
                                    "state 2 park", "state 2 park"}))
        << daemon_->log();
    {
        TPLockGuard lock(mutex_);
        ASSERT_EQ(distances_.size(), 2u);
        EXPECT_LE(distances_[0], 100.0);
        EXPECT_GT(distances_[1], 100.0);
    }

    TPSetRef monitored = manager_->monitoredRegions();
    ASSERT_NE(monitored, nullptr);
    ASSERT_EQ(monitored->count(), 1u);
    EXPECT_TRUE(monitored->contains(park));

    // A beacon region is refused on this platform, after the call returned.
    TPRegionRef door = TPBeaconRegion::initWithProximityUUID(
        TPUUID::createFromString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"), TPStr("door"));
    thread_.perform([&] {
        manager_->startMonitoringForRegion(door);
        EXPECT_EQ(regionCalls().size(), 7u);
    });
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 8; }));
    EXPECT_EQ(regionCalls().back(), "fail door kTPErrorDomain 5");
}

TEST_F(TPLocationManagerRegionsE2ETest, ADaemonRestartInsideTheRegionGivesNoSecondEntry) {
    TPRegionRef park = TPCircularRegion::initWithCenter({kLat, kLon}, 100.0, TPStr("park"));
    manager_->startMonitoringForRegion(park);
    ASSERT_TRUE(TPWaitUntil([&] { return calls_.size() >= 1; })) << daemon_->log();
    walk(-300, 0);
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 1; })) << daemon_->log();

    daemon_->kill9();
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    ASSERT_TRUE(TPWaitUntil([&] { return registered(); })) << daemon_->log();
    walk(0, 100);
    walk(120, 300);
    ASSERT_TRUE(TPWaitUntil([&] { return regionCalls().size() >= 2; })) << daemon_->log();
    walk(300, 500);
    thread_.perform([] {});
    EXPECT_EQ(regionCalls(), (Calls{"enter park", "exit park"})) << daemon_->log();
    // Setup once, then the state of the entry and of the exit, nothing twice.
    EXPECT_EQ(calls_.calls(), (Calls{"start park", "state 1 park", "state 2 park"})) << daemon_->log();
}

TEST_F(TPLocationManagerRegionsE2ETest, RangingAConfiguredPeerAndRefusingASecondRequest) {
    auto args = TPDictionary::create();
    args->set("MacAddress", TPStr("12:34:56:78:9A:BC"));
    args->set("Distance", TPNumber::createDouble(4.5));
    auto reply = daemon_->control("ConfigurePeer", args);
    ASSERT_TRUE(reply && !reply->get("Error")) << daemon_->log();

    auto known = TPArray::create({_TPRangingPeer::initWithMacAddressAsUInt(0x123456789ABC, nullptr)});
    auto second = TPArray::create({_TPRangingPeer::initWithMacAddressAsUInt(0x1, nullptr),
                                   _TPRangingPeer::initWithMacAddressAsUInt(0x2, nullptr)});
    // Both calls in one run-loop turn, so the second meets the first outstanding.
    thread_.perform([&] {
        manager_->requestRangingToPeers(known, 5.0);
        manager_->requestRangingToPeers(second, 5.0);
    });
    ASSERT_TRUE(calls_.waitFor(3, 10.0)) << daemon_->log();
    thread_.perform([] {});
    // The refusals come from the client itself and the result from the
    // daemon: two sources whose order between them is not fixed.
    Calls calls = calls_.calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"rangeFail 00:00:00:00:00:01 kTPErrorDomain 17",
                            "rangeFail 00:00:00:00:00:02 kTPErrorDomain 17", "ranged 1"}));
    auto ranged = calls_.ranged();
    ASSERT_EQ(ranged.size(), 1u);
    ASSERT_EQ(ranged[0].size(), 1u);
    EXPECT_EQ(ranged[0][0]->peer()->macAddress(), 0x123456789ABCull);
    EXPECT_DOUBLE_EQ(ranged[0][0]->distanceMeters()->doubleValue(), 4.5);
    EXPECT_FALSE(manager_->internalForTesting()->fRequestingRanging);

    // An unknown peer: the daemon's error reaches the delegate for that peer.
    calls_.clear();
    manager_->requestRangingToPeers(TPArray::create({_TPRangingPeer::initWithMacAddressAsUInt(0x001122334455, nullptr)}),
                                    5.0);
    ASSERT_TRUE(calls_.waitFor(1, 10.0)) << daemon_->log();
    EXPECT_EQ(calls_.calls(), Calls{"rangeFail 00:11:22:33:44:55 kTPErrorDomain 16"});
}

}  // namespace
