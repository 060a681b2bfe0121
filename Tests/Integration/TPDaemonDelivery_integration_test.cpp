// terraposd delivering locations for real: a C client against the daemon
// process with a fixed source, a GPX replay, per-client distance thinning,
// authorization refusal from the configuration file, the simulation service
// taking over, and the tiles manager across a daemon restart.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "Framework/Terrapos/TPTilesManagerClient.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigSimulation.h"
#include "MiG/TPSystemFunctions.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPClientTestSupport.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestFiles.h"
#include "Testing/TPTestRuntime.h"

namespace {

// Values of the type field in a delivered record, by which the tests tell which source a fix came
// from.
constexpr int32_t kTypeFixed = 2, kTypeReplay = 3, kTypeSimulation = 4;

// A minimal fix that the daemon accepts. The accuracy has to be set, because a negative one marks
// a fix as invalid and it would not be sent. Fields not named here keep the values of
// kTPClientLocationInvalid.
TPClientLocation fixAt(double latitude, double longitude) {
    TPClientLocation record = kTPClientLocationInvalid;
    record.coordinate = {latitude, longitude};
    record.horizontalAccuracy = 10.0;
    record.timestamp = 700000000.0;
    return record;
}

// Starts no daemon by itself, since each test picks the command line first. A client made by
// createClient puts its location records into received_ from its own thread, and the test thread
// polls copies of that list.
class TPDaemonDeliveryTest : public TPDaemonTest {
protected:
    TPDaemonDeliveryTest() : TPDaemonTest({.prefix = "tp-delivery-e2e", .noAgent = true}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        // Cleared before and after each test, so that a port cached for one test's daemon is not
        // used with the next one.
        TPSimulationServicePortCacheClear();
    }
    void TearDown() override {
        // The release has to run on the client's thread, and so before the join. The hook uses
        // this fixture's members, which is another reason to end the client and its thread first.
        if (client_) thread_.perform([this] { TPClientRelease(client_); });
        thread_.join();
        TPDaemonTest::TearDown();
        TPSimulationServicePortCacheClear();
    }

    void startDaemon(std::vector<std::string> args = {}) {
        // Replaces the arguments kept for the next start, so a test that restarts the daemon
        // passes them again.
        daemon_->setExtraArguments(std::move(args));
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }

    // A client whose every location event is read back with the getter on
    // the delivering thread, so that each delivered record is kept.
    void createClient(const char* bundleIdentifier = "com.example.delivery") {
        // Installed before the client exists, so that no event is missed. It returns early for
        // other events and reads client_ only for locations, which come after a subscription, when
        // client_ has long been assigned.
        recorder_.setHook([this](TPClientEvent event) {
            if (event != kTPClientEventLocation) return;
            TPClientLocation got;
            if (TPClientGetLocation(client_, &got)) {
                // The hook runs on the client's thread while the test thread reads the list.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(got);
            }
        });
        client_ = TPClientTestCreate(thread_, recorder_, bundleIdentifier);
        ASSERT_NE(client_, nullptr);
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegistration)) << daemon_->log();
        // Once registration and status have both arrived, a test can read the authorization
        // without waiting for it.
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventAuthorizationStatus)) << daemon_->log();
    }

    // Returns a copy made under the lock, so the caller can walk through it while further fixes
    // arrive.
    std::vector<TPClientLocation> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Satisfied by n or more. Tests that need an exact number compare the size afterwards.
    bool waitForLocations(size_t n, double seconds = 10.0) {
        return TPWaitUntil([&] { return received().size() >= n; }, seconds);
    }

    // Gives the number of clients the record was sent to, so a fix held back by a filter or a
    // missing authorization gives 0.
    long push(const TPClientLocation& record) { return daemon_->pushLocation(record); }

    // Whether the daemon's engine has the one session subscribed.
    bool engineSubscribed() {
        // A missing reply or one without the list counts as not subscribed, so the function can be
        // polled. Entries of another type, or without the flag, are passed over.
        auto status = daemon_->control("LocationStatus");
        auto sessions = status ? status->getAs<TPArray>("Sessions") : nullptr;
        if (!sessions) return false;
        for (const auto& item : sessions->items())
            if (auto entry = TPCast<TPDictionary>(item))
                if (auto s = entry->getAs<TPBoolean>("Subscribed"); s && s->value()) return true;
        return false;
    }

    void subscribe(double distanceFilter = kTPClientDistanceFilterNone) {
        ASSERT_TRUE(TPClientStartLocationUpdates(client_, 100, distanceFilter));
        // The start call only hands over the request. A fix pushed before the engine knows the
        // subscription would be counted as sent to nobody.
        ASSERT_TRUE(TPWaitUntil([&] { return engineSubscribed(); })) << daemon_->log();
    }

    int authorization() {
        // Keeps -1 when the getter fails, a value that matches neither of the statuses the tests
        // compare with.
        int status = -1;
        EXPECT_TRUE(TPClientGetAuthorizationStatus(client_, &status));
        return status;
    }

    TPClientTestThread thread_;
    TPClientEventRecorder recorder_;
    TPClientRef client_ = nullptr;
    std::mutex mutex_;
    // Guarded by mutex_; holds the records in order of delivery, so an index in a test is also a
    // position in time.
    std::vector<TPClientLocation> received_;
};

