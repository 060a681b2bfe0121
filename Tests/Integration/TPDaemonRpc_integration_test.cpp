// The daemon's RPC services end to end: every stub against a real terraposd,
// state read back through another routine (or the daemon's settings copy),
// persistence across restarts, the apps dictionary built from a real client,
// time zones, the route-hint limit, an unreachable daemon, the credential
// check of ".spi", re-look-up after SIGKILL and concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "Client/TPClient.h"
#include "Testing/TPClientTestSupport.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPRegion.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "Framework/Terrapos/TPSystemFunctionsObjects.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "MiG/TPSystemFunctions.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/Time/TPClock.h"
#include "Testing/TPLogCapture.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

// Fills the fields the tests care about and leaves the rest at their kTPClientLocationInvalid
// values. The coordinate is not range-checked here, which the time zone test uses to build a
// record at latitude 123.
TPClientLocation fixAt(double latitude, double longitude) {
    TPClientLocation record = kTPClientLocationInvalid;
    record.suitability = 3;
    record.coordinate = {latitude, longitude};
    record.horizontalAccuracy = 8.0;
    record.altitude = 12.0;
    record.verticalAccuracy = 4.0;
    record.timestamp = 700000000.5;
    record.rawCoordinate = {latitude, longitude};
    return record;
}

// Callers pass the result through TPCast and check for null, so bytes that do not parse and a
// property list of the wrong type both show up as a failed assertion.
TPObjectRef parse(const std::vector<uint8_t>& bytes) {
    return TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr);
}

// Every test gets a daemon of its own, started by the base class through .start = true. The tests
// mix three layers: the TP... wrappers, the Rpc... stubs with their result codes, and a raw
// TPMigCall for the settings copy.
class TPDaemonRpcTest : public TPDaemonTest {
protected:
    TPDaemonRpcTest() : TPDaemonTest({.prefix = "tp-drpc-e2e", .start = true}) {}
    void SetUp() override {
        // A fatal assertion leaves just the function it stands in. Without this wrapper a base
        // SetUp that failed would return here and the test would go on without a working daemon.
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        // The port cache belongs to the process and not to the fixture, so it is emptied before
        // the first call. Otherwise a port found for an earlier test's daemon could be used for
        // this one.
        TPServicePortCacheClear();
    }
    void TearDown() override {
        // The base class goes first, so a port looked up while it shuts down is dropped by the
        // clearing as well.
        TPDaemonTest::TearDown();
        TPServicePortCacheClear();
    }

    // The daemon's whole state, through the settings copy on ".spi".
    TPDictionaryRef snapshot() {
        // Each call is a new round trip and gives a separate dictionary. A copy taken before a
        // change does not show that change, so tests call this again after every step they want to
        // see. Null means that the call failed or that the answer was no dictionary.
        TPMigReplyOutputs outputs;
        if (TPMigCall(TPGetSpiServicePort(), kTPRpcCopySettingsPlist, {}, &outputs) != 0) return nullptr;
        return TPCast<TPDictionary>(parse(outputs.data));
    }

    // Polls for up to 5 seconds, as a line may reach the log after the call that caused it has
    // returned. The search starts at the beginning of the log, so the text must be distinctive: an
    // earlier occurrence satisfies it too.
    bool logContains(const std::string& text) {
        return TPWaitUntil([&] { return daemon_->log().find(text) != std::string::npos; }, 5.0);
    }

};

