// The daemon's record of its running sessions: the service start/stop
// bookkeeping it writes behind the apps dictionary, what runs now, the
// monitored regions, and agent registrations.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "Daemon/terraposd/TPDaemonSessionRegistry.h"
#include "Daemon/terraposd/TPDaemonState.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPWaitUntil.h"

namespace {

// The effective uid of the test process. It is the default owner of each identity below, and kUid
// + 1 stands for a different user.
const uid_t kUid = geteuid();

// Leaves the fields it does not set at their defaults. With an empty identifier the entry is filed
// under the path instead, as the "/opt/tool" case below shows.
TPDaemonIdentity identity(const std::string& identifier, const std::string& path, uid_t uid = kUid) {
    TPDaemonIdentity out;
    out.uid = uid;
    out.identifier = identifier;
    out.path = path;
    return out;
}

// Runs a real state and registry over a temporary directory, with a clock the test moves by hand
// through now_. The registry holds a reference to the state, so it is declared after it and is
// destroyed first even without TearDown.
class TPDaemonSessionRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tp-daemon-sessions-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        open();
    }
    // The registry goes before the state it refers to, and the state goes before the directory,
    // because a state may still write pending changes as it shuts down.
    void TearDown() override {
        registry_.reset();
        state_.reset();
        // With an error code remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A daemon start: the state loaded from its directory, no sessions.
    void open() {
        // Both clocks capture the fixture and read now_ at each call, so assigning now_ is enough
        // to date the next start or stop.
        state_ = std::make_unique<TPDaemonState>(dir_ + "/state", [this] { return now_; });
        registry_ = std::make_unique<TPDaemonSessionRegistry>(*state_, [this] { return now_; });
    }
    // The old pair is destroyed before the new one opens: its last writes must be on disk when the
    // new state loads from the same path. now_ is left alone, so time carries on across the
    // restart.
    void restart() {
        registry_.reset();
        state_.reset();
        open();
    }

    std::string dir_;
    double now_ = 1000.0;
    std::unique_ptr<TPDaemonState> state_;
    std::unique_ptr<TPDaemonSessionRegistry> registry_;
};

TEST_F(TPDaemonSessionRegistryTest, BookkeepingIsWrittenSoonWithoutAnotherChange) {
    registry_->noteClientRegistered(1, identity("com.example.a", ""));
    registry_->noteServiceStarted(1, TPDaemonSessionRegistry::Service::Location);
    // Reads the file itself, because the state in memory would show the start at once and prove
    // nothing about the write. Each lookup is checked for null, so a file that is not there yet
    // counts as "not written" and not as a crash.
    auto registeredOnDisk = [&] {
        std::ifstream in(state_->path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto root = TPCast<TPDictionary>(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr));
        auto clients = root ? root->getAs<TPDictionary>("Clients") : nullptr;
        auto entry = clients ? clients->getAs<TPDictionary>("com.example.a") : nullptr;
        return entry && entry->contains("LocationTimeStarted");
    };
    EXPECT_TRUE(TPWaitUntil(registeredOnDisk));
    // What is still pending at shutdown is written then.
    registry_->noteServiceStopped(1, TPDaemonSessionRegistry::Service::Location);
    restart();
    auto entry = state_->appsUsingLocation(kUid)->getAs<TPDictionary>("com.example.a");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->contains("LocationTimeStopped"));
}