TEST_F(TPDaemonDeliveryTest, FixedSourceGivesRegistrationAuthorizationAndItsFixAtOnce) {
    // The argument gives latitude, longitude and accuracy in metres, and all three are checked in
    // the record that arrives.
    startDaemon({"--fixed", "48.8566,2.3522,25"});
    createClient();
    EXPECT_EQ(authorization(), kTPClientAuthorizationStatusAuthorized);
    subscribe();
    ASSERT_TRUE(waitForLocations(1)) << daemon_->log();
    TPClientLocation got = received()[0];
    // The unary plus turns the field into a plain double value, so the macro binds its reference
    // to a copy and not to the field inside the record.
    EXPECT_DOUBLE_EQ(+got.coordinate.latitude, 48.8566);
    EXPECT_DOUBLE_EQ(+got.coordinate.longitude, 2.3522);
    EXPECT_DOUBLE_EQ(+got.horizontalAccuracy, 25.0);
    EXPECT_EQ(got.type, kTypeFixed);
    EXPECT_GT(+got.timestamp, 0.0);
    EXPECT_EQ(recorder_.count(kTPClientEventError), 0u);
}

TEST_F(TPDaemonDeliveryTest, GpxReplayAtHighSpeedDeliversTheTrackMarkedAsReplay) {
    // The high replay speed brings five fixes within the wait; at the track's own pace that could
    // take much longer.
    startDaemon({"--gpx", TPTestSamplePath("park-loop.gpx"), "--speed", "100"});
    createClient();
    subscribe();
    ASSERT_TRUE(waitForLocations(5)) << daemon_->log();
    auto fixes = received();
    for (const auto& f : fixes) {
        EXPECT_EQ(f.type, kTypeReplay);
        // The park loop: an ellipse of about 600 m by 400 m around 48.2045 N, 16.377 E.
        EXPECT_NEAR(+f.coordinate.latitude, 48.2045, 0.005);
        // The margins are about 555 m in latitude and, at this latitude, about 520 m in longitude.
        // Both are wider than the half axes of the loop, 300 m and 200 m, and still rule out a
        // wrong place.
        EXPECT_NEAR(+f.coordinate.longitude, 16.377, 0.007);
        EXPECT_GE(+f.horizontalAccuracy, 0.0);
    }
    // Consecutive fixes move along the track.
    EXPECT_FALSE(fixes[3].coordinate.latitude == fixes[4].coordinate.latitude &&
                 fixes[3].coordinate.longitude == fixes[4].coordinate.longitude);
}

TEST_F(TPDaemonDeliveryTest, DistanceFilterThinsButTheFirstFixIsAlwaysSent) {
    startDaemon();
    createClient();
    // Known before the subscription: it is the subscriber's first fix.
    EXPECT_EQ(push(fixAt(40.0, -74.0)), 0);
    // With a filter of 1000 m, a fix goes out once it lies at least about that far from the last
    // one sent.
    subscribe(1000.0);
    ASSERT_TRUE(waitForLocations(1)) << daemon_->log();
    EXPECT_DOUBLE_EQ(received()[0].coordinate.latitude, 40.0);

    struct Row {
        double latitude;
        long sent;
    } rows[] = {
        {40.001, 0},  // about 111 m from the last fix sent
        {40.008, 0},  // about 890 m
        {40.010, 1},  // about 1110 m: sent, and the reference moves here
        {40.015, 0},  // about 555 m from 40.010
        {40.020, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.latitude);
        // The distance counts from the last fix sent, not the last one pushed. From 40.008 to
        // 40.010 is only about 220 m, yet the latter is sent because it lies about 1110 m from
        // 40.0.
        EXPECT_EQ(push(fixAt(+row.latitude, -74.0)), row.sent);
    }
    // The first fix and the two rows that expect 1 make three.
    ASSERT_TRUE(waitForLocations(3));
    auto fixes = received();
    ASSERT_EQ(fixes.size(), 3u);
    EXPECT_DOUBLE_EQ(+fixes[1].coordinate.latitude, 40.010);
    EXPECT_DOUBLE_EQ(+fixes[2].coordinate.latitude, 40.020);
    // An invalid fix is never sent.
    TPClientLocation invalid = fixAt(41.0, -74.0);
    // The position is about 109 km from the last fix sent, so the distance filter would let it
    // pass; the negative accuracy alone holds it back.
    invalid.horizontalAccuracy = -1.0;
    EXPECT_EQ(push(invalid), 0);
}

