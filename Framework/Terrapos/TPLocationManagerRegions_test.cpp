// Region monitoring through the manager against the stand-in registration
// service: the delegate call orders of the five region events, start failures
// reported on the next run-loop turn, stop and state requests, the daemon's
// list of monitored regions over RPC, and the class queries.
#include <gtest/gtest.h>

#include <cmath>

#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Testing/TPLocationManagerTestSupport.h"
#include "MiG/TPMigServicePort.h"
#include "Testing/TPSystemFunctionsTestSupport.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {

using Calls = std::vector<std::string>;

// Describes a circular region in message form. Type 1 is the value the manager accepts as
// circular. The fixed longitude 8.0 and radius 100.0, with the default latitude, match the region
// {47.0, 8.0}, 100.0 that tests below build through TPCircularRegion; other latitudes tell two
// regions apart.
TPNameValuePair circularRegion(const char* name, double latitude = 47.0) {
    TPNameValuePair r;
    r.set(kTPConnectionMessageNameKey, name);
    r.set(kTPConnectionMessageRegionTypeKey, 1);
    r.set(kTPConnectionMessageLatitudeKey, latitude);
    r.set(kTPConnectionMessageLongitudeKey, 8.0);
    r.set(kTPConnectionMessageRadiusKey, 100.0);
    return r;
}

