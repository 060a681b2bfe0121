/*
 * Drives TPRegionEngine through its public calls and compares the messages it returns, and the
 * state it keeps, with what its rules demand. The tests share one loop: build a request store, add
 * it for a session, feed fixes at known distances from a fixed centre, then reduce the returned
 * messages to short strings and compare. Fixes must carry rising timestamps, so the fixture owns a
 * clock that walk() advances. Tests of persistence open a second engine on the same path and look
 * at what it loads, some of them after file faults or damaged files. The spatial index is checked
 * against a plain model that evaluates every region.
 */
#include "Daemon/terraposd/TPRegionEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Client/TPClientRecords.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Testing/TPFileFaults.h"

namespace {

// The centre that circular() gives its regions and northOf() measures from. The two must stay the
// same point, or the distances in the tests no longer mean distances to the region's centre.
constexpr double kLat = 48.137, kLon = 11.575;
constexpr uint64_t kSession = 7;
const std::string kIdentity = "com.example.regions";

// A point `metres` north (negative: south) of the test centre, to within a
// millimetre by the engine's own distance.
TPLocationCoordinate2D northOf(double metres) {
    // The first guess takes a degree of latitude as 111195 m. That is slightly off for the
    // engine's distance model, so the loop below corrects it.
    double lat = kLat + metres / 111195.0;
    // Each pass measures the point reached and shifts it by the remaining error. As the
    // metres-per-degree figure is nearly right, the error shrinks by a large factor per pass.
    for (int i = 0; i < 4; ++i) {
        // The distance has no sign, so the side of the centre supplies it. Without that, a target
        // of -95 would be compared with +95 and the loop would run away southwards.
        double d = TPCommonGetDistance(true, lat, kLon, kLat, kLon) * (lat >= kLat ? 1 : -1);
        lat += (metres - d) / 111195.0;
    }
    return {lat, kLon};
}

// Starts from the invalid record and sets just what the engine needs to accept a fix: a valid
// coordinate, an accuracy that is not negative, and a time. Tests of unusable fixes then spoil one
// of these fields.
TPClientLocation fixAt(double metres, double timestamp) {
    TPClientLocation record = kTPClientLocationInvalid;
    record.coordinate = northOf(metres);
    record.horizontalAccuracy = 5.0;
    record.timestamp = timestamp;
    return record;
}

// A complete request for a region at the test centre. The refusal tests change one key of it at a
// time, so that the changed key is the sole reason for the refusal. With `subscribe` false the
// same store serves for removals and for state requests.
TPNameValuePair circular(const std::string& name, double radius = 100.0, bool subscribe = true) {
    TPNameValuePair p;
    p.set(kTPConnectionMessageSubscribeKey, subscribe);
    p.set(kTPConnectionMessageNameKey, name);
    p.set(kTPConnectionMessageNotifyOnEntryKey, true);
    p.set(kTPConnectionMessageNotifyOnExitKey, true);
    p.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(kTPClientRegionTypeCircular));
    p.set(kTPConnectionMessageLatitudeKey, kLat);
    p.set(kTPConnectionMessageLongitudeKey, kLon);
    p.set(kTPConnectionMessageRadiusKey, radius);
    p.set(kTPConnectionMessageDesiredAccuracyKey, -1.0);
    return p;
}

// Filled in completely, so that the refusal it gets is due to the region type and not to a missing
// key, and so that the echoed store can be decoded as a beacon region by the client.
TPNameValuePair beacon(const std::string& name) {
    TPNameValuePair p;
    p.set(kTPConnectionMessageSubscribeKey, true);
    p.set(kTPConnectionMessageNameKey, name);
    p.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(kTPClientRegionTypeBeacon));
    p.set(kTPConnectionMessageRegionDefinitionKey, 1);
    p.set(kTPConnectionMessageProximityUUIDKey, "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    p.set(kTPConnectionMessageMajorKey, static_cast<uint16_t>(0));
    p.set(kTPConnectionMessageMinorKey, static_cast<uint16_t>(0));
    return p;
}

// "entry"/"exit" per region event, in order; other messages by name.
std::vector<std::string> kinds(const std::vector<TPDaemonOutboundMessage>& messages) {
    // Strings make a whole sequence comparable in one assertion, and a mismatch prints legibly.
    // Order and number are kept, so an extra or repeated message fails the comparison too.
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (m.name != kTPConnectionMessageRegionMonitoring) {
            out.push_back(m.name);
            continue;
        }
        // Starts at -1 because 0 is the entry event: an event that was never read must not pass
        // for an entry.
        int event = -1;
        m.payload.get(kTPConnectionMessageEventKey, event);
        out.push_back(event == 0 ? "entry" : event == 1 ? "exit" : "?");
    }
    return out;
}

int errorCodeOf(const TPDaemonOutboundMessage& m) {
    // As with the event above, -1 cannot be mistaken for the refusal code 5 when no code was read.
    int code = -1;
    m.payload.get(kTPConnectionMessageErrorKey, code);
    return code;
}