// The daemon encodes a location message in full once and copies later fixes
// into it: every field of each fix must arrive as it was sent.
TEST_F(TPDaemonDeliveryTest, EveryFieldOfEachPushedFixArrivesUnchanged) {
    startDaemon();
    createClient();
    subscribe();
    std::vector<TPClientLocation> sent;
    for (int i = 0; i < 4; ++i) {
        // The values depend on i, so a field left over from the fix before it would differ from
        // what was sent. Position 2, for example, is 24.5 and -27.0.
        TPClientLocation r = fixAt(10.0 + i * 7.25, -20.0 - i * 3.5);
        r.suitability = i;
        r.horizontalAccuracy = 5.0 + i;
        r.altitude = -12.5 * i;
        // The negative value sits between positive ones, so the sign must be written anew for each
        // fix and cannot stay from the one before.
        r.verticalAccuracy = i == 2 ? -1.0 : 3.0 * i;
        r.speed = 1.25 * i;
        r.speedAccuracy = 0.5 + i;
        r.course = 90.0 * i;
        r.courseAccuracy = 4.0 - i;
        r.timestamp = 700000000.0 + i * 1.5;
        r.confidence = 10 * i;
        r.lifespan = i == 1 ? -1.0 : 2.0 * i;
        r.type = kTypeFixed + i;
        r.rawCoordinate = {11.0 * i, -9.0 * i};
        r.rawCourse = 45.0 * i;
        // Gives 0, -1, -2 and then the largest 32-bit value, to cover the sign and the full width
        // of the field.
        r.floor = i == 3 ? 2147483647 : -i;
        r.integrity = 25u * static_cast<uint32_t>(i);
        r.referenceFrame = i % 3;
        // Runs one step ahead of the plain frame, 1, 2, 0, 1 against 0, 1, 2, 0, so the two differ
        // in each fix and a swap would be noticed.
        r.rawReferenceFrame = (i + 1) % 3;
        EXPECT_EQ(push(r), 1);
        sent.push_back(r);
    }
    ASSERT_TRUE(waitForLocations(sent.size())) << daemon_->log();
    auto got = received();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // Compares the whole record at the same index, which checks the order of arrival along
        // with the contents.
        EXPECT_EQ(std::memcmp(&got[i], &sent[i], sizeof sent[i]), 0);
    }
}

TEST_F(TPDaemonDeliveryTest, ClientDeniedByTheConfigurationGetsDeniedAndNoFixes) {
    std::string config = dir_ + "/terraposd.plist";
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the daemon reads it.
    std::ofstream(config) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Source</key><dict>
    <key>Type</key><string>fixed</string>
    <key>Latitude</key><real>52.52</real><key>Longitude</key><real>13.405</real>
  </dict>
  <key>Authorization</key><dict><key>com.example.denied</key><false/></dict>
</dict></plist>
)";
    startDaemon({"--config", config});
    createClient("com.example.denied");
    EXPECT_EQ(authorization(), kTPClientAuthorizationStatusDenied);
    // The call succeeds even though the client is denied; the refusal comes later as an error
    // event. The subscribe helper is not used, as it would wait for a subscription in the engine.
    ASSERT_TRUE(TPClientStartLocationUpdates(client_, 100, kTPClientDistanceFilterNone));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventError)) << daemon_->log();
    TPClientError error{};
    ASSERT_TRUE(TPClientGetError(client_, &error));
    EXPECT_EQ(error.error, 1);  // denied
    // Goes to nobody, but the daemon keeps it as its latest known fix, which the last check of
    // this test relies on.
    EXPECT_EQ(push(fixAt(52.0, 13.0)), 0);
    // Whatever was under way has arrived by the time a round trip is answered.
    thread_.perform([] {});
    EXPECT_TRUE(received().empty());
    EXPECT_NE(daemon_->log().find("not authorized"), std::string::npos);

    // Authorized at run time: the status is sent again and fixes flow.
    auto args = TPDictionary::create();
    args->set("Client", TPStr("com.example.denied"));
    args->set("Status", TPNumber::createInt64(kTPClientAuthorizationStatusAuthorized));
    ASSERT_NE(daemon_->control("SetAuthorization", args), nullptr);
    // The client has made no new call since it was refused, so the daemon must have kept its
    // request and served it after the grant.
    ASSERT_TRUE(waitForLocations(1)) << daemon_->log();
    EXPECT_EQ(authorization(), kTPClientAuthorizationStatusAuthorized);
    // The latest fix the daemon knows is the pushed one.
    EXPECT_DOUBLE_EQ(received()[0].coordinate.latitude, 52.0);
}