// Describes a beacon region, marked by type 0. The event handlers turn that type away with an
// "unknown region type, 0" log line, so tests use it as the refused counterpart of circularRegion.
TPNameValuePair beaconRegion(const char* name) {
    TPNameValuePair r;
    r.set(kTPConnectionMessageNameKey, name);
    r.set(kTPConnectionMessageRegionTypeKey, 0);
    r.set(kTPConnectionMessageRegionDefinitionKey, 1);
    r.set(kTPConnectionMessageProximityUUIDKey, "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    r.set(kTPConnectionMessageMajorKey, static_cast<uint16_t>(1));
    r.set(kTPConnectionMessageMinorKey, static_cast<uint16_t>(2));
    return r;
}

// Starts from the invalid template and fills in a few fields, so whatever is not set here keeps
// the template's value.
TPClientLocation fixAt(double latitude) {
    TPClientLocation r = kTPClientLocationInvalid;
    r.coordinate = {latitude, 8.0};
    r.horizontalAccuracy = 5.0;
    r.timestamp = 700000000.0;
    r.type = 1;
    return r;
}

// Takes the region by value, so adding the event key and the nested location leaves the caller's
// payload unchanged. The fix lies at 47.25 while the region's centre defaults to 47.0, so a
// recorded 47.250000 must come from the event's location and not from the region.
TPNameValuePair regionEvent(TPNameValuePair region, int kind, bool withLocation = true) {
    region.set(kTPConnectionMessageEventKey, kind);
    if (withLocation) {
        TPNameValuePair location;
        TPClientLocation fix = fixAt(47.25);
        TPClientEncodeLocationPayload(&fix, location);
        region.set(kTPConnectionMessageLocationKey, location);
    }
    return region;
}

class TPLocationManagerRegionsTest : public TPLocationManagerFixture {};

// Kind 0 is an entry and reports state 1, kind 1 is an exit and reports state 2, and another kind
// such as 7 reports state 0 alone. The state call comes last in every row.
TEST_F(TPLocationManagerRegionsTest, RegionEventsCallTheDelegateInOrder) {
    // An empty method list makes the recorder implement every delegate method.
    const std::vector<std::string> all;
    const std::vector<std::string> plain = {"didEnterRegion", "didExitRegion", "didDetermineStateForRegion"};
    const struct Row {
        const char* what;
        std::vector<std::string> methods;
        int kind;
        bool withLocation;
        // Entry and exit differ when the delegate has both variants. An entry calls the method
        // with a location in place of the plain one, while an exit calls the one with a location
        // and then the plain one, giving three calls with the state.
        Calls expected;
    } rows[] = {
        {"entry, every method", all, 0, true, {"enter+loc r1 47.250000", "state 1 r1"}},
        {"exit, every method", all, 1, true, {"exit+loc r1 47.250000", "exit r1", "state 2 r1"}},
        {"entry, plain methods", plain, 0, true, {"enter r1", "state 1 r1"}},
        {"exit, plain methods", plain, 1, true, {"exit r1", "state 2 r1"}},
        {"other kind", all, 7, true, {"state 0 r1"}},
        {"entry without location", all, 0, false, {"enter+loc r1 0.000000", "state 1 r1"}},
        {"exit, state only", {"didDetermineStateForRegion"}, 1, true, {"state 2 r1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        calls_.clear();
        setDelegate(calls_.delegate(row.methods));
        ASSERT_EQ(service_.send(kTPConnectionMessageRegionMonitoring,
                                regionEvent(circularRegion("r1"), row.kind, row.withLocation)),
                  1u);
        // The wait ends as soon as the expected number of calls is in. settle() then leaves time
        // for surplus calls, so the comparison also fails on a call too many.
        ASSERT_TRUE(calls_.waitFor(row.expected.size()));
        settle();
        EXPECT_EQ(calls_.calls(), row.expected);
    }

    // Without a location the delegate gets the invalid-location template.
    std::mutex mutex;
    // Written by the delegate callback while the test thread polls it, so both sides go through
    // the mutex.
    TPLocationRef seen;
    auto seenLocation = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    };
    TPLocationManagerDelegate d;
    d.didEnterRegionWithLocation = [&](TPLocationManager&, const TPRegionRef&, const TPLocationRef& l) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = l;
    };
    setDelegate(d);
    service_.send(kTPConnectionMessageRegionMonitoring, regionEvent(circularRegion("r1"), 0, false));
    ASSERT_TRUE(TPWaitUntil([&] { return seenLocation() != nullptr; }));
    settle();
    // The template has a negative horizontal accuracy. A zeroed record would give 0.0 and fail
    // here, which the "0.000000" latitude in the table above could not tell apart.
    EXPECT_LT(seenLocation()->horizontalAccuracy(), 0.0);

    // A beacon region's event is logged and dropped.
    calls_.clear();
    // Also replaces the delegate above, whose closure refers to the local variables mutex and
    // seen.
    setDelegate(calls_.delegate());
    service_.send(kTPConnectionMessageRegionMonitoring, regionEvent(beaconRegion("b1"), 0));
    // No delegate call is expected, so the log line is the one sign that the event has been
    // handled. Checking for an empty call list before it appears would prove nothing.
    ASSERT_TRUE(TPWaitUntil([&] { return log_.contains("Fence: onClientEventRegion, unknown region type, 0"); }));
    settle();
    EXPECT_TRUE(calls_.calls().empty());
}

// Daemon states 1 and 2 reach the delegate unchanged, and other values become state 0. For
// example, 3 yields "state 0 r1" together with a log line that names the 3.
TEST_F(TPLocationManagerRegionsTest, StateEventsMapTheDaemonsState) {
    setDelegate(calls_.delegate());
    const struct {
        int daemonState;
        const char* expected;
    } rows[] = {{1, "state 1 r1"}, {2, "state 2 r1"}, {3, "state 0 r1"}, {0, "state 0 r1"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.daemonState);
        calls_.clear();
        // Cleared for each row so that the log check below concerns this row's event alone.
        log_.clear();
        TPNameValuePair payload = circularRegion("r1");
        payload.set(kTPConnectionMessageStatusKey, row.daemonState);
        service_.send(kTPConnectionMessageRegionState, payload);
        ASSERT_TRUE(calls_.waitFor(1));
        EXPECT_EQ(calls_.calls(), Calls{row.expected});
        // A daemon state of 0 counts as invalid too: it is logged although the delegate receives
        // the same number, 0.
        bool invalid = row.daemonState != 1 && row.daemonState != 2;
        EXPECT_EQ(log_.contains("Fence: onClientEventRegionState, invalid state, " + std::to_string(row.daemonState)),
                  invalid);
    }

    calls_.clear();
    TPNameValuePair beacon = beaconRegion("b1");
    beacon.set(kTPConnectionMessageStatusKey, 1);
    service_.send(kTPConnectionMessageRegionState, beacon);
    ASSERT_TRUE(TPWaitUntil(
        [&] { return log_.contains("Fence: onClientEventRegionState, unknown region type, 0"); }));
    settle();
    EXPECT_TRUE(calls_.calls().empty());
}

// The call list is not cleared within this test, so the waits use running totals from 1 to 5, and
// one comparison at the end checks the whole sequence. Waiting after each send that should produce
// a call also keeps the events apart.
TEST_F(TPLocationManagerRegionsTest, ErrorsDelaysAndSetupCompletion) {
    setDelegate(calls_.delegate());
    TPNameValuePair error = circularRegion("r1");
    error.set(kTPConnectionMessageErrorKey, 4);
    service_.send(kTPConnectionMessageRegionMonitoringError, error);
    ASSERT_TRUE(calls_.waitFor(1));

    // A beacon region's error reaches the delegate with no region.
    TPNameValuePair beaconError = beaconRegion("b1");
    beaconError.set(kTPConnectionMessageErrorKey, 9);
    service_.send(kTPConnectionMessageRegionMonitoringError, beaconError);
    ASSERT_TRUE(calls_.waitFor(2));
    EXPECT_TRUE(log_.contains("Fence: onClientEventRegionError, unknown region type, 0"));

    // A delayed response is reported as a failure with code 7 for the region itself. The optional
    // alternate region travels inside the message and comes back in the error's user info.
    TPNameValuePair delayed = circularRegion("r2");
    delayed.set(kTPConnectionMessageAlternateRegionKey, circularRegion("alt", 48.0));
    service_.send(kTPConnectionMessageRegionMonitoringResponseDelayed, delayed);
    ASSERT_TRUE(calls_.waitFor(3));
    // Without an alternate region the same code 7 is reported, but the error has no user info.
    service_.send(kTPConnectionMessageRegionMonitoringResponseDelayed, circularRegion("r3"));
    ASSERT_TRUE(calls_.waitFor(4));

    service_.send(kTPConnectionMessageRegionMonitoringSetupCompleted, circularRegion("r4"));
    ASSERT_TRUE(calls_.waitFor(5));
    // A beacon region's setup completion produces a log line and no start call, so the total stays
    // at 5.
    service_.send(kTPConnectionMessageRegionMonitoringSetupCompleted, beaconRegion("b2"));
    ASSERT_TRUE(TPWaitUntil([&] { return log_.contains("Client region type 0 is not supported"); }));
    settle();

    EXPECT_EQ(calls_.calls(), (Calls{"fail r1 kTPErrorDomain 4", "fail none kTPErrorDomain 9", "fail r2 kTPErrorDomain 7",
                                     "fail r3 kTPErrorDomain 7", "start r4"}));
    auto errors = calls_.errors();
    // The start call carries no error, so five calls leave four errors: index 0 is r1, 1 the
    // beacon region, 2 the delay with an alternate and 3 the delay without one.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0]->userInfo(), nullptr);
    ASSERT_NE(errors[2]->userInfo(), nullptr);
    EXPECT_EQ(errors[2]->userInfo()->count(), 1u);
    auto alternate = TPCast<TPCircularRegion>(errors[2]->userInfo()->get(kTPErrorUserInfoAlternateRegionKey));
    ASSERT_NE(alternate, nullptr);
    EXPECT_EQ(alternate->identifier()->str(), "alt");
    // The alternate was built at 48.0 and r2 at the default 47.0, so this value shows that the
    // user info holds the alternate and not the delayed region.
    EXPECT_EQ(alternate->center().latitude, 48.0);
    EXPECT_EQ(errors[3]->userInfo(), nullptr);
}

TEST_F(TPLocationManagerRegionsTest, HandlersWithoutAMessageLogAndDrop) {
    setDelegate(calls_.delegate());
    // Calls the dispatcher directly on the manager's thread with no payload. perform() returns
    // after the block has run, so the log can be counted straight away.
    thread_.perform([&] {
        for (TPClientEvent event : {kTPClientEventRegion, kTPClientEventRegionError, kTPClientEventRegionResponseDelayed,
                                    kTPClientEventRegionSetupCompleted, kTPClientEventRegionState})
            manager_->onClientEvent(event, nullptr);
    });
    // Four of the five handlers share this text and the state handler has its own, so 4 + 1
    // accounts for one log line per event.
    EXPECT_EQ(log_.count("could not get region monitoring event"), 4u);
    EXPECT_EQ(log_.count("could not get the region state"), 1u);
    settle();
    EXPECT_TRUE(calls_.calls().empty());
}

TEST_F(TPLocationManagerRegionsTest, StartFailuresArriveOnTheNextRunLoopTurn) {
    setDelegate(calls_.delegate());
    TPRegionRef circle = TPCircularRegion::initWithCenter({47.0, 8.0}, 100.0, TPStr("home"));
    TPRegionRef beacon = TPBeaconRegion::initWithProximityUUID(
        TPUUID::createFromString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"), TPStr("door"));
    ASSERT_NE(beacon, nullptr);

    // None, not a region, and a beacon region (refused on this platform).
    thread_.perform([&] {
        // The first two calls have no region to hand to the delegate and are reported with "none".
        // The beacon is a real region, so its failure carries the identifier "door".
        manager_->startMonitoringForRegion(nullptr);
        manager_->startMonitoringForRegion(TPStr("not a region"));
        manager_->startMonitoringForRegion(beacon, 10.0);
        // This block occupies the manager's run loop, so a report deferred to the next turn cannot
        // slip in before the check. Outside the block the check would race with the reports.
        EXPECT_TRUE(calls_.calls().empty()) << "reported inside the call";
    });
    ASSERT_TRUE(calls_.waitFor(3));
    EXPECT_EQ(calls_.calls(), (Calls{"fail none kTPErrorDomain 5", "fail none kTPErrorDomain 5",
                                     "fail door kTPErrorDomain 5"}));

    // A circular region goes out as an uncached subscription, with no failure.
    calls_.clear();
    manager_->startMonitoringForRegion(circle);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegionMonitoring));
    TPNameValuePair sent = service_.last(kTPConnectionMessageRegionMonitoring).payload;
    // The variables start with values that differ from the expected ones, so a get() that finds
    // nothing cannot pass by chance.
    bool subscribe = false;
    std::string name;
    double radius = 0;
    EXPECT_TRUE(sent.get(kTPConnectionMessageSubscribeKey, subscribe));
    EXPECT_TRUE(subscribe);
    EXPECT_TRUE(sent.get(kTPConnectionMessageNameKey, name));
    EXPECT_EQ(name, "home");
    EXPECT_TRUE(sent.get(kTPConnectionMessageRadiusKey, radius));
    EXPECT_EQ(radius, 100.0);
    settle();
    EXPECT_TRUE(calls_.calls().empty());

    // A start whose message cannot be sent fails the same way.
    TPClientInvalidate(manager_->internalClient());
    // An invalidated client can no longer send, which forces the failure path for a region that
    // was accepted a moment ago. It stays that way, so this step has to come last in the test.
    thread_.perform([&] {
        manager_->startMonitoringForRegion(circle);
        EXPECT_TRUE(calls_.calls().empty());
    });
    ASSERT_TRUE(calls_.waitFor(1));
    EXPECT_EQ(calls_.calls(), Calls{"fail home kTPErrorDomain 5"});
}

