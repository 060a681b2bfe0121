// The daemon's access table, row by row through the RPC services' one entry
// point: an administrator's routine refuses another user without running, and
// lets root and members of the configured group in; routines for anyone and
// for one's own entries let everyone through. Entries stay with their uid.
#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <unistd.h>

#include "Daemon/terraposd/TPDaemonAccess.h"
#include "Daemon/terraposd/TPDaemonRpcServices.h"
#include "Daemon/terraposd/TPDaemonSessionRegistry.h"
#include "Daemon/terraposd/TPDaemonState.h"
#include "MiG/TPMigRoutines.h"
#include "MiG/TPMigSimulation.h"

namespace {

// Serves as both uid and gid. The refusals expected of it rest on its being neither 0 nor the
// test's effective uid, as both of those count as administrators.
constexpr uid_t kOther = 65534;

TPPortPeer peerOf(uid_t uid, gid_t gid) {
    TPPortPeer peer;
    peer.pid = getpid();
    peer.uid = uid;
    peer.gid = gid;
    return peer;
}

// A request of the routine's shape with neutral arguments.
TPMigRequest requestFor(const TPMigRoutine& routine, const TPPortPeer& peer) {
    TPMigRequest r;
    // Only the address is kept, so the routine must outlive the request; a temporary would leave
    // it dangling.
    r.routine = &routine;
    r.peer = peer;
    // Adds one value per declared argument, in the declared order, so that the body finds each
    // where it expects it. Types without a case of their own get an int32 zero.
    for (uint8_t i = 0; i < routine.argumentCount; ++i) {
        switch (routine.arguments[i]) {
            case TPMigArg::CString: r.arguments.values.push_back(TPMigValue::cString("com.example.row")); break;
            case TPMigArg::Location: r.arguments.values.push_back(TPMigValue::record(TPMigLocationRecord{})); break;
            case TPMigArg::Int64: r.arguments.values.push_back(TPMigValue::int64(0)); break;
            default: r.arguments.values.push_back(TPMigValue::int32(0)); break;
        }
    }
    return r;
}

// Builds a real state, session registry and RPC services over a fresh temporary directory for each
// test. A shutdown request only raises a counter, so a test can tell whether one got through.
class TPDaemonAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tp-daemon-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        state_ = std::make_unique<TPDaemonState>(dir_ + "/state");
        sessions_ = std::make_unique<TPDaemonSessionRegistry>(*state_);
        rpc_ = std::make_unique<TPDaemonRpcServices>(*state_, *sessions_, [this] { ++shutdowns_; });
    }
    void TearDown() override {
        // The group is process-wide and would otherwise carry over into the next test, where the
        // outsider could pass as an administrator.
        TPDaemonSetAdministratorsGroup("");
        // Reverse of the order of construction: the services were given references to the registry
        // and the state, and the registry one to the state.
        rpc_.reset();
        sessions_.reset();
        state_.reset();
        // Passing an error code keeps a failed clean-up from throwing.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
    std::unique_ptr<TPDaemonState> state_;
    std::unique_ptr<TPDaemonSessionRegistry> sessions_;
    std::unique_ptr<TPDaemonRpcServices> rpc_;
    int shutdowns_ = 0;
};

// Walks the whole routine table, skips routines without a body, and checks each remaining one with
// root, the daemon's own user and an outsider. Only administrators' routines are actually invoked,
// and only as the outsider.
TEST_F(TPDaemonAccessTest, EveryServedRoutineHasARowAndEachRowHoldsAtTheEntryPoint) {
    const TPPortPeer other = peerOf(kOther, kOther);
    for (size_t i = 0; i < kTPMigRoutineCount; ++i) {
        const TPMigRoutine& routine = kTPMigRoutines[i];
        TPDaemonRpcServices::Body body = rpc_->guardedBody(routine.id);
        if (!body) continue;  // not served
        SCOPED_TRACE(routine.name);
        const TPDaemonAccessRule* rule = TPDaemonFindAccessRule(routine.id);
        ASSERT_NE(rule, nullptr) << "a served routine without a row";
        EXPECT_TRUE(TPDaemonMayCall(routine.id, peerOf(0, 0)));
        EXPECT_TRUE(TPDaemonMayCall(routine.id, peerOf(geteuid(), getegid())));
        // The expected answer comes from the row itself, so the outsider must pass for both other
        // access classes and fail for this one.
        EXPECT_EQ(TPDaemonMayCall(routine.id, other), rule->access != TPDaemonAccess::Administrator);
        if (rule->access != TPDaemonAccess::Administrator) continue;
        // Refused before its body runs: nothing changes.
        TPMigReplyOutputs out;
        EXPECT_EQ(body(requestFor(routine, other), out), kTPDaemonRpcNotPermitted);
    }
    // Checked once after the loop, so it covers all the refused calls together. Had
    // SetLocationServicesEnabled run with its zero argument, location services would now be off.
    EXPECT_EQ(shutdowns_, 0);
    EXPECT_TRUE(state_->locationServicesEnabled());
    EXPECT_EQ(state_->privateMode(), 0);
    // The simulation service has rows too: administrators only.
    for (int32_t id = kTPSimFirstRoutine; id <= kTPSimLastRoutine; ++id) {
        ASSERT_NE(TPDaemonFindAccessRule(id), nullptr);
        EXPECT_FALSE(TPDaemonMayCall(id, other));
        EXPECT_TRUE(TPDaemonMayCall(id, peerOf(0, 0)));
    }
    // Even root is refused, because the row is looked up before the caller is considered.
    EXPECT_FALSE(TPDaemonMayCall(12345, peerOf(0, 0)));  // no row: refused
}