TEST_F(TPDaemonDeliveryTest, AuthorizationSetOverRpcReachesOpenSessionsAndPersists) {
    startDaemon({"--fixed", "48.8566,2.3522,25"});
    createClient("com.example.revoked");
    subscribe();
    ASSERT_TRUE(waitForLocations(1)) << daemon_->log();
    // The authorization call below looks up a service port, and one cached earlier could belong to
    // another daemon.
    TPServicePortCacheClear();

    // Revoked while subscribed: the open session is told and fixes stop.
    ASSERT_TRUE(TPSetLocationAuthorization(TPStr("com.example.revoked"), nullptr, 0)) << daemon_->log();
    // The RPC returns before the client has been told, so the status is polled on the client's
    // side.
    ASSERT_TRUE(TPWaitUntil([&] { return authorization() == kTPClientAuthorizationStatusDenied; })) << daemon_->log();
    // Read once the denial has arrived, so fixes delivered before it are included and any growth
    // after it is an error.
    const size_t before = received().size();
    EXPECT_EQ(push(fixAt(48.0, 2.0)), 0);
    thread_.perform([] {});
    EXPECT_EQ(received().size(), before);

    // The decision is the daemon's state: it holds after a restart.
    daemon_->kill9();
    // The cached port belonged to the killed process, so the next RPC has to look the service up
    // again.
    TPServicePortCacheClear();
    // The arguments say nothing about authorization, so a denial after this start has to come from
    // what the daemon stored.
    startDaemon({"--fixed", "48.8566,2.3522,25"});
    ASSERT_TRUE(TPWaitUntil([&] { return authorization() == kTPClientAuthorizationStatusDenied; }, 10.0))
        << daemon_->log();

    // Granted again over RPC: fixes flow without any call of the client.
    ASSERT_TRUE(TPSetLocationAuthorization(TPStr("com.example.revoked"), nullptr, 1)) << daemon_->log();
    ASSERT_TRUE(TPWaitUntil([&] { return authorization() == kTPClientAuthorizationStatusAuthorized; }))
        << daemon_->log();
    // The fixed source has a fix ready, so one record beyond the earlier count shows that delivery
    // has resumed.
    ASSERT_TRUE(waitForLocations(before + 1)) << daemon_->log();
}

TEST_F(TPDaemonDeliveryTest, SimulatedLocationsReplaceTheSourceAndArriveAsAppended) {
    startDaemon({"--fixed", "10.0,10.0"});
    createClient();
    subscribe();
    ASSERT_TRUE(waitForLocations(1));
    EXPECT_EQ(received()[0].type, kTypeFixed);

    auto manager = TPSimulationManager::init();
    // At 0.05 seconds between locations, the three are through in a fraction of the waiting time.
    manager->setLocationInterval(0.05);
    manager->clearSimulatedLocations();
    const double latitudes[] = {47.0, 47.001, 47.002};
    for (double lat : latitudes) manager->appendSimulatedLocation(TPLocation::initWithLatitude(lat, 8.5));
    // Taken after the locations were appended and stamped, so their timestamps lie slightly before
    // it. The check below allows five seconds for that.
    double before = TPAbsoluteTimeGetCurrent();
    manager->startLocationSimulation();
    manager->flush();

    // One fix from the fixed source and three simulated ones.
    ASSERT_TRUE(waitForLocations(4)) << daemon_->log();
    // Nothing beyond the three: a simulation that does not repeat stays at
    // its last location, and the fixed source is held back meanwhile.
    thread_.perform([] {});
    auto fixes = received();
    ASSERT_EQ(fixes.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Index 0 is the fix of the fixed source, so simulated location i is found at i + 1.
        const TPClientLocation& f = fixes[i + 1];
        EXPECT_DOUBLE_EQ(+f.coordinate.latitude, latitudes[i]);
        EXPECT_DOUBLE_EQ(+f.coordinate.longitude, 8.5);
        EXPECT_DOUBLE_EQ(+f.horizontalAccuracy, 5.0);  // completed from 0
        EXPECT_DOUBLE_EQ(+f.lifespan, -1.0);
        EXPECT_GE(+f.timestamp, before - 5.0);         // stamped at append
        EXPECT_EQ(f.type, kTypeSimulation);
    }
    auto state = daemon_->control("SimulationState");
    ASSERT_NE(state, nullptr);
    // Still running although all three have been delivered: reaching the last location does not
    // end the simulation.
    EXPECT_TRUE(state->getAs<TPBoolean>("Running")->value());
    EXPECT_EQ(state->getAs<TPNumber>("Locations")->int64Value(), 3);

    // Stopping gives the source back: its fix comes at once.
    manager->stopLocationSimulation();
    manager->flush();
    ASSERT_TRUE(waitForLocations(5)) << daemon_->log();
    // The fifth record has the fixed type again, and no further push was needed to get it.
    EXPECT_EQ(received()[4].type, kTypeFixed);
}