// Gives every test a directory of its own, so state files of one test cannot be loaded by another.
// Tests create their engines themselves, with path_ when files matter and without a path when they
// do not.
class TPRegionEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be a writable array: mkdtemp() replaces the X characters in place with the name
        // it made.
        char pattern[] = "/tmp/tp-regions-XXXXXX";
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on with an
        // empty path.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/regions.plist";
    }
    void TearDown() override {
        // The overload taking an error code does not throw, so a failed cleanup does not turn into
        // a test failure.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Feeds fixes at the given distances (one second apart) and collects the
    // messages.
    std::vector<TPDaemonOutboundMessage> walk(TPRegionEngine& engine, const std::vector<double>& metres) {
        std::vector<TPDaemonOutboundMessage> out;
        for (double m : metres) {
            // The time is advanced before the fix is built, so each fix is newer than the one
            // before it, also across several walks in one test. A fix older than the last one a
            // region used would be ignored.
            auto got = engine.onLocation(fixAt(m, time_ += 1.0));
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }

    std::string dir_, path_;
    // Belongs to the fixture and not to an engine, so a second engine that reloads saved regions
    // later in the test still gets newer fixes than the first one used.
    double time_ = 700000000.0;
};

TEST_F(TPRegionEngineTest, WalkAcrossA100MetreRegionGivesEntryThenExitOnceWithTheTriggeringLocations) {
    TPRegionEngine engine(path_);
    // Binds the session to its identity before the first request. Without it the region would
    // belong to the private identity "session:7" and would not be saved.
    engine.attachSession(kSession, kIdentity);
    // No fix has arrived yet, so the answer is the confirmation alone, with no entry from a last
    // fix.
    auto setup = engine.addRegion(kSession, circular("park"));
    ASSERT_EQ(kinds(setup), std::vector<std::string>{kTPConnectionMessageRegionMonitoringSetupCompleted});
    TPClientRegion record{};
    ASSERT_TRUE(TPClientDecodeRegion(setup[0].payload, &record));
    EXPECT_STREQ(record.identifier, "park");

    std::vector<double> path;
    // Passes 61 points, none of them on a border. Coming from the south, -105 is still outside and
    // -95 is the first inside. Going north, 105 is beyond the radius but within the 10 m margin,
    // so the exit waits for 115.
    for (double m = -295; m <= 305; m += 10) path.push_back(m);
    auto events = walk(engine, path);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"entry", "exit"}));
    for (const auto& e : events) {
        EXPECT_EQ(e.session, kSession);
        TPClientRegion region{};
        ASSERT_TRUE(TPClientDecodeRegion(e.payload, &region));
        EXPECT_STREQ(region.identifier, "park");
        EXPECT_EQ(region.type, kTPClientRegionTypeCircular);
        // The event carries the fix that caused it as a nested store. Measuring from the decoded
        // location shows that it is the triggering fix and not an earlier or later one.
        TPNameValuePair nested;
        ASSERT_TRUE(e.payload.get(kTPConnectionMessageLocationKey, nested));
        TPClientLocation where;
        ASSERT_TRUE(TPClientDecodeLocationPayload(&where, nested));
        double d = TPCommonGetDistance(true, where.coordinate.latitude, where.coordinate.longitude, kLat, kLon);
        int event = -1;
        e.payload.get(kTPConnectionMessageEventKey, event);
        if (event == TPRegionEngine::kEventEntry) {
            EXPECT_LE(d, 100.0);  // the first fix inside: 95 m south
            EXPECT_NEAR(d, 95.0, 0.01);
        } else {
            EXPECT_GT(d, 100.0 + TPRegionEngine::hysteresisMargin(100.0));  // 115 m north
            EXPECT_NEAR(d, 115.0, 0.01);
        }
    }
    // Walking back and forth beyond the region reports nothing more.
    EXPECT_TRUE(walk(engine, {300, 250, 400}).empty());
}