TEST_F(TPLocationManagerRegionsTest, StopAndStateRequests) {
    TPRegionRef circle = TPCircularRegion::initWithCenter({47.0, 8.0}, 100.0, TPStr("home"));
    // The inner catch checks the message text and rethrows, so that EXPECT_THROW still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                manager_->requestStateForRegion(nullptr);
            } catch (const TPInternalInconsistencyException& e) {
                EXPECT_STREQ(e.what(), "Invalid parameter not satisfying: region != nil");
                throw;
            }
        },
        TPInternalInconsistencyException);
    // Only a null region in a state request throws. An object of another class is ignored there,
    // and a stop request ignores both.
    manager_->requestStateForRegion(TPStr("not a region"));
    manager_->stopMonitoringForRegion(nullptr);
    manager_->stopMonitoringForRegion(TPStr("not a region"));
    manager_->requestStateForRegion(circle);
    // Sent after the state request, so once the service has seen the stop message the state
    // message can be counted as well.
    manager_->stopMonitoringForRegion(circle);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegionMonitoring));
    barrier();
    // Of the six calls above, the last two send one message each. A count of 2 would mean that one
    // of the ignored arguments had gone out.
    EXPECT_EQ(service_.count(kTPConnectionMessageRegionState), 1u);
    EXPECT_EQ(service_.count(kTPConnectionMessageRegionMonitoring), 1u);
    bool subscribe = true;
    EXPECT_TRUE(service_.last(kTPConnectionMessageRegionMonitoring).payload.get(kTPConnectionMessageSubscribeKey, subscribe));
    EXPECT_FALSE(subscribe);
    std::string name;
    EXPECT_TRUE(service_.last(kTPConnectionMessageRegionState).payload.get(kTPConnectionMessageNameKey, name));
    EXPECT_EQ(name, "home");
}