TEST_F(TPDaemonDeliveryTest, TilesClientIsAnsweredAndItsRegistrationSurvivesARestart) {
    startDaemon();
    auto client = TPTilesManagerClient::init();
    ASSERT_NE(client, nullptr);
    auto callerQueue = TPDispatchQueue::create("delivery.tiles.caller");
    std::mutex mutex;
    std::condition_variable changed;
    int answers = 0, notifications = 0;
    // Combined with each new result by a logical and, so a single callback on the wrong queue
    // leaves it false for good.
    bool onQueue = true;
    std::string rc;
    auto query = TPDictionary::create();
    query->set("dataType", TPStr("dataType.apps_availability"));
    query->set("lat", TPNumber::createDouble(52.52));
    query->set("lon", TPNumber::createDouble(13.40));
    ASSERT_TRUE(client->executeAsynchronousQuery(query, callerQueue,
                                                 [&](const TPDictionaryRef&, const TPDictionaryRef& response, bool) {
                                                     std::lock_guard<std::mutex> lock(mutex);
                                                     onQueue = onQueue && callerQueue->isCurrent();
                                                     // The code is stored before the counter goes up,
                                                     // both under the lock, so a waiter that sees the
                                                     // answer also sees its code.
                                                     if (auto s = response->getAs<TPString>("rc")) rc = s->str();
                                                     ++answers;
                                                     changed.notify_all();
                                                 }));
    auto info = TPDictionary::create();
    info->set("notificationType", TPStr("notification.app.availability.changed"));
    ASSERT_TRUE(client->registerTo(info, callerQueue, [&](const TPDictionaryRef&, const TPDictionaryRef&, bool) {
        std::lock_guard<std::mutex> lock(mutex);
        onQueue = onQueue && callerQueue->isCurrent();
        ++notifications;
        changed.notify_all();
    }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before waiting, so an answer that came before this point is not
        // missed. The enclosing block then frees the lock, which the callbacks need during the
        // restart.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers == 1; }));
        EXPECT_EQ(rc, "rc.ok");
    }

    daemon_->kill9();
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    // The restarted daemon announces itself; the client registers again by
    // itself, and a change of the data reaches it.
    auto areas = TPDictionary::create();
    auto list = TPArray::create();
    auto area = TPDictionary::create();
    area->set("Code", TPStr("XX"));
    area->set("MinLatitude", TPNumber::createDouble(0));
    area->set("MaxLatitude", TPNumber::createDouble(1));
    area->set("MinLongitude", TPNumber::createDouble(0));
    area->set("MaxLongitude", TPNumber::createDouble(1));
    auto flags = TPArray::create();
    // The first two flags are true and the last two false.
    for (int i = 0; i < 4; ++i) flags->append(TPBoolean::create(i < 2));
    area->set("Available", flags);
    list->append(area);
    areas->set("Areas", list);
    // The client registers again in its own time, so the change is sent repeatedly until the
    // daemon reports one client notified. A missing reply counts as another failed try.
    ASSERT_TRUE(TPWaitUntil(
        [&] {
            auto reply = daemon_->control("SetTilesAreas", areas);
            auto n = reply ? reply->getAs<TPNumber>("Notified") : nullptr;
            return n && n->int64Value() == 1;
        },
        10.0))
        << daemon_->log();
    std::unique_lock<std::mutex> lock(mutex);
    // At least one, since how often the change was sent above depends on timing.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return notifications >= 1; }));
    // Read under the lock, after both the query's answer and the notification have had their say
    // on it.
    EXPECT_TRUE(onQueue);
}

}  // namespace