TEST_F(TPRegionEngineTest, HysteresisKeepsBorderNoiseFromFlapping) {
    // The three cases of the clamp: 10 % of 100 m is 10 m and stands; 10 % of 10 m is 1 m and is
    // raised to 5 m; 10 % of 1000 km is 100 km and is cut to 100 m.
    EXPECT_DOUBLE_EQ(TPRegionEngine::hysteresisMargin(100.0), 10.0);
    EXPECT_DOUBLE_EQ(TPRegionEngine::hysteresisMargin(10.0), 5.0);
    EXPECT_DOUBLE_EQ(TPRegionEngine::hysteresisMargin(1e6), 100.0);
    // With a radius of 100 m the region is left above 110 m and entered at 100 m or less. So 109
    // in the first row changes nothing, while in the second row 111 is an exit, 105 is then not
    // yet an entry, and 99 is.
    struct Row {
        const char* name;
        // Distances stay clear of exactly 100: northOf() is good to about a millimetre, so 99.99
        // is surely inside where 100 could fall on either side.
        std::vector<double> metres;
        std::vector<std::string> expected;
    } rows[] = {
        {"noise within the margin after an entry", {95, 105, 98, 109, 101, 99.9}, {"entry"}},
        {"past the margin, back inside", {95, 111, 105, 99}, {"entry", "exit", "entry"}},
        {"the border counts as inside", {99.99, 100.5}, {"entry"}},
        {"a first fix outside sets the state silently", {150, 130, 50}, {"entry"}},
        {"a first fix inside is an entry", {0}, {"entry"}},
        {"outside noise never enters", {150, 101, 100.5, 200}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh engine per row, so each walk begins with an undecided region and the first
        // distance of the row plays the part of the first fix.
        TPRegionEngine engine;
        engine.attachSession(kSession, kIdentity);
        engine.addRegion(kSession, circular("border"));
        EXPECT_EQ(kinds(walk(engine, row.metres)), row.expected);
    }
}

TEST_F(TPRegionEngineTest, UnusableAndOlderFixesAreIgnored) {
    TPRegionEngine engine;
    engine.attachSession(kSession, kIdentity);
    engine.addRegion(kSession, circular("r"));
    // The three bad fixes lie at the centre apart from the spoiled field. Had the engine used one
    // of them, it would have reported an entry.
    TPClientLocation invalid = fixAt(0, 10.0);
    invalid.horizontalAccuracy = -1;
    TPClientLocation offEarth = fixAt(0, 11.0);
    offEarth.coordinate.latitude = 95;
    TPClientLocation notANumber = fixAt(0, 12.0);
    // NaN needs its own case because each ordered comparison with it is false: a check that merely
    // looks for values out of range would let it through.
    notANumber.coordinate.longitude = NAN;
    for (const auto& f : {invalid, offEarth, notANumber}) EXPECT_TRUE(engine.onLocation(f).empty());
    // An entry here also shows that the rejected fixes left the region undecided.
    EXPECT_EQ(kinds(engine.onLocation(fixAt(0, 20.0))), std::vector<std::string>{"entry"});
    // At 500 m this fix would be an exit if it were used. The next one, at the same place but
    // newer, does give the exit, so the time alone made the difference.
    EXPECT_TRUE(engine.onLocation(fixAt(500, 19.0)).empty());  // older than the last fix used
    EXPECT_EQ(kinds(engine.onLocation(fixAt(500, 21.0))), std::vector<std::string>{"exit"});
}

// Containment of a region wide enough for the two distance models to
// disagree follows the precise one: 500 m beyond a 1000 km radius is an exit
// although the low-precision sphere puts it inside.
TEST_F(TPRegionEngineTest, WideRegionsUseThePreciseDistance) {
    TPRegionEngine engine(path_);
    engine.attachSession(kSession, kIdentity);
    TPNameValuePair wide = circular("wide", 1000000.0);
    wide.set(kTPConnectionMessageLatitudeKey, 0.0);
    wide.set(kTPConnectionMessageLongitudeKey, 0.0);
    engine.addRegion(kSession, wide);
    // Turns an arc of 1000500 m along the equator into degrees, taking 6378160 m as the radius:
    // about 8.988°. On the equator the offset is in longitude alone, so the arc is easy to work
    // out.
    const double longitude = 1000500.0 / 6378160.0 * 180.0 / M_PI;
    // Guards the premise of the test. If the low-precision distance also put the point outside,
    // both models would agree and the exit below would prove nothing.
    ASSERT_LT(TPCommonGetDistance(false, 0, longitude, 0, 0), 1000000.0);
    // northOf() is tied to the test centre, so this test builds its own fixes along the equator.
    auto at = [&](double lon) {
        TPClientLocation record = kTPClientLocationInvalid;
        record.coordinate = {0.0, lon};
        record.horizontalAccuracy = 5.0;
        record.timestamp = time_ += 1.0;
        return record;
    };
    EXPECT_EQ(kinds(engine.onLocation(at(1.0))), std::vector<std::string>{"entry"});
    // The margin for this radius is capped at 100 m, so 500 m beyond the border is enough for an
    // exit.
    EXPECT_EQ(kinds(engine.onLocation(at(longitude))), std::vector<std::string>{"exit"});
}

TEST_F(TPRegionEngineTest, NotifyFlagsSuppressMessagesButNotTheState) {
    TPRegionEngine engine;
    engine.attachSession(kSession, kIdentity);
    TPNameValuePair request = circular("quiet");
    request.set(kTPConnectionMessageNotifyOnEntryKey, false);
    engine.addRegion(kSession, request);
    // 200 m settles the region outside without a message, and 0 m enters it with the message
    // suppressed by the flag.
    EXPECT_TRUE(walk(engine, {200, 0}).empty());
    EXPECT_EQ(engine.stateOf(kIdentity, "quiet"), TPRegionEngine::kStateInside);
    // This exit can only come from a region that was inside, so the silent entry did change the
    // state.
    EXPECT_EQ(kinds(walk(engine, {200})), std::vector<std::string>{"exit"});
}

TEST_F(TPRegionEngineTest, StateRequestsAnswerInsideOutsideOrUnknown) {
    TPRegionEngine engine;
    engine.attachSession(kSession, kIdentity);
    engine.addRegion(kSession, circular("home"));
    // Returns the state in the answer, or -1 when the answer is something else. It uses EXPECT and
    // an explicit return because the ASSERT macros need a function returning void.
    auto stateOf = [&](const TPNameValuePair& request) {
        auto answer = engine.requestState(kSession, request);
        EXPECT_EQ(answer.size(), 1u);
        if (answer.empty() || answer[0].name != kTPConnectionMessageRegionState) return -1;
        TPClientRegion region{};
        EXPECT_TRUE(TPClientDecodeRegion(answer[0].payload, &region));
        int state = -1;
        answer[0].payload.get(kTPConnectionMessageStatusKey, state);
        return state;
    };
    TPNameValuePair home = circular("home");
    // The monitored region is asked for without a subscribe key. The requests further down keep
    // the key, with false, and are answered all the same.
    home.clear(kTPConnectionMessageSubscribeKey, -1);
    EXPECT_EQ(stateOf(home), TPRegionEngine::kStateUnknown);  // no fix yet
    walk(engine, {20});
    EXPECT_EQ(stateOf(home), TPRegionEngine::kStateInside);
    walk(engine, {105});  // within the margin: still inside
    EXPECT_EQ(stateOf(home), TPRegionEngine::kStateInside);
    walk(engine, {300});
    EXPECT_EQ(stateOf(home), TPRegionEngine::kStateOutside);
    // A region that is not monitored is judged against the last fix.
    EXPECT_EQ(stateOf(circular("wide", 500.0, false)), TPRegionEngine::kStateInside);
    // The last fix was 300 m from the centre: within the 500 m of "wide", beyond the 50 m of
    // "narrow". No earlier state exists for these regions, so the plain radius decides.
    EXPECT_EQ(stateOf(circular("narrow", 50.0, false)), TPRegionEngine::kStateOutside);

    // A beacon region has no circle to hold against a fix, so it is refused for state requests as
    // it is for monitoring.
    auto refused = engine.requestState(kSession, beacon("b"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].name, kTPConnectionMessageRegionMonitoringError);
}

TEST_F(TPRegionEngineTest, RefusalsEchoTheRegionWithAnErrorCode) {
    TPRegionEngine engine;
    engine.attachSession(kSession, kIdentity);
    auto nan = circular("nan");
    nan.set(kTPConnectionMessageRadiusKey, NAN);
    auto offEarth = circular("north");
    offEarth.set(kTPConnectionMessageLatitudeKey, 90.5);
    auto noCentre = circular("nocentre");
    noCentre.clear(kTPConnectionMessageLongitudeKey, -1);
    auto strange = circular("type2");
    strange.set(kTPConnectionMessageRegionTypeKey, 2);
    // The radius limit is probed on both sides: the limit itself is accepted and 0.1 m more is
    // refused. All rows share one engine, and nine requests stay below the limit of 20, so the
    // region count cannot be the cause of a refusal.
    struct Row {
        const char* name;
        TPNameValuePair request;
        bool accepted;
    } rows[] = {
        {"largest radius", circular("max", TPRegionEngine::kMaximumRadius), true},
        {"above the largest radius", circular("huge", TPRegionEngine::kMaximumRadius + 0.1), false},
        {"negative radius", circular("neg", -1.0), false},
        {"radius not a number", nan, false},
        {"latitude beyond the pole", offEarth, false},
        {"no centre", noCentre, false},
        {"empty identifier", circular(""), false},
        {"beacon region", beacon("beacon"), false},
        {"unknown region type", strange, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = engine.addRegion(kSession, row.request);
        ASSERT_EQ(answer.size(), 1u);
        if (row.accepted) {
            EXPECT_EQ(answer[0].name, kTPConnectionMessageRegionMonitoringSetupCompleted);
            continue;
        }
        EXPECT_EQ(answer[0].name, kTPConnectionMessageRegionMonitoringError);
        EXPECT_EQ(errorCodeOf(answer[0]), TPRegionEngine::kErrorRegionRefused);
        // The echo holds the keys that describe the region. The subscribe key belongs to the
        // request and must not come back.
        EXPECT_FALSE(answer[0].payload.contains(kTPConnectionMessageSubscribeKey));
        std::string name;
        row.request.get(kTPConnectionMessageNameKey, name);
        // stateOf() answers unknown for an absent region as well as for an undecided one, so the
        // region count at the end of the test is what shows that none was added.
        EXPECT_EQ(engine.stateOf(kIdentity, name), TPRegionEngine::kStateUnknown);
    }
    // The client's region decode reads the refused beacon back.
    auto refused = engine.addRegion(kSession, beacon("beacon"));
    TPClientRegion region{};
    ASSERT_TRUE(TPClientDecodeRegion(refused[0].payload, &region));
    EXPECT_EQ(region.type, kTPClientRegionTypeBeacon);
    EXPECT_STREQ(region.identifier, "beacon");
    EXPECT_EQ(engine.regionCount(kIdentity), 1u);  // only "max"
}

TEST_F(TPRegionEngineTest, PerClientCountLimitRefusesNewRegionsButAllowsReplacing) {
    TPRegionEngine engine;
    engine.attachSession(kSession, kIdentity);
    // The second identity is there to show that the limit counts per identity and not over the
    // whole engine.
    engine.attachSession(8, "com.example.other");
    for (size_t i = 0; i < TPRegionEngine::kMaxRegionsPerClient; ++i)
        ASSERT_EQ(engine.addRegion(kSession, circular("r" + std::to_string(i)))[0].name,
                  kTPConnectionMessageRegionMonitoringSetupCompleted);
    // The 21st identifier for this identity is refused, although the request itself is valid.
    auto over = engine.addRegion(kSession, circular("one too many"));
    EXPECT_EQ(over[0].name, kTPConnectionMessageRegionMonitoringError);
    EXPECT_EQ(errorCodeOf(over[0]), TPRegionEngine::kErrorRegionRefused);
    // "r3" exists already, so this replaces it. The count stays at 20, which is why it is allowed
    // at the limit.
    EXPECT_EQ(engine.addRegion(kSession, circular("r3", 50.0))[0].name,
              kTPConnectionMessageRegionMonitoringSetupCompleted);
    // Identifiers are unique within one identity only: this "r0" is a different region from the
    // one the first client has.
    EXPECT_EQ(engine.addRegion(8, circular("r0"))[0].name, kTPConnectionMessageRegionMonitoringSetupCompleted);
    // Removing one region brings the count to 19, so the next new identifier is accepted again.
    engine.removeRegion(kSession, circular("r0", 100, false));
    EXPECT_EQ(engine.regionCount(kIdentity), TPRegionEngine::kMaxRegionsPerClient - 1);
    EXPECT_EQ(engine.addRegion(kSession, circular("now fits"))[0].name,
              kTPConnectionMessageRegionMonitoringSetupCompleted);
}

TEST_F(TPRegionEngineTest, EveryLiveSessionOfAnIdentityIsToldAndAbsentClientsAreNotEvaluated) {
    TPRegionEngine engine;
    engine.attachSession(1, kIdentity);
    engine.attachSession(2, kIdentity);
    engine.addRegion(1, circular("shared"));
    auto entry = walk(engine, {0});
    ASSERT_EQ(entry.size(), 2u);
    // The order of the two sessions is not fixed. Their sum, 1 + 2, checks that both were told
    // without depending on it.
    EXPECT_EQ(entry[0].session + entry[1].session, 3u);

    engine.detachSession(1);
    engine.detachSession(2);
    EXPECT_TRUE(walk(engine, {500}).empty());  // nobody to tell: not evaluated
    // The region outlives its sessions because the identity comes from a bundle, and its state
    // stays where it was when the last session left.
    EXPECT_EQ(engine.stateOf(kIdentity, "shared"), TPRegionEngine::kStateInside);
    engine.attachSession(3, kIdentity);
    // The same 500 m that went unnoticed before now gives the exit, since the region was still
    // held as inside.
    auto exit = walk(engine, {500});
    ASSERT_EQ(kinds(exit), std::vector<std::string>{"exit"});
    EXPECT_EQ(exit[0].session, 3u);

    // A client without a bundle identity keeps its regions only while connected.
    engine.attachSession(4, "");
    engine.addRegion(4, circular("private"));
    // Two entries from one fix: "shared", which session 3 left at 500 m, and "private" of session
    // 4.
    EXPECT_EQ(kinds(walk(engine, {0})), (std::vector<std::string>{"entry", "entry"}));
    engine.detachSession(4);
    // Another session without an identity gets a private one of its own and takes nothing over
    // from session 4.
    engine.attachSession(5, "");
    TPNameValuePair circularStore;
    ASSERT_TRUE(engine.monitoredRegionsDictionary("session:4").get(kTPConnectionMessageCircularRegionKey,
                                                                   circularStore));
    EXPECT_TRUE(circularStore.empty());
}

TEST_F(TPRegionEngineTest, PersistenceRoundTripReportsNoTransitionTwice) {
    {
        TPRegionEngine engine(path_);
        std::string why;
        ASSERT_TRUE(engine.load(&why)) << why;  // no file yet
        engine.attachSession(1, kIdentity);
        engine.attachSession(2, "");
        engine.addRegion(1, circular("park"));
        engine.addRegion(1, circular("lake", 40.0));
        engine.addRegion(2, circular("private"));
        // At -200 all three regions settle outside without a message. At 0 all three are entered,
        // the private one included, since being unsaved does not keep it from being evaluated.
        EXPECT_EQ(kinds(walk(engine, {-200, 0})), (std::vector<std::string>{"entry", "entry", "entry"}));
        // The engine is dropped without any further save: what is on disk is
        // what every change wrote.
    }
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp." + std::to_string(getpid())));
    TPRegionEngine engine(path_);
    std::string why;
    ASSERT_TRUE(engine.load(&why)) << why;
    EXPECT_EQ(engine.regionCount(kIdentity), 2u);
    EXPECT_EQ(engine.stateOf(kIdentity, "park"), TPRegionEngine::kStateInside);
    EXPECT_EQ(engine.regionCount("session:2"), 0u);  // not saved
    engine.attachSession(9, kIdentity);
    // 30 m is within the 40 m of "lake" as well as the 100 m of "park", so neither region changes.
    EXPECT_TRUE(walk(engine, {0, 10, 30}).empty());  // already inside: no second entry
    // "lake" has a margin of 5 m, as 10 % of 40 is only 4, so it is left above 45 m. 60 m is past
    // that and still inside "park".
    EXPECT_EQ(kinds(walk(engine, {60})), std::vector<std::string>{"exit"});  // lake only
    // "park" is left above 110 m. "lake" is outside already, so a single exit comes.
    EXPECT_EQ(kinds(walk(engine, {300})), std::vector<std::string>{"exit"});
    // A removal is saved too.
    engine.removeRegion(9, circular("lake", 40.0, false));
    // Loaded while the other engine is still alive, so it sees what was on disk when
    // removeRegion() returned and nothing that a destructor might write.
    TPRegionEngine again(path_);
    ASSERT_TRUE(again.load(&why)) << why;
    EXPECT_EQ(again.regionCount(kIdentity), 1u);
    // The exit at 300 m was no client request, yet it was saved as well.
    EXPECT_EQ(again.stateOf(kIdentity, "park"), TPRegionEngine::kStateOutside);
}

// Files in the test directory whose name starts with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match at the start only, which makes this a
        // prefix test.
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    // The order in which a directory is listed is unspecified, so sorting makes the result
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(TPRegionEngineTest, AnUnreadableStateFileIsSetAsideUnderANameOfItsOwn) {
    // Both rounds use the same directory. The second one spoils a file that the engine of the
    // first round had written well, with the first copy set aside still there.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
            std::ofstream out(path_);
            out << "not a property list " << round;
        }
        TPRegionEngine engine(path_);
        std::string why;
        EXPECT_FALSE(engine.load(&why));
        // The error has to name the file, so that someone reading the log can find it.
        EXPECT_NE(why.find(path_), std::string::npos);
        // In the second round this also requires the region saved in the first to be in the
        // snapshot and not in the journal: load() still applies the journal after a bad snapshot,
        // and would bring it back.
        EXPECT_EQ(engine.regionCount(kIdentity), 0u);
        // Every bad file is kept; a later one never replaces an earlier copy.
        EXPECT_EQ(filesStartingWith(dir_, "regions.plist.corrupt").size(), static_cast<size_t>(round));
        // The next change replaces the bad file with a good one.
        engine.attachSession(1, kIdentity);
        engine.addRegion(1, circular("park"));
        TPRegionEngine reread(path_);
        EXPECT_TRUE(reread.load(&why)) << why;
        EXPECT_EQ(reread.regionCount(kIdentity), 1u);
    }
    // The directory does not exist, so the snapshot cannot be created and save() has to report
    // that.
    TPRegionEngine unwritable("/nonexistent-dir/regions.plist");
    std::string why;
    EXPECT_FALSE(unwritable.save(&why));
}