// Takes one peer through three settings: no group, a group that does not exist, and its own group.
// Only the last makes it an administrator.
TEST_F(TPDaemonAccessTest, MembersOfTheConfiguredGroupAdminister) {
    group* g = getgrgid(kOther);
    if (!g) GTEST_SKIP() << "no group with gid 65534 here";
    // Copied at once, since getgrgid returns static storage that a later group lookup may
    // overwrite.
    const std::string name = g->gr_name;
    const TPPortPeer member = peerOf(kOther, kOther);
    EXPECT_FALSE(TPDaemonIsAdministrator(member.uid, member.gid));
    EXPECT_FALSE(TPDaemonSetAdministratorsGroup("no-such-group-terrapos"));
    EXPECT_FALSE(TPDaemonIsAdministrator(member.uid, member.gid));
    // The peer's gid equals the configured one, so it is admitted by the direct comparison and the
    // group database is not consulted.
    ASSERT_TRUE(TPDaemonSetAdministratorsGroup(name));
    EXPECT_TRUE(TPDaemonIsAdministrator(member.uid, member.gid));
    TPMigReplyOutputs out;
    // Goes through the guarded body to show that an admitted call really runs; the zero argument
    // is what switches location services off below.
    EXPECT_EQ(rpc_->guardedBody(kTPRpcSetLocationServicesEnabled)(
                  requestFor(*TPMigFindRoutine(kTPRpcSetLocationServicesEnabled), member), out),
              0);
    EXPECT_FALSE(state_->locationServicesEnabled());
    EXPECT_TRUE(TPDaemonMayCall(kTPSimStartLocationSimulation, member));
}

// What one uid sets, asks and keeps is its own: another uid naming the same
// bundle reaches other entries.
TEST_F(TPDaemonAccessTest, EntriesBelongToTheirUid) {
    const uid_t self = geteuid();
    // Falls back to root when the test itself runs as 65534, so the two uids always differ.
    const uid_t other = self == kOther ? 0 : kOther;
    // Answers for identities without a stored decision, so the second uid reads as denied while
    // the first has its own grant.
    state_->setAuthorizationFallback([](const std::string&, const std::string&) {
        return static_cast<int>(kTPClientAuthorizationStatusDenied);
    });
    ASSERT_TRUE(state_->setAuthorization(self, "com.example.victim", "", true));
    TPDaemonIdentity victim{self, "com.example.victim", ""};
    TPDaemonIdentity impostor{other, "com.example.victim", ""};
    // Clients 1 and 2 differ only in uid. The region subscription below is made for client 1, so
    // it must show up under the first uid alone.
    sessions_->noteClientRegistered(1, victim);
    sessions_->noteClientRegistered(2, impostor);
    TPNameValuePair region;
    region.set("kTPConnectionMessageSubscribeKey", true);
    region.set("kTPConnectionMessageNameKey", "home");
    region.set("kTPConnectionMessageRegionTypeKey", 1);
    sessions_->noteSubscription(1, "kTPConnectionMessageRegionMonitoring", region);

    EXPECT_EQ(state_->authorizationStatus(self, "com.example.victim", ""), kTPClientAuthorizationStatusAuthorized);
    EXPECT_EQ(state_->authorizationStatus(other, "com.example.victim", ""), kTPClientAuthorizationStatusDenied);
    EXPECT_NE(sessions_->monitoredRegions(self, "com.example.victim", ""), nullptr);
    EXPECT_EQ(sessions_->monitoredRegions(other, "com.example.victim", ""), nullptr);
    auto mine = state_->appsUsingLocation(self)->getAs<TPDictionary>("com.example.victim");
    auto theirs = state_->appsUsingLocation(other)->getAs<TPDictionary>("com.example.victim");
    // Both uids must have an entry, since both registered; without this check the lines below
    // could dereference null.
    ASSERT_TRUE(mine && theirs);
    EXPECT_TRUE(mine->getAs<TPBoolean>("Authorized")->value());
    EXPECT_FALSE(theirs->getAs<TPBoolean>("Authorized")->value());
    EXPECT_FALSE(theirs->contains("FenceTimeStarted"));
    // The other uid changing "its" bundle leaves the first one's alone.
    ASSERT_TRUE(state_->setAuthorization(other, "com.example.victim", "", false));
    EXPECT_EQ(state_->authorizationStatus(self, "com.example.victim", ""), kTPClientAuthorizationStatusAuthorized);
    // A key that reads as scoped never names another uid's entry.
    EXPECT_NE(TPDaemonScopedKey(self, std::to_string(other) + ":com.example.victim"),
              TPDaemonScopedKey(other, "com.example.victim"));
}

}  // namespace