// Sessions 1 and 2 share one entry. Starts at 1001 and 1002 and stops at 1003 and 1004 take its
// count of running sources through 1, 2, 1, 0, so only 1001 and 1004 are recorded.
TEST_F(TPDaemonSessionRegistryTest, ServiceTimesFollowTheFirstStartAndTheLastStop) {
    registry_->noteClientRegistered(1, identity("com.example.app", ""));
    registry_->noteClientRegistered(2, identity("com.example.app", ""));
    TPNameValuePair on, off;
    on.set("kTPConnectionMessageSubscribeKey", true);
    off.set("kTPConnectionMessageSubscribeKey", false);

    now_ = 1001;
    registry_->noteSubscription(1, "kTPConnectionMessageLocation", on);
    now_ = 1002;
    registry_->noteSubscription(2, "kTPConnectionMessageLocation", on);  // already running: no new start
    now_ = 1003;
    registry_->noteSubscription(1, "kTPConnectionMessageLocation", off);  // session 2 still runs it
    // Looks the entry up anew at each call, so it sees later changes and still works once
    // restart() has replaced state_.
    auto entry = [&] { return state_->appsUsingLocation(kUid)->getAs<TPDictionary>("com.example.app"); };
    EXPECT_EQ(entry()->getAs<TPNumber>("LocationTimeStarted")->doubleValue(), 1001);
    EXPECT_FALSE(entry()->contains("LocationTimeStopped"));
    EXPECT_EQ(registry_->statusBarIconState(), 1);
    // The applications' status-bar switch (index 1) turned off hides it.
    ASSERT_TRUE(state_->setStatusBarIconEnabled(1, false));
    EXPECT_EQ(registry_->statusBarIconState(), 0);
    // Switched back on so that the 0 expected after the close below comes from the ended service
    // and not from the switch.
    ASSERT_TRUE(state_->setStatusBarIconEnabled(1, true));
    // The diagnostics snapshot holds what is kept and what runs now.
    auto snapshot = registry_->snapshot();
    EXPECT_TRUE(snapshot->getAs<TPDictionary>("Clients"));
    EXPECT_TRUE(snapshot->getAs<TPDictionary>("RunningSessions")->getAs<TPDictionary>("2"));
    now_ = 1004;
    registry_->noteSessionClosed(2);  // a client that goes away stops its services
    EXPECT_EQ(entry()->getAs<TPNumber>("LocationTimeStopped")->doubleValue(), 1004);
    // Registration belongs to the entry, not to a session, so it remains after the close.
    EXPECT_TRUE(entry()->getAs<TPBoolean>("Registered")->value());
    EXPECT_EQ(registry_->technologiesInUse()->count(), 0u);
    EXPECT_EQ(registry_->statusBarIconState(), 0);

    // Ranging subscribes with an int, significant changes with a bool.
    TPNameValuePair ranging;
    ranging.set("kTPConnectionMessageSubscribeKey", 1);
    registry_->noteSubscription(1, "kTPConnectionMessageRanging", ranging);
    registry_->noteSubscription(1, "kTPConnectionMessageSignificantLocationChange", on);
    auto technologies = registry_->technologiesInUse();
    ASSERT_EQ(technologies->count(), 2u);
    // Significant comes first although ranging was subscribed first: the answer does not follow
    // the order of subscription.
    EXPECT_EQ(TPCast<TPString>(technologies->at(0))->str(), "Significant");
    EXPECT_EQ(TPCast<TPString>(technologies->at(1))->str(), "Range");

    // Times persist; running services do not.
    restart();
    // The clock has stood at 1004 since session 2 closed, so that is when ranging started.
    EXPECT_EQ(entry()->getAs<TPNumber>("RangeTimeStarted")->doubleValue(), 1004);
    EXPECT_EQ(registry_->technologiesInUse()->count(), 0u);
}