TEST_F(TPRegionEngineTest, UnreadableStoredRegionsAreDroppedOneByOne) {
    // A snapshot whose clients hold a good region, a region with a string
    // where the radius belongs, and a number where a client's regions belong.
    TPNameValuePair good = circular("good");
    TPNameValuePair bad = circular("bad");
    bad.set(kTPConnectionMessageRadiusKey, "wide");
    TPNameValuePair clients;
    // Both regions go under the same key, since a client's entry holds several regions. Replacing
    // the value instead would leave the test with one region and nothing to drop.
    clients.insert(kIdentity.c_str(), good);
    clients.insert(kIdentity.c_str(), bad);
    clients.set("com.example.other", 3);
    TPNameValuePair file;
    // The key names and the version are the snapshot layout that load() reads. A change of that
    // layout has to be made here too.
    file.set("Version", 1);
    file.set("Clients", clients);
    TPNameValuePair::Data bytes;
    ASSERT_TRUE(file.serializeBinary(bytes));
    {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    TPRegionEngine engine(path_);
    std::string why;
    // Dropping single regions does not count as a failed load, so the file is not set aside and
    // the good region survives.
    EXPECT_TRUE(engine.load(&why)) << why;
    EXPECT_EQ(engine.regionCount(kIdentity), 1u);
    // The client whose entry was a number ends up without regions and so is not listed at all.
    EXPECT_EQ(engine.identities(), std::vector<std::string>{kIdentity});
}

TEST_F(TPRegionEngineTest, JournalSurvivesATornTailAndCrashLeftovers) {
    {
        TPRegionEngine engine(path_);
        std::string why;
        ASSERT_TRUE(engine.load(&why)) << why;
        engine.attachSession(1, kIdentity);
        engine.addRegion(1, circular("park"));
        engine.addRegion(1, circular("lake", 40.0));
        // Three changes to replay in order: two additions, then the removal of the first. Just
        // "lake" is left.
        engine.removeRegion(1, circular("park", 100.0, false));
    }
    // A crash in the middle of the next batch, and one during a snapshot.
    {
        std::ofstream out(path_ + ".journal", std::ios::binary | std::ios::app);
        // The start of a batch cut short: a length of 64 (0x40), four bytes in the place of the
        // checksum, then three of the 64 bytes announced. Appending it leaves the good batches
        // before it untouched.
        const char torn[] = {'\x40', 0, 0, 0, 1, 2, 3, 4, 'b', 'p', 'l'};
        out.write(torn, sizeof torn);
        std::ofstream(path_ + ".tmp-0123456789ab") << "half a snapshot";
    }
    // Ends like a leftover temporary file but belongs to another name. The cleanup must go by the
    // state file's name and leave this one alone.
    std::ofstream(dir_ + "/unrelated.tmp-0123456789ab") << "not ours";
    {
        TPRegionEngine engine(path_);
        std::string why;
        ASSERT_TRUE(engine.load(&why)) << why;
        EXPECT_EQ(engine.regionCount(kIdentity), 1u);
        EXPECT_EQ(filesStartingWith(dir_, "regions.plist.tmp-").size(), 0u);
        EXPECT_TRUE(std::filesystem::exists(dir_ + "/unrelated.tmp-0123456789ab"));
        // Changes after the torn batch are read back too.
        engine.attachSession(2, kIdentity);
        // If the torn bytes stayed in the journal, this batch would sit behind them and be lost at
        // the next load. The last engine below checks that it is found.
        engine.addRegion(2, circular("gate", 70.0));
    }
    TPRegionEngine engine(path_);
    std::string why;
    ASSERT_TRUE(engine.load(&why)) << why;
    EXPECT_EQ(engine.regionCount(kIdentity), 2u);
    // No fix was ever fed in this test, so the region comes back undecided.
    EXPECT_EQ(engine.stateOf(kIdentity, "gate"), TPRegionEngine::kStateUnknown);
}

TEST_F(TPRegionEngineTest, ARequestThatCannotBeSavedIsRefusedAndUndone) {
    struct Case {
        const char* name;
        int error;
        TPFileOp op;
    };
    const Case cases[] = {
        {"full disk on write", ENOSPC, TPFileOp::Write},
        {"I/O error on write", EIO, TPFileOp::Write},
        {"I/O error on fsync", EIO, TPFileOp::Fsync},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without files of the case before. The directory is made again under its
        // old name, so path_ stays valid and TearDown() still removes it.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        {
            TPRegionEngine engine(path_);
            std::string why;
            ASSERT_TRUE(engine.load(&why));
            engine.attachSession(1, kIdentity);
            ASSERT_EQ(kinds(engine.addRegion(1, circular("park"))),
                      std::vector<std::string>{kTPConnectionMessageRegionMonitoringSetupCompleted});
            {
                // The faults last as long as this object. The block ends before "gate" is added,
                // so that request finds a working disk again. load() and the first request ran
                // before it and were not affected.
                TPFileFaults faults({1, c.error, TPFileFaults::Mode::Persistent, c.op});
                auto added = engine.addRegion(1, circular("lake", 40.0));
                ASSERT_EQ(kinds(added), std::vector<std::string>{kTPConnectionMessageRegionMonitoringError});
                EXPECT_EQ(errorCodeOf(added[0]), TPRegionEngine::kErrorRegionRefused);
                // One region is left: "lake" was undone and "park", confirmed before the faults,
                // is untouched.
                EXPECT_EQ(engine.regionCount(kIdentity), 1u);
                // A removal that cannot be saved is refused too: the region stays.
                auto removed = engine.removeRegion(1, circular("park", 100.0, false));
                EXPECT_EQ(kinds(removed), std::vector<std::string>{kTPConnectionMessageRegionMonitoringError});
                EXPECT_EQ(engine.regionCount(kIdentity), 1u);
                // A transition is still reported, and saved once the disk is back.
                EXPECT_EQ(kinds(walk(engine, {0})), std::vector<std::string>{"entry"});
            }
            // Added right after a fix at the centre: decided inside at once.
            EXPECT_EQ(kinds(engine.addRegion(1, circular("gate", 70.0))),
                      (std::vector<std::string>{kTPConnectionMessageRegionMonitoringSetupCompleted, "entry"}));
        }
        // Two regions are expected: "park" and "gate". The refused removal of "park" must not
        // reach the disk later with the commit that saved "gate".
        TPRegionEngine engine(path_);
        std::string why;
        ASSERT_TRUE(engine.load(&why)) << why;
        EXPECT_EQ(engine.regionCount(kIdentity), 2u);
        // "park" was entered while nothing could be written. It is found inside because the commit
        // for "gate" wrote the pending transition along with it.
        EXPECT_EQ(engine.stateOf(kIdentity, "park"), TPRegionEngine::kStateInside);
        EXPECT_EQ(engine.stateOf(kIdentity, "lake"), TPRegionEngine::kStateUnknown);  // never kept
    }
}