TEST_F(TPDaemonRpcTest, SwitchesAndSettingsRoundTripThroughTheDaemon) {
    TPPortRef y = TPGetSynchronousServicePort();
    TPPortRef s = TPGetSpiServicePort();
    ASSERT_TRUE(y && s);
    // Neither 0 nor 1, so a first call that reports success without writing its output is noticed.
    int32_t value = -1;

    EXPECT_EQ(RpcPingDaemon(s), 0);
    // This daemon has no source and no simulation: nothing to give.
    EXPECT_EQ(RpcIsLocationServicesCapable(y, &value), 0);
    EXPECT_EQ(value, 0);
    // Ending on true leaves both switches on for the rest of the test.
    for (bool on : {false, true}) {
        EXPECT_EQ(RpcSetLocationServicesEnabled(y, on), 0);
        EXPECT_EQ(RpcGetLocationServicesEnabled(y, &value), 0);
        EXPECT_EQ(value, on ? 1 : 0);
        EXPECT_EQ(RpcSetGestureServiceEnabled(y, on), 0);
        EXPECT_EQ(RpcGetGestureServiceEnabled(y, &value), 0);
        EXPECT_EQ(value, on ? 1 : 0);
    }
    TPInternalSetPrivateMode(7);  // one-way
    // A one-way message has no reply to wait for, so the new mode is polled for instead of read
    // once. The value 7 is checked again at the end, through the settings copy.
    EXPECT_TRUE(TPWaitUntil([&] { return RpcGetPrivateMode(y, &value) == 0 && value == 7; }));

    // The switch is kept separately for each value of the second argument: turning 2 off leaves 1
    // on, and 9 is refused with a nonzero result.
    EXPECT_EQ(RpcSetStatusBarIconEnabled(y, 2, false), 0);
    EXPECT_EQ(RpcGetStatusBarIconEnabled(y, 2, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(RpcGetStatusBarIconEnabled(y, 1, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_NE(RpcSetStatusBarIconEnabled(y, 9, true), 0);
    EXPECT_EQ(RpcGetStatusBarIconState(y, &value), 0);
    EXPECT_EQ(value, 0);  // nobody uses location

    // Defaults: any property list under a key, removed by an empty value.
    auto stored = TPDictionary::create();
    stored->set("Interval", TPNumber::createDouble(2.5));
    stored->set("Names", TPArray::create({TPStr("a"), TPStr("b")}));
    EXPECT_TRUE(TPSetLocationDefault(TPStr("TestKey"), stored));
    auto back = TPCast<TPDictionary>(TPGetLocationDefault(TPStr("TestKey")));
    ASSERT_TRUE(back);
    // What comes back is a new object built from the daemon's answer, so it is compared by
    // content. The nested dictionary with a double and an array shows that structure and number
    // survive the trip.
    EXPECT_TRUE(back->isEqual(*stored));
    EXPECT_EQ(TPGetLocationDefault(TPStr("Unset")), nullptr);
    EXPECT_TRUE(TPSetLocationDefault(TPStr("TestKey"), nullptr));
    EXPECT_EQ(TPGetLocationDefault(TPStr("TestKey")), nullptr);
    // Bytes that are no property list are refused.
    EXPECT_NE(RpcSetLocationDefault(y, {1, 2, 3}, "Bad"), 0);

    // A bundle without regions gets both stores, empty.
    auto regions = TPCopyMonitoredRegions(TPStr("com.example.none"), nullptr);
    ASSERT_TRUE(regions);
    for (const char* key : {"kTPConnectionMessageBeaconRegionKey", "kTPConnectionMessageCircularRegionKey"}) {
        auto store = regions->getAs<TPDictionary>(key);
        ASSERT_TRUE(store) << key;
        EXPECT_EQ(store->count(), 0u);
    }
    // Naming nothing asks about the caller itself (its executable), which
    // monitors nothing here.
    std::vector<uint8_t> data;
    EXPECT_EQ(RpcCopyMonitoredRegions(y, "", "", &data), 0);
    auto own = TPCast<TPDictionary>(parse(data));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->getAs<TPDictionary>("kTPConnectionMessageCircularRegionKey")->count(), 0u);

    EXPECT_TRUE(TPSetAutopauseState(true, false, true));
    EXPECT_NE(RpcSetAutopauseState(y, {}), 0);  // not the three booleans
    EXPECT_TRUE(TPInternalPerformMigration());

    // Taken after the refused RpcSetAutopauseState, so the values below also show that the refusal
    // left the accepted state in place.
    auto state = snapshot();
    ASSERT_TRUE(state);
    auto autopause = state->getAs<TPDictionary>("AutopauseState");
    ASSERT_TRUE(autopause);
    EXPECT_TRUE(autopause->getAs<TPBoolean>("other")->value());
    // The call passed true, false, true. The single false is what ties the middle argument to
    // vehicularNavigation; the two other keys are both true.
    EXPECT_FALSE(autopause->getAs<TPBoolean>("vehicularNavigation")->value());
    EXPECT_TRUE(autopause->getAs<TPBoolean>("fitness")->value());
    EXPECT_EQ(state->getAs<TPNumber>("PrivateMode")->int64Value(), 7);
}

// Checks effects rather than return values where it can: the daemon's log for the diagnostics, the
// list of technologies in use and the settings copy for the beacon, and the stored messages for
// the agent.
TEST_F(TPDaemonRpcTest, DiagnosticsBeaconAndAgentRoutinesAreActedOn) {
    // A 2000-byte message arrives cut to 1023 bytes.
    std::string longMessage(2000, 'x');
    EXPECT_EQ(RpcDumpLogs(TPGetSpiServicePort(), ("dump " + longMessage).c_str()), 0);
    // The prefix "dump " takes 5 of the 1023 bytes, which leaves 1018 of the 2000 x's. The newline
    // at the end of the searched text makes the length exact: without it a longer message would
    // match as well.
    EXPECT_TRUE(logContains("Log dump requested: dump " + std::string(1018, 'x') + "\n"));
    EXPECT_TRUE(TPDisplayStatistics());
    EXPECT_TRUE(logContains("Statistics: "));
    EXPECT_TRUE(TPCopyLastLog());
    EXPECT_TRUE(logContains("last log"));

    auto region = TPBeaconRegion::initWithProximityUUID(
        TPUUID::createFromString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"), 7, 9, TPStr("desk"));
    ASSERT_TRUE(region);
    EXPECT_TRUE(TPStartStopAdvertisingBeacon(region, TPNumber::createInt32(-59)));
    auto technologies = TPCopyTechnologiesInUse();
    ASSERT_TRUE(technologies);
    // No client exists in this test, so the beacon is the one technology listed. After the stop
    // below the list is present but empty, not null.
    ASSERT_EQ(technologies->count(), 1u);
    EXPECT_EQ(TPCast<TPString>(technologies->at(0))->str(), "BeaconAdvertising");
    auto beacon = snapshot()->getAs<TPDictionary>("BeaconAdvertising");
    ASSERT_TRUE(beacon);
    EXPECT_EQ(beacon->getAs<TPNumber>("Power")->int64Value(), -59);
    EXPECT_TRUE(beacon->getAs<TPData>("Region"));
    int32_t answer = -1;
    // Two results are told apart here: the return value says that the call was carried out, and
    // answer says whether the daemon accepted the region. The start value -1 shows that the 0 was
    // really written.
    EXPECT_EQ(RpcStartStopAdvertisingBeacon(TPGetSynchronousServicePort(), {1, 2, 3}, -59, &answer), 0);
    EXPECT_EQ(answer, 0);  // not a keyed archive
    // A null power means stop; the same region with a number started the advertising above.
    EXPECT_TRUE(TPStartStopAdvertisingBeacon(region, nullptr));
    EXPECT_EQ(TPCopyTechnologiesInUse()->count(), 0u);

    // The agent: a registration for this process, then the wait, then a
    // launch message kept for diagnostics.
    TPPortRef agent = TPLookUpAgentPort();
    ASSERT_TRUE(agent);
    // The order of these calls matters: the wait reports a nonzero result until proxy_Register has
    // been called, and 0 afterwards.
    EXPECT_NE(proxy_WaitForRegistration(agent), 0);
    EXPECT_EQ(proxy_Register(agent, "0C3E3C8B-1111-4222-8333-944445555666"), 0);
    EXPECT_EQ(proxy_WaitForRegistration(agent), 0);
    EXPECT_EQ(proxy_LaunchTPAgent(agent, "0C3E3C8B-1111-4222-8333-944445555666", 4, "/opt/tool"), 0);
    ASSERT_TRUE(TPWaitUntil([&] {
        auto messages = snapshot()->getAs<TPArray>("AgentMessages");
        // The array is checked for null first, as the key may be absent until a message has been
        // stored.
        return messages && messages->count() == 1;
    }));
    auto message = TPCast<TPDictionary>(snapshot()->getAs<TPArray>("AgentMessages")->at(0));
    EXPECT_EQ(message->getAs<TPNumber>("Message")->int64Value(), 4);
    EXPECT_EQ(message->getAs<TPString>("Path")->str(), "/opt/tool");
}

TEST_F(TPDaemonRpcTest, AuthorizationSetThroughSpiIsReadThroughSynchronousAndSurvivesRestarts) {
    EXPECT_TRUE(TPSetLocationAuthorization(TPStr("com.example.allowed"), nullptr, 1));
    EXPECT_TRUE(TPSetLocationAuthorization(nullptr, TPStr("/opt/denied/tool"), 0));
    // An entry is named by a bundle identifier or by a path. With neither, the wrapper returns
    // false.
    EXPECT_FALSE(TPSetLocationAuthorization(nullptr, nullptr, 1));  // no call
    // Run once for each daemon start, with the trace naming the run that failed. The first three
    // expected answers go authorized, denied, authorized, so a call that left status untouched
    // would be caught by the next comparison.
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        TPClientAuthorizationStatus status = -1;
        ASSERT_TRUE(TPInternalGetAuthorizationStatus(TPStr("com.example.allowed"), nullptr, &status));
        EXPECT_EQ(status, kTPClientAuthorizationStatusAuthorized);
        ASSERT_TRUE(TPInternalGetAuthorizationStatus(nullptr, TPStr("/opt/denied/tool"), &status));
        EXPECT_EQ(status, kTPClientAuthorizationStatusDenied);
        // Without an entry the configured default answers (authorized).
        ASSERT_TRUE(TPInternalGetAuthorizationStatus(TPStr("com.example.unknown"), nullptr, &status));
        EXPECT_EQ(status, kTPClientAuthorizationStatusAuthorized);
        ASSERT_TRUE(TPInternalGetAuthorizationStatusForService(TPStr("com.example.allowed"), nullptr, 2, &status));
        EXPECT_EQ(status, kTPClientAuthorizationStatusAuthorized);
        auto apps = TPCopyAppsUsingLocation();
        ASSERT_TRUE(apps);
        auto entry = apps->getAs<TPDictionary>("com.example.allowed");
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->getAs<TPBoolean>("Authorized")->value());
        // An entry made by path is listed under a prefix followed by that path, while an entry
        // made by bundle is listed under the identifier itself.
        auto path = apps->getAs<TPDictionary>("com.orvane.terraposd.executable-/opt/denied/tool");
        ASSERT_TRUE(path);
        EXPECT_FALSE(path->getAs<TPBoolean>("Authorized")->value());
        EXPECT_EQ(path->getAs<TPString>("BundlePath")->str(), "/opt/denied/tool");
    };
    check("first run");
    ASSERT_EQ(daemon_->stop(), 0);
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    check("after a clean restart");
    // This run ends without an orderly exit, so the entries must be on disk already when the
    // signal arrives. The test does not clear the port cache between restarts, so the calls in
    // check have to find the new daemon themselves.
    daemon_->kill9();
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    check("after SIGKILL");
}

TEST_F(TPDaemonRpcTest, ARegisteredClientAppearsInTheAppsDictionaryWithItsTimes) {
    ASSERT_TRUE(TPSetLocationAuthorization(TPStr("com.example.apps"), nullptr, 1));
    TPClientTestThread thread;
    TPClientEventRecorder recorder;
    TPClientRef client = TPClientTestCreate(thread, recorder, "com.example.apps");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(recorder.waitFor(kTPClientEventRegistration)) << daemon_->log();

    // Fetches the dictionary anew on each call, so it can be polled. It gives null both when the
    // daemon does not answer and when the bundle has no entry yet.
    auto entry = [&]() -> TPDictionaryRef {
        auto apps = TPCopyAppsUsingLocation();
        return apps ? apps->getAs<TPDictionary>("com.example.apps") : nullptr;
    };
    ASSERT_TRUE(TPWaitUntil([&] { return entry() && entry()->contains("Registered"); }));
    EXPECT_FALSE(entry()->contains("LocationTimeStarted"));

    double before = TPAbsoluteTimeGetCurrent();
    ASSERT_TRUE(TPClientStartLocationUpdates(client, 100, kTPClientDistanceFilterNone));
    ASSERT_TRUE(TPWaitUntil([&] { return entry() && entry()->contains("LocationTimeStarted"); })) << daemon_->log();
    double started = entry()->getAs<TPNumber>("LocationTimeStarted")->doubleValue();
    // One second of slack on either side of the window allows for small differences between the
    // two processes' readings of the clock.
    EXPECT_GE(started, before - 1.0);
    EXPECT_LE(started, TPAbsoluteTimeGetCurrent() + 1.0);
    EXPECT_EQ(entry()->getAs<TPString>("BundleId")->str(), "com.example.apps");
    EXPECT_TRUE(entry()->getAs<TPBoolean>("Authorized")->value());
    auto technologies = TPCopyTechnologiesInUse();
    ASSERT_TRUE(technologies);
    EXPECT_EQ(TPCast<TPString>(technologies->at(0))->str(), "Location");
    int32_t icon = -1;
    EXPECT_EQ(RpcGetStatusBarIconState(TPGetSynchronousServicePort(), &icon), 0);
    // The icon state follows the use of location: it is 1 while this client has updates running,
    // and 0 in the switches test, where no client exists.
    EXPECT_EQ(icon, 1);

    // A location sent to the client becomes the daemon's last location, which
    // an authorized bundle may ask for.
    auto args = TPDictionary::create();
    TPClientLocation sent = fixAt(48.8566, 2.3522);
    args->set("Record", TPData::create(&sent, sizeof sent));
    ASSERT_TRUE(daemon_->control("PushLocation", args));
    TPClientLocation got;
    ASSERT_TRUE(TPWaitUntil([&] { return TPGetLocation(TPStr("com.example.apps"), nullptr, false, &got); }))
        << daemon_->log();
    // Compares the whole record byte for byte, so the fields that fixAt left at their invalid
    // defaults must come back unchanged too.
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);
    ASSERT_TRUE(TPGetLocation(TPStr("com.example.apps"), nullptr, true, &got));
    // With the third argument true the answer is coarse: the accuracy of 8 becomes at least 3000,
    // and latitude 48.8566 is rounded to two decimals, 48.86. The unary plus makes a copy of the
    // packed field, since the macro takes its arguments by reference.
    EXPECT_GE(+got.horizontalAccuracy, 3000.0);
    EXPECT_NEAR(got.coordinate.latitude, 48.86, 1e-9);
    ASSERT_TRUE(TPSetLocationAuthorization(TPStr("com.example.stranger"), nullptr, 0));
    // The daemon does hold a last location at this point, as the calls above show. The refusal
    // therefore comes from the denied authorization and not from a lack of data.
    EXPECT_FALSE(TPGetLocation(TPStr("com.example.stranger"), nullptr, false, &got));

    TPClientStopLocationUpdates(client);
    ASSERT_TRUE(TPWaitUntil([&] { return entry() && entry()->contains("LocationTimeStopped"); }));
    EXPECT_GE(entry()->getAs<TPNumber>("LocationTimeStopped")->doubleValue(), started);
    EXPECT_EQ(TPCopyTechnologiesInUse()->count(), 0u);

    // The client is released on the run-loop thread it was created on, which therefore has to
    // happen before that thread is joined.
    thread.perform([&] { TPClientRelease(client); });
    thread.join();
}

TEST_F(TPDaemonRpcTest, TimeZoneIsThatOfTheNearestPlace) {
    struct Case {
        const char* what;
        double latitude, longitude;
        const char* zone;
    } cases[] = {
        {"Paris", 48.8566, 2.3522, "Europe/Paris"},
        {"Manhattan", 40.7831, -73.9712, "America/New_York"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto zone = TPTimeZoneAtLocation(TPLocation::initWithLatitude(c.latitude, c.longitude));
        ASSERT_TRUE(zone) << daemon_->log();
        EXPECT_EQ(zone->name(), c.zone);
    }
    std::string name;
    TPMigLocationRecord record{};
    // Latitude 123 lies outside the range of -90 to 90. The stub is called directly to see the
    // error code, which the wrapper does not return.
    TPClientLocation bad = fixAt(123.0, 0.0);
    std::memcpy(record.data(), &bad, sizeof bad);
    EXPECT_NE(RpcTimeZoneAtLocation(TPGetSpiServicePort(), record, &name), 0);
}

TEST_F(TPDaemonRpcTest, RouteHintOfFiveHundredSegmentsIsStoredAndOfFiveHundredOneIsNot) {
    std::vector<uint64_t> segments(501);
    // The values need more than 32 bits and differ from one another, so a truncated or reordered
    // segment would fail the byte comparison.
    for (size_t i = 0; i < segments.size(); ++i) segments[i] = 0x4000002003ull + i;
    ASSERT_TRUE(TPSetMapMatchingRouteHint(segments.data(), 500));
    auto hint = snapshot()->getAs<TPData>("RouteHint");
    ASSERT_TRUE(hint);
    // 500 segments of 8 bytes each make 4000 bytes.
    ASSERT_EQ(hint->length(), 4000u);
    EXPECT_EQ(std::memcmp(hint->bytes(), segments.data(), 4000), 0);

    // Must exist before the call it observes. It captures what this process logs, as the limit is
    // reported on the calling side and not in the daemon's log.
    TPLogCapture capture;
    TPSetMapMatchingRouteHint(segments.data(), 501);
    EXPECT_TRUE(capture.contains("Exceeded max number of route hint road segments (501 > 500)"));
    hint = snapshot()->getAs<TPData>("RouteHint");
    ASSERT_TRUE(hint);
    // A hint over the limit does not leave the earlier one standing: the 4000 bytes stored above
    // are replaced by an empty hint.
    EXPECT_EQ(hint->length(), 0u);
}

TEST_F(TPDaemonRpcTest, AnUnreachableDaemonGivesEachFunctionItsFailureValue) {
    ASSERT_EQ(daemon_->stop(), 0);
    // Drops the ports to the stopped daemon, so the calls below have to look it up again and find
    // nobody.
    TPServicePortCacheClear();
    bool flag = false;
    TPClientAuthorizationStatus status = 0;
    TPClientLocation location;
    EXPECT_EQ(TPCopyAppsUsingLocation(), nullptr);
    EXPECT_EQ(TPCopyTechnologiesInUse(), nullptr);
    EXPECT_EQ(TPCopyMonitoredRegions(TPStr("com.example.a"), nullptr), nullptr);
    EXPECT_EQ(TPGetLocationDefault(TPStr("Key")), nullptr);
    EXPECT_EQ(TPTimeZoneAtLocation(TPLocation::initWithLatitude(48.8566, 2.3522)), nullptr);
    EXPECT_FALSE(TPPingDaemon());
    // The one function here that answers true without a daemon. This is its failure value and not
    // a daemon's reply: a running daemon without a source answers 0 in the switches test.
    EXPECT_TRUE(TPInternalIsLocationServicesCapable());
    EXPECT_FALSE(TPInternalGetLocationServicesEnabled(&flag));
    EXPECT_FALSE(TPInternalGetGestureServiceEnabled(&flag));
    EXPECT_FALSE(TPInternalGetPrivateMode());
    EXPECT_FALSE(TPInternalGetAuthorizationStatus(TPStr("com.example.a"), nullptr, &status));
    EXPECT_FALSE(TPInternalGetAuthorizationStatusForService(TPStr("com.example.a"), nullptr, 2, &status));
    EXPECT_FALSE(TPGetLocation(TPStr("com.example.a"), nullptr, false, &location));
    EXPECT_FALSE(TPSetLocationAuthorization(TPStr("com.example.a"), nullptr, 1));
    EXPECT_FALSE(TPInternalSetLocationServicesEnabled(true));
    EXPECT_FALSE(TPInternalSetGestureServiceEnabled(true));
    EXPECT_FALSE(TPInternalPerformMigration());
    EXPECT_FALSE(TPShutdownDaemon());
    EXPECT_FALSE(TPDisplayStatistics());
    EXPECT_FALSE(TPDumpLogs(TPStr("x")));
    EXPECT_FALSE(TPCopyLastLog());
    EXPECT_FALSE(TPSetLocationDefault(TPStr("Key"), TPStr("v")));
    EXPECT_FALSE(TPSetAutopauseState(true, true, true));
    uint64_t segment = 1;
    EXPECT_FALSE(TPSetMapMatchingRouteHint(&segment, 1));
    int32_t icon = 0;
    EXPECT_NE(RpcGetStatusBarIconState(TPGetSynchronousServicePort(), &icon), 0);
}

// A forked child gives up root, tries the routines and reports through its exit status. The
// parent, still root, then checks the log for the refusals and reads the state back to see that
// nothing changed.
TEST_F(TPDaemonRpcTest, SpiControlRoutinesRefuseACallerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
    ASSERT_TRUE(TPSetLocationAuthorization(TPStr("com.example.kept"), nullptr, 1));
    ASSERT_TRUE(TPSetLocationAuthorization(TPStr("com.example.mine"), nullptr, 0));
    // The other user must reach the sockets.
    chmod(dir_.c_str(), 0755);
    chmod((dir_ + "/system").c_str(), 0755);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first: once the user ID is no longer root's, setgid would be
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        // The fork inherits ports that were looked up as root. The child needs its own, opened
        // under the new user, for the credential check to see that user.
        TPServicePortCacheClear();
        TPPortRef spi = TPGetSpiServicePort();
        if (!spi) _exit(11);
        // One bit for each failed expectation, eight in all, which fills the 8 bits that an exit
        // status carries. Failures of the first and last check would give 1 + 128 = 129; a ninth
        // flag would be lost.
        int code = 0;
        if (RpcSetLocationAuthorization(spi, "com.example.kept", "", 0) != 1) code |= 1;
        TPMigReplyOutputs outputs;
        if (TPMigCall(spi, kTPRpcCopySettingsPlist, {}, &outputs) != 1) code |= 2;
        // The message is one-way, so 0 says no more than that it was sent. The refusal is seen by
        // the parent, in the log and in the private mode, which is still off.
        if (RpcSetPrivateMode(spi, 5) != 0) code |= 4;  // sent, then refused
        if (RpcShutdownDaemon(spi) != 0) code |= 8;
        if (RpcPingDaemon(spi) != 0) code |= 16;  // not a control routine
        int32_t enabled = -1;
        if (RpcGetLocationServicesEnabled(TPGetSynchronousServicePort(), &enabled) != 0 || enabled != 1) code |= 32;
        // System-wide switches need an administrator.
        if (RpcSetLocationServicesEnabled(TPGetSynchronousServicePort(), 0) != 1) code |= 64;
        // Root's entry is not this user's: the default answers.
        int32_t status = -1;
        if (RpcGetAuthorizationStatus(TPGetSynchronousServicePort(), "com.example.mine", "", &status) != 0 ||
            status != kTPClientAuthorizationStatusAuthorized)
            code |= 128;
        // The simulation is for administrators: its socket does not let this
        // user in, and a message would be refused anyway.
        TPSimulationManager::init()->startLocationSimulation();
        // _exit ends the process at once, so pending messages are pushed out first. Otherwise the
        // count of 0 that the parent expects might just mean that nothing had been sent yet.
        TPSimulationManager::init()->flush();
        // Leaves without running the test framework's or the fixture's cleanup, which belongs to
        // the parent and its daemon.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logContains("Refused RpcSetLocationAuthorization from pid " + std::to_string(child) + " uid 65534"));
    EXPECT_TRUE(logContains("Refused RpcCopySettingsPlist from pid "));
    EXPECT_TRUE(logContains("Refused RpcShutdownDaemon from pid "));
    EXPECT_TRUE(logContains("Refused RpcSetPrivateMode from pid "));
    EXPECT_TRUE(daemon_->alive());
    auto simulation = daemon_->control("SimulationState");
    ASSERT_TRUE(simulation);
    EXPECT_FALSE(simulation->getAs<TPBoolean>("Running")->value());
    EXPECT_EQ(simulation->getAs<TPNumber>("Messages")->int64Value(), 0);
    struct stat socketStat;
    ASSERT_EQ(stat((dir_ + "/system/com.orvane.terraposd.desktop.simulation").c_str(), &socketStat), 0);
    // The mask picks the permission bits for others: mode 0660 gives 0 and passes, 0666 gives 6
    // and fails.
    EXPECT_EQ(socketStat.st_mode & 0007, 0u) << "the simulation socket is open to everyone";
    int32_t enabled = -1;
    ASSERT_EQ(RpcGetLocationServicesEnabled(TPGetSynchronousServicePort(), &enabled), 0);
    EXPECT_EQ(enabled, 1);
    TPClientAuthorizationStatus authorization = 0;
    // Each value read here would differ had the child's call taken effect: this entry would be
    // denied, location services off and the private mode set.
    ASSERT_TRUE(TPInternalGetAuthorizationStatus(TPStr("com.example.kept"), nullptr, &authorization));
    EXPECT_EQ(authorization, kTPClientAuthorizationStatusAuthorized);
    EXPECT_FALSE(TPInternalGetPrivateMode());
}

TEST_F(TPDaemonRpcTest, AfterSigkillAndRestartTheCachedRightIsLookedUpAgain) {
    bool enabled = false;
    ASSERT_TRUE(TPInternalGetLocationServicesEnabled(&enabled));
    TPPortRef first = TPGetSynchronousServicePort();
    daemon_->kill9();
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    // A single call with no clearing of the cache and no retry in the test: the wrapper itself
    // must notice that the cached port is dead and look up the new one.
    ASSERT_TRUE(TPInternalGetLocationServicesEnabled(&enabled));
    EXPECT_TRUE(enabled);
    EXPECT_NE(TPGetSynchronousServicePort(), first);
}

TEST_F(TPDaemonRpcTest, SixteenThreadsCallingAtOnceGetTheirOwnAnswers) {
    constexpr int kThreads = 16, kCalls = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            std::string key = "Thread" + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                // Each thread has its own range of values, since kCalls is below 1000: thread 3
                // writes 3000 to 3049. An answer that reached the wrong thread is therefore
                // recognised by its number.
                int64_t mine = t * 1000 + i;
                if (!TPSetLocationDefault(TPStr(key), TPNumber::createInt64(mine))) {
                    ++wrong;
                    // Skips the read after a failed write, so one failure is counted once.
                    continue;
                }
                auto back = TPCast<TPNumber>(TPGetLocationDefault(TPStr(key)));
                if (!back || back->int64Value() != mine) ++wrong;
            }
        });
    // The threads hold a reference to wrong, so they must be finished before it is read and goes
    // out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