TEST_F(TPLocationManagerRegionsTest, SettingsAndClassQueries) {
    EXPECT_EQ(manager_->maximumRegionMonitoringDistance(), 2128000.0);
    EXPECT_TRUE(manager_->isPersistentMonitoringEnabled());
    manager_->setPersistentMonitoringEnabled(false);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePersistentMonitoringEnabled));
    // Starts at -1, which is neither off nor on, so the 0 checked below must have been read from
    // the message.
    int enabled = -1;
    EXPECT_TRUE(service_.last(kTPConnectionMessagePersistentMonitoringEnabled)
                    .payload.get(kTPConnectionMessageEnabledKey, enabled));
    EXPECT_EQ(enabled, 0);
    EXPECT_FALSE(manager_->isPersistentMonitoringEnabled());

    // This platform has no significant-change monitoring: nothing is sent.
    EXPECT_FALSE(TPLocationManager::significantLocationChangeMonitoringAvailable());
    manager_->startMonitoringSignificantLocationChanges();
    manager_->stopMonitoringSignificantLocationChanges();
    // Lets anything sent by the two calls above reach the service first, so that the count of zero
    // is meaningful.
    barrier();
    EXPECT_EQ(service_.count(kTPConnectionMessageSignificantLocationChange), 0u);

    EXPECT_TRUE(TPLocationManager::regionMonitoringAvailable());
    // Compared with the C client's own answer and not with a constant, so the test holds whichever
    // value that is.
    EXPECT_EQ(TPLocationManager::regionMonitoringEnabled(), TPClientIsRegionMonitoringEnabled());
    EXPECT_TRUE(TPLocationManager::isMonitoringAvailableForClass("TPCircularRegion"));
    // The base class counts as available along with the circular one. The beacon class does not,
    // in line with the refused beacon start in the test above.
    EXPECT_TRUE(TPLocationManager::isMonitoringAvailableForClass("TPRegion"));
    EXPECT_FALSE(TPLocationManager::isMonitoringAvailableForClass("TPBeaconRegion"));
    EXPECT_FALSE(TPLocationManager::isMonitoringAvailableForClass("TPLocation"));
}