TEST_F(TPRegionEngineTest, DeferredCommitsConfirmOnlyWhatWasSaved) {
    TPRegionEngine engine(path_);
    std::string why;
    ASSERT_TRUE(engine.load(&why));
    // From here on addRegion() changes memory only, so the confirmations it returns must be held
    // back until commit() has decided about them.
    engine.setDeferredCommits(true);
    engine.attachSession(1, kIdentity);
    std::vector<TPDaemonOutboundMessage> held;
    for (const char* name : {"a", "b", "c"}) {
        auto got = engine.addRegion(1, circular(name));
        held.insert(held.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(engine.hasUncommittedChanges());
    bool ok = true;
    {
        // Covering commit() alone is enough, since the three requests before it wrote nothing.
        TPFileFaults faults({1, ENOSPC, TPFileFaults::Mode::Persistent, TPFileOp::Write});
        held = engine.commit(std::move(held), &ok);
    }
    EXPECT_FALSE(ok);
    // Each of the three confirmations is replaced by a refusal. A confirmation left among them
    // would promise a region that is not saved.
    EXPECT_EQ(kinds(held), std::vector<std::string>(3, kTPConnectionMessageRegionMonitoringError));
    EXPECT_EQ(engine.regionCount(kIdentity), 0u);
    // Shows that the failed commit leaves the engine usable: the undone requests are not tried
    // again, and the next batch holds just "d".
    auto again = engine.addRegion(1, circular("d"));
    held = engine.commit(std::move(again), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(kinds(held), std::vector<std::string>{kTPConnectionMessageRegionMonitoringSetupCompleted});
    TPRegionEngine reread(path_);
    ASSERT_TRUE(reread.load(&why));
    EXPECT_EQ(reread.regionCount(kIdentity), 1u);
}

// The grid must give the same events as evaluating every region: regions
// of all sizes (some wider than the grid takes), across the antimeridian
// and near a pole, walked by random fixes.
TEST_F(TPRegionEngineTest, TheSpatialIndexMissesNoTransition) {
    // One region as the reference model knows it. The model applies the entry and exit rules to
    // every region with every fix, which is slow but has no index that could miss one.
    struct Ref {
        std::string identity, name;
        double lat, lon, radius;
        int state = 0;  // 0 unknown, 1 inside, 2 outside
    };
    std::vector<Ref> refs;
    TPRegionEngine engine;
    // A fixed seed and a generator of its own give the same regions and fixes in every run, so a
    // failure can be reproduced.
    uint32_t seed = 12345;
    auto uniform = [&](double lo, double hi) {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits of the seed, divided by 2^24, give a fraction from 0 up to but not
        // including 1. A value of 2^23 lands midway between `lo` and `hi`.
        return lo + (hi - lo) * (seed >> 8) / double(1u << 24);
    };
    const struct {
        double lat, lon;
    } centres[] = {{48.137, 11.575}, {0.0, 179.99}, {0.0, -179.99}, {88.9, 40.0}, {-60.0, 0.0}};
    // Away from the pole, radii up to 5 km fit the grid. 60 km spans about 1.08° of latitude, more
    // than 20 cells of 0.05° each way, so like 900 km it goes past the 64-cell limit.
    const double radii[] = {0.0, 30.0, 400.0, 5000.0, 60000.0, 900000.0};
    for (int c = 0; c < 20; ++c) {
        const std::string identity = "com.example.c" + std::to_string(c);
        engine.attachSession(100 + c, identity);
        // 20 regions per client is the most an identity may have, which makes 400 regions in all.
        // For a given radius the clients run through all five centres.
        for (int r = 0; r < 20; ++r) {
            const auto& centre = centres[(c + r) % 5];
            Ref ref{identity, "r" + std::to_string(r), centre.lat + uniform(-0.05, 0.05),
                    centre.lon + uniform(-0.05, 0.05), radii[r % 6]};
            // A longitude past 180 is wrapped to the other side, 180.04 to -179.96, because the
            // engine would refuse it as an invalid coordinate.
            if (ref.lon > 180) ref.lon -= 360;
            if (ref.lon < -180) ref.lon += 360;
            TPNameValuePair p = circular(ref.name, ref.radius);
            p.set(kTPConnectionMessageLatitudeKey, ref.lat);
            p.set(kTPConnectionMessageLongitudeKey, ref.lon);
            ASSERT_EQ(kinds(engine.addRegion(100 + c, p)),
                      std::vector<std::string>{kTPConnectionMessageRegionMonitoringSetupCompleted});
            refs.push_back(ref);
        }
    }
    double t = time_;
    size_t events = 0;
    for (int i = 0; i < 3000; ++i) {
        // Stays 50 fixes around one centre and then jumps to the next. After a jump the regions
        // just left are far from the cell of the fix, so their exits are found only if regions not
        // known to be outside are evaluated as well.
        const auto& centre = centres[(i / 50) % 5];
        // Every third fix falls close to the centre, which gives the smaller regions a better
        // chance of being entered.
        const double spread = i % 3 == 0 ? 0.02 : 0.2;
        TPClientLocation fix = kTPClientLocationInvalid;
        double lon = centre.lon + uniform(-spread, spread);
        if (lon > 180) lon -= 360;
        if (lon < -180) lon += 360;
        fix.coordinate = {std::clamp(centre.lat + uniform(-spread, spread), -90.0, 90.0), lon};
        fix.horizontalAccuracy = 5.0;
        fix.timestamp = t += 1.0;
        std::vector<std::string> expected;
        for (Ref& ref : refs) {
            // Uses the engine's own distance and margin, so a difference in the results points to
            // the choice of regions evaluated and not to the arithmetic.
            double d = TPCommonGetDistance(true, fix.coordinate.latitude, fix.coordinate.longitude, ref.lat, ref.lon);
            int next = ref.state == 1 ? (d > ref.radius + TPRegionEngine::hysteresisMargin(ref.radius) ? 2 : 1)
                                      : (d <= ref.radius ? 1 : 2);
            if (next != ref.state) {
                // Leaving the unknown state for outside is no event. The condition therefore asks
                // for an arrival inside or a departure from inside.
                if (next == 1 || ref.state == 1) expected.push_back(ref.identity + "/" + ref.name + (next == 1 ? "+" : "-"));
                ref.state = next;
            }
        }
        std::vector<std::string> got;
        for (const auto& m : engine.onLocation(fix)) {
            std::string name;
            int event = -1;
            m.payload.get(kTPConnectionMessageNameKey, name);
            m.payload.get(kTPConnectionMessageEventKey, event);
            // The message names a session, the model an identity. Translating back also checks
            // that the event went to the right client, as all clients use the same region names.
            got.push_back(engine.identityOfSession(m.session) + "/" + name + (event == 0 ? "+" : "-"));
        }
        // The engine promises no order among the events of one fix, so both lists are sorted
        // before they are compared.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        // Stops at the first fix that differs: from there on the two sides hold different states
        // and further differences would say nothing new.
        ASSERT_EQ(got, expected) << "fix " << i;
        events += got.size();
    }
    // Guards against a test that passes because hardly anything happened, with empty lists equal
    // to empty lists.
    EXPECT_GT(events, 100u);
}

TEST_F(TPRegionEngineTest, MonitoredRegionsDictionaryDecodesWithTheClientsRegionDecode) {
    TPRegionEngine engine;
    engine.attachSession(kSession, kIdentity);
    // Differs from "park" in flag, radius and centre, with a latitude south of the equator, so
    // that swapped fields, a lost sign or values taken from the wrong region show up.
    TPNameValuePair onlyExit = circular("gate", 250.0);
    onlyExit.set(kTPConnectionMessageNotifyOnEntryKey, false);
    onlyExit.set(kTPConnectionMessageLatitudeKey, -33.8568);
    onlyExit.set(kTPConnectionMessageLongitudeKey, 151.2153);
    engine.addRegion(kSession, circular("park"));
    engine.addRegion(kSession, onlyExit);
    TPNameValuePair reply = engine.monitoredRegionsDictionary(kIdentity);

    // Read the way the client's monitored-regions call reads the reply.
    TPNameValuePair beacons, circulars;
    ASSERT_TRUE(reply.get(kTPConnectionMessageBeaconRegionKey, beacons));
    ASSERT_TRUE(reply.get(kTPConnectionMessageCircularRegionKey, circulars));
    EXPECT_TRUE(beacons.empty());
    std::vector<std::string> names;
    circulars.getKeys(names);
    ASSERT_EQ(names.size(), 2u);
    // Collected by name because the order of the keys is not something the test should rely on.
    std::map<std::string, TPClientRegion> records;
    for (const auto& name : names) {
        TPNameValuePair store;
        ASSERT_TRUE(circulars.get(name.c_str(), store));
        TPClientRegion record{};
        ASSERT_TRUE(TPClientDecodeRegion(store, &record)) << name;
        EXPECT_EQ(record.identifier, name);
        records[name] = record;
    }
    const TPClientRegion& park = records["park"];
    EXPECT_EQ(park.type, kTPClientRegionTypeCircular);
    EXPECT_TRUE(park.notifyOnEntry);
    EXPECT_TRUE(park.notifyOnExit);
    // Compares to within a few units in the last place: the coordinates have to pass through the
    // stores without being rounded.
    EXPECT_DOUBLE_EQ(park.circularAttributes.center.latitude, kLat);
    EXPECT_DOUBLE_EQ(park.circularAttributes.center.longitude, kLon);
    EXPECT_DOUBLE_EQ(park.circularAttributes.radius, 100.0);
    const TPClientRegion& gate = records["gate"];
    EXPECT_FALSE(gate.notifyOnEntry);
    EXPECT_TRUE(gate.notifyOnExit);
    EXPECT_DOUBLE_EQ(gate.circularAttributes.center.latitude, -33.8568);
    EXPECT_DOUBLE_EQ(gate.circularAttributes.center.longitude, 151.2153);
    EXPECT_DOUBLE_EQ(gate.circularAttributes.radius, 250.0);

    // An identity without regions still gets a reply with the circular store present and empty, so
    // a client can read it without a special case.
    TPNameValuePair none = engine.monitoredRegionsDictionary("com.example.unknown");
    ASSERT_TRUE(none.get(kTPConnectionMessageCircularRegionKey, circulars));
    EXPECT_TRUE(circulars.empty());
}

}  // namespace

TEST_F(TPRegionEngineTest, SessionRegisteredThroughTheAgentHearsOfItsRegionsWhileConnected) {
    // Such a session sends no registration message, so it is never attached.
    TPRegionEngine engine(path_);
    // Session 9 was never attached, so the engine files the region under "session:9" and treats
    // that session as live, which the entry below shows.
    engine.addRegion(9, circular("fence"));
    auto events = walk(engine, {0});
    ASSERT_EQ(kinds(events), std::vector<std::string>{"entry"});
    EXPECT_EQ(events[0].session, 9u);
    // Detaching has to work for a session that was never attached, and takes its private regions
    // with it.
    engine.detachSession(9);
    EXPECT_EQ(engine.regionCount("session:9"), 0u);
    // With the region still there, 300 would be an exit and 0 another entry.
    EXPECT_TRUE(walk(engine, {300, 0}).empty());
}

namespace {

// A region added after a fix: decided from that fix at once while it is
// recent, left undecided (for the next fix) when it is older.
TEST_F(TPRegionEngineTest, ANewRegionTakesItsStateFromARecentLastFix) {
    struct Case {
        const char* name;
        double metres;  // where the last fix was
        double age;     // seconds since it arrived when the region is added
        std::vector<std::string> expected;
        TPRegionEngine::State state;
    };
    const Case cases[] = {
        {"recent fix inside: entry at once", 10, 5, {kTPConnectionMessageRegionMonitoringSetupCompleted, "entry"},
         TPRegionEngine::kStateInside},
        {"recent fix outside: state only", 400, 5, {kTPConnectionMessageRegionMonitoringSetupCompleted},
         TPRegionEngine::kStateOutside},
        {"stale fix inside: waits", 10, TPRegionEngine::kRecentFixAge + 1,
         {kTPConnectionMessageRegionMonitoringSetupCompleted}, TPRegionEngine::kStateUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the engine because the clock handed to it refers to this variable, which
        // must outlive it.
        double now = 1000;
        TPRegionEngine engine;
        engine.setClock([&now] { return now; });
        engine.attachSession(kSession, kIdentity);
        // Arrives before there is any region to evaluate. The engine has to remember it all the
        // same, with the time of its arrival.
        engine.onLocation(fixAt(c.metres, time_ += 1.0));
        // The age is counted by the engine's clock from the arrival of the fix and not from its
        // timestamp. In the stale case 121 s pass, one more than kRecentFixAge.
        now += c.age;
        auto messages = engine.addRegion(kSession, circular("park"));
        EXPECT_EQ(kinds(messages), c.expected);
        // In the stale case the region is still undecided, so the next fix at 10 m brings the one
        // entry. In the other two cases the state is already set and the same place changes
        // nothing.
        EXPECT_EQ(engine.stateOf(kIdentity, "park"), c.state);
        // The next fix at the same place reports nothing twice.
        EXPECT_TRUE(kinds(engine.onLocation(fixAt(c.metres, time_ += 1.0))).size() ==
                    (c.state == TPRegionEngine::kStateUnknown && c.metres < 100 ? 1u : 0u));
    }
}

}  // namespace

namespace {

// A new region decided from the last fix whose save then fails is refused
// without its entry: the client never hears of a region that is not kept.
TEST_F(TPRegionEngineTest, ARefusedNewRegionGetsNoEntryFromTheLastFix) {
    TPRegionEngine engine(path_);
    std::string why;
    ASSERT_TRUE(engine.load(&why));
    engine.attachSession(1, kIdentity);
    // There is no region yet, so this only leaves a recent fix at the centre. A region added now
    // would normally be confirmed and entered at once.
    walk(engine, {0});
    TPFileFaults faults({1, ENOSPC, TPFileFaults::Mode::Persistent, TPFileOp::Write});
    // The refusal stands alone: the confirmation and the entry that came with it are both dropped.
    EXPECT_EQ(kinds(engine.addRegion(1, circular("lake", 40.0))),
              std::vector<std::string>{kTPConnectionMessageRegionMonitoringError});
    EXPECT_EQ(engine.regionCount(kIdentity), 0u);
}

}  // namespace