// Type 1 files a region as circular and type 0 as beacon. Circular goes from home to home and
// work, then back to home, while beacon keeps desk.
TEST_F(TPDaemonSessionRegistryTest, MonitoredRegionsAreKeptPerBundleByKind) {
    registry_->noteClientRegistered(1, identity("", "/opt/tool"));
    auto region = [](const char* name, int type, bool subscribe) {
        TPNameValuePair p;
        p.set("kTPConnectionMessageSubscribeKey", subscribe);
        p.set("kTPConnectionMessageNameKey", name);
        p.set("kTPConnectionMessageRegionTypeKey", type);
        p.set("kTPConnectionMessageLatitudeKey", 1.5);
        return p;
    };
    registry_->noteSubscription(1, "kTPConnectionMessageRegionMonitoring", region("home", 1, true));
    registry_->noteSubscription(1, "kTPConnectionMessageRegionMonitoring", region("desk", 0, true));
    registry_->noteSubscription(1, "kTPConnectionMessageRegionMonitoring", region("work", 1, true));
    // An unsubscribe with the same name and type removes that one region and leaves its
    // neighbours.
    registry_->noteSubscription(1, "kTPConnectionMessageRegionMonitoring", region("work", 1, false));
    auto regions = registry_->monitoredRegions(kUid, "", "/opt/tool");
    ASSERT_TRUE(regions);
    auto circular = regions->getAs<TPDictionary>("kTPConnectionMessageCircularRegionKey");
    auto beacon = regions->getAs<TPDictionary>("kTPConnectionMessageBeaconRegionKey");
    ASSERT_TRUE(circular && beacon);
    EXPECT_EQ(circular->count(), 1u);
    auto home = circular->getAs<TPDictionary>("home");
    ASSERT_TRUE(home);
    // The subscribe flag is an instruction to the registry and not part of the region, so it is
    // not kept with the other keys.
    EXPECT_FALSE(home->contains("kTPConnectionMessageSubscribeKey"));
    EXPECT_EQ(home->getAs<TPNumber>("kTPConnectionMessageLatitudeKey")->doubleValue(), 1.5);
    EXPECT_EQ(beacon->count(), 1u);
    // A bundle without regions gives null, not an empty dictionary, so callers must check before
    // they look inside.
    EXPECT_EQ(registry_->monitoredRegions(kUid, "com.example.none", ""), nullptr);
    auto entry = state_->appsUsingLocation(kUid)->getAs<TPDictionary>("com.orvane.terraposd.executable-/opt/tool");
    ASSERT_TRUE(entry);
    // Each kind of region has its own service times: circular ones start Fence and beacon ones
    // BeaconRegion.
    EXPECT_TRUE(entry->contains("FenceTimeStarted"));
    EXPECT_TRUE(entry->contains("BeaconRegionTimeStarted"));
}

// Each refused attempt differs from the registration in one respect only: pid, start time, uid or
// UUID. The matching attempt comes after them, which also shows that a refusal does not use the
// registration up.
TEST_F(TPDaemonSessionRegistryTest, AgentRegistrationGoesOnlyToTheProcessThatAsked) {
    TPDaemonPeerProcess process, otherPid, restarted;
    process.pid = 4242;
    process.startTime = 77;
    otherPid = process;
    otherPid.pid = 4343;
    restarted = process;  // the same pid, another process
    // A pid can be reused after a process exits, so the start time is what tells the two apart.
    restarted.startTime = 78;
    registry_->noteAgentRegistration("U-1", process, kUid, "/usr/bin/tool");
    EXPECT_TRUE(registry_->hasAgentRegistration(4242));
    EXPECT_FALSE(registry_->adoptAgentRegistration(1, "U-1", otherPid, kUid));
    EXPECT_FALSE(registry_->adoptAgentRegistration(1, "U-1", restarted, kUid));
    EXPECT_FALSE(registry_->adoptAgentRegistration(1, "U-1", process, kUid + 1));
    EXPECT_FALSE(registry_->adoptAgentRegistration(1, "U-2", process, kUid));
    auto adopted = registry_->adoptAgentRegistration(1, "U-1", process, kUid);
    ASSERT_TRUE(adopted);
    // The adopting call passes no path, so this one can only come from what the agent registered.
    EXPECT_EQ(adopted->path, "/usr/bin/tool");
    EXPECT_EQ(adopted->uid, kUid);
    EXPECT_FALSE(registry_->adoptAgentRegistration(2, "U-1", process, kUid));  // taken once
    // No noteClientRegistered call is made in this test: the agent's registration and its adoption
    // are enough to record the client.
    auto entry = state_->appsUsingLocation(kUid)->getAs<TPDictionary>("com.orvane.terraposd.executable-/usr/bin/tool");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->contains("Registered"));
}

}  // namespace