TEST_F(TPLocationManagerRegionsTest, MonitoredRegionsComeFromTheDaemon) {
    // A service port cached by an earlier test would be used in place of the daemon started below,
    // so the cache is emptied first.
    TPServicePortCacheClear();
    {
        TPFakeDaemon daemon;
        ASSERT_TRUE(daemon.listening());
        // The reply has two levels: the region kind at the top, and under it a dictionary from
        // region name to region payload.
        TPNameValuePair circles, beacons, all;
        circles.set("home", circularRegion("home"));
        circles.set("work", circularRegion("work", 47.5));
        beacons.set("door", beaconRegion("door"));
        all.set(kTPConnectionMessageCircularRegionKey, circles);
        all.set(kTPConnectionMessageBeaconRegionKey, beacons);
        TPMigReplyOutputs reply;
        ASSERT_TRUE(TPPropertyListCreateData(all.getDictionary(), TPPropertyListFormat::XML, reply.data, nullptr));
        daemon.answerWith(kTPRpcCopyMonitoredRegions, 0, reply);

        TPSetRef regions = manager_->monitoredRegions();
        ASSERT_NE(regions, nullptr);
        // The daemon lists three regions, but the beacon region "door" is left out, so home and
        // work remain.
        ASSERT_EQ(regions->count(), 2u);
        for (const TPObjectRef& item : regions->items()) EXPECT_NE(TPCast<TPCircularRegion>(item), nullptr);
        // New objects, equal to the caller's by region equality.
        TPRegionRef mine = TPCircularRegion::initWithCenter({47.0, 8.0}, 100.0, TPStr("home"));
        EXPECT_TRUE(regions->contains(mine));

        // A non-zero result with no data makes the call fail. The caller still gets a set, an
        // empty one, and not null.
        daemon.answerWith(kTPRpcCopyMonitoredRegions, 5);
        regions = manager_->monitoredRegions();
        ASSERT_NE(regions, nullptr);
        EXPECT_EQ(regions->count(), 0u);
    }
    // The daemon ended with the block above, so its cached port is dropped before the next query.
    TPServicePortCacheClear();
    // No daemon at all: an empty set.
    TPSetRef regions = manager_->monitoredRegions();
    ASSERT_NE(regions, nullptr);
    EXPECT_EQ(regions->count(), 0u);
}

}  // namespace
