// Availability answers, legacy entry points and the system-function wrappers,
// against a stand-in RPC daemon or none at all.
#include <gtest/gtest.h>

#include <cstring>

#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Testing/TPSystemFunctionsTestSupport.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPLogCapture.h"

namespace {

// Checks the C entry points in two settings: with no daemon, where queries must fail in a defined
// way, and with a TPFakeDaemon in the same process. With the daemon, a test sets a reply through
// answerWith, makes the client call, then reads the request back through last to check what was
// sent. Log messages are checked by exact text and count, because for many legacy functions the
// message is their only effect.
class TPClientAvailabilityTest : public TPSystemFunctionsTestFixture {
protected:
    // Clears the process-wide default identifier before the base class tears down, so it cannot
    // reach a later test.
    void TearDown() override {
        TPClientSetDefaultEffectiveBundleIdentifier(nullptr);
        TPSystemFunctionsTestFixture::TearDown();
    }
    // gtest builds a new fixture object for each test, so the counts below concern one test's
    // messages.
    TPLogCapture log_;
};

TEST_F(TPClientAvailabilityTest, AnswersWithoutADaemon) {
    EXPECT_TRUE(TPClientIsLocationServicesAvailable(nullptr));
    // False alone could also mean switched off; the warning checked next proves that the query
    // failed.
    EXPECT_FALSE(TPClientIsLocationServicesEnabled(nullptr));
    EXPECT_TRUE(log_.contains(
        "TPInternalGetLocationServicesEnabled failed; falling back to client-side implementation\n"));
    // The capable query defaults to true, so the capability bits decide.
    EXPECT_TRUE(TPClientIsRegionMonitoringAvailable(kTPClientRegionTypeCircular));
    EXPECT_FALSE(TPClientIsRegionMonitoringAvailable(kTPClientRegionTypeBeacon));
    // Type 2 is neither beacon (0) nor circular (1), so it falls through to the final refusal.
    EXPECT_FALSE(TPClientIsRegionMonitoringAvailable(2));
    // Circular monitoring was just shown to be available, so this false comes from the failed
    // services query.
    EXPECT_FALSE(TPClientIsRegionMonitoringEnabled());
    EXPECT_FALSE(TPClientIsHeadingAvailable(nullptr));
    EXPECT_FALSE(TPClientIsSignificantLocationChangeMonitoringAvailable());
    EXPECT_FALSE(TPClientIsRangingAvailable());
    EXPECT_TRUE(TPClientIsPeerRangingAvailable());
    EXPECT_FALSE(TPClientIsBatchedLocationUpdatesAvailable(nullptr));
    EXPECT_FALSE(TPClientIsMapCorrectionAvailable());
    EXPECT_EQ(TPClientGetExpectedGpsUpdateInterval(nullptr), 1.0);
    double distance = 0;
    EXPECT_TRUE(TPClientGetMaximumRegionMonitoringDistance(nullptr, &distance));
    EXPECT_EQ(distance, 2128000.0);
    EXPECT_TRUE(TPClientGetMaximumRegionMonitoringDistance(nullptr, nullptr));
    TPClientLocation location;
    EXPECT_FALSE(TPClientRetrieveLocation(nullptr, &location));
    // 9 is a marker: finding it unchanged below shows that a failed call does not write to the
    // output.
    TPClientAuthorizationStatus status = 9;
    EXPECT_FALSE(TPClientRetrieveAuthorizationStatus(nullptr, "a", nullptr, &status));
    EXPECT_EQ(status, 9);
}

TEST_F(TPClientAvailabilityTest, LegacyEntryPoints) {
    // Marker values again, here and for the next record, to show that the refused calls leave the
    // caller's records alone.
    TPClientCapabilities capabilities{42.0};
    EXPECT_FALSE(TPClientGetCapabilities(nullptr, &capabilities));
    EXPECT_EQ(capabilities.bestAccuracy, 42.0);
    TPClientLocationUnavailable unavailable{7.0};
    EXPECT_FALSE(TPClientGetLocationUnavailable(nullptr, &unavailable));
    EXPECT_EQ(unavailable.reserved, 7.0);
    // This text differs from the no-op message in its capital letter and its ending, so the two
    // counts do not mix.
    EXPECT_EQ(log_.count("Function deprecated\n"), 1u);
    EXPECT_FALSE(TPClientClearNvramData(nullptr, 1));
    EXPECT_FALSE(TPClientSetProductionTest(nullptr, 1));
    EXPECT_FALSE(TPClientEnableNmeaOutput(nullptr, 1));
    EXPECT_FALSE(TPClientGetOneShotLocation(nullptr));
    EXPECT_FALSE(TPClientStartLocationUpdatesAll(nullptr));
    EXPECT_FALSE(TPClientRetrieveData(nullptr, 0, true));
    // Six calls since the last count plus TPClientGetCapabilities at the top make seven.
    EXPECT_EQ(log_.count("function deprecated - noop\n"), 7u);
    EXPECT_EQ(TPClientGetNmea(nullptr, nullptr, 0), 0);
    EXPECT_EQ(TPClientGetSatelliteInfo(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(TPClientShowHeadingCalibration(nullptr));

    // Created only now, so everything above ran without a daemon.
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    EXPECT_TRUE(TPClientShutdownDaemon(nullptr));
    EXPECT_EQ(daemon.last(1).request.routine->id, kTPRpcShutdownDaemon);
    EXPECT_TRUE(TPClientLog(nullptr, "hello"));
    // The argument follows the number of requests so far: 1 after the shutdown, 2 after the log
    // call, which sends a single dump request.
    auto dump = daemon.last(2).request;
    EXPECT_EQ(dump.stringAt(0), "hello");
    EXPECT_TRUE(TPClientDisplayStats(nullptr));
    // TPClientDisplayStats forwards without the message and so adds nothing to the count.
    EXPECT_EQ(log_.count("TPClient is deprecated. Will be obsolete soon.\n"), 3u);  // shutdown, log, log dump
}

TEST_F(TPClientAvailabilityTest, WrappersUseDefaultsAndTheDaemonsAnswers) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPMigReplyOutputs enabled;
    enabled.value = 1;
    // The 0 is the status of a successful call; the last test passes 5 to make a call fail.
    daemon.answerWith(kTPRpcGetLocationServicesEnabled, 0, enabled);
    EXPECT_TRUE(TPClientIsLocationServicesEnabled(nullptr));
    // Asks the daemon a second time, so the answer set above has to serve more than one request.
    EXPECT_TRUE(TPClientIsRegionMonitoringEnabled());

    TPMigReplyOutputs authorized;
    authorized.value = kTPClientAuthorizationStatusAuthorized;
    daemon.answerWith(kTPRpcGetAuthorizationStatus, 0, authorized);
    TPClientSetDefaultEffectiveBundlePath("/opt/default");
    TPClientAuthorizationStatus status = 0;
    // Without a place for the status the call is refused, even though a good answer is ready.
    EXPECT_FALSE(TPClientRetrieveAuthorizationStatus(nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(TPClientRetrieveAuthorizationStatus(nullptr, nullptr, nullptr, &status));
    EXPECT_EQ(status, kTPClientAuthorizationStatusAuthorized);
    auto request = daemon.last().request;
    // With neither identifier nor path given, the identifier travels as an empty string and the
    // default path fills the second argument.
    EXPECT_EQ(request.stringAt(0), "");
    EXPECT_EQ(request.stringAt(1), "/opt/default");

    daemon.answerWith(kTPRpcGetAuthorizationStatusForService, 0, authorized);
    ASSERT_TRUE(TPClientRetrieveAuthorizationStatusForService(nullptr, "com.example.app", nullptr, 0x24, &status));
    request = daemon.last().request;
    EXPECT_EQ(request.stringAt(0), "com.example.app");
    // The service mask must arrive unchanged, as a 64-bit value after the two strings.
    EXPECT_EQ(request.int64At(2), 0x24);

    // Starting from the invalid constant gives every field a defined value, which the comparison
    // of whole records below relies on.
    TPClientLocation fix = kTPClientLocationInvalid;
    fix.coordinate = {40.7, -74.0};
    fix.horizontalAccuracy = 12;
    TPMigReplyOutputs located;
    std::memcpy(located.location.data(), &fix, sizeof fix);
    daemon.answerWith(kTPRpcGetLocation, 0, located);
    TPClientLocation out;
    ASSERT_TRUE(TPClientRetrieveLocationWithDynamicAccuracyReductionAndAlteredAccessoryLocations(nullptr, true, false,
                                                                                                &out));
    EXPECT_EQ(std::memcmp(&out, &fix, sizeof fix), 0);
    request = daemon.last().request;
    EXPECT_EQ(request.stringAt(0), "");  // no process defaults for locations
    EXPECT_EQ(request.int32At(2), 1);
}

TEST_F(TPClientAvailabilityTest, MonitoredRegionsBeaconsFirstInKeyOrder) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    // Fills in what TPClientDecodeRegion requires for each type: centre and radius for a circle
    // (1), definition mask, major and minor for a beacon (0). Leaving one out makes that decoder
    // return false.
    auto region = [](const char* name, int type) {
        TPNameValuePair r;
        r.set(kTPConnectionMessageNameKey, name);
        r.set(kTPConnectionMessageRegionTypeKey, type);
        if (type == 1) {
            r.set(kTPConnectionMessageLatitudeKey, 1.0);
            r.set(kTPConnectionMessageLongitudeKey, 2.0);
            r.set(kTPConnectionMessageRadiusKey, 3.0);
        } else {
            r.set(kTPConnectionMessageRegionDefinitionKey, 1);
            r.set(kTPConnectionMessageProximityUUIDKey, "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
            r.set(kTPConnectionMessageMajorKey, static_cast<uint16_t>(1));
            r.set(kTPConnectionMessageMinorKey, static_cast<uint16_t>(2));
        }
        return r;
    };
    TPNameValuePair circles, beacons, all;
    // Zeta goes in before alpha and is expected back first, so a change to alphabetical order
    // would fail the test.
    circles.set("c-zeta", region("c-zeta", 1));
    circles.set("c-alpha", region("c-alpha", 1));
    beacons.set("b-door", region("b-door", 0));
    // Circles are stored before beacons, yet the beacon is expected first: the order of the groups
    // does not come from the order of insertion.
    all.set(kTPConnectionMessageCircularRegionKey, circles);
    all.set(kTPConnectionMessageBeaconRegionKey, beacons);
    TPMigReplyOutputs reply;
    // The reply carries the nested dictionaries as XML property list bytes, region kind first,
    // then name, then the region's fields.
    ASSERT_TRUE(TPPropertyListCreateData(all.getDictionary(), TPPropertyListFormat::XML, reply.data, nullptr));
    daemon.answerWith(kTPRpcCopyMonitoredRegions, 0, reply);

    TPClientRef client = TPClientAllocate(nullptr, nullptr, nullptr);
    TPClientRegion* records = nullptr;
    // Starts at -1 so that both the 3 of the successful call and the 0 of the failed one must have
    // been written by the call.
    int count = -1;
    EXPECT_FALSE(TPClientCopyMonitoredRegions(client, nullptr, &count));
    ASSERT_TRUE(TPClientCopyMonitoredRegions(client, &records, &count));
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(records[0].identifier, "b-door");
    EXPECT_EQ(records[0].type, 0);
    EXPECT_EQ(records[0].beaconAttributes.minor, 2);
    EXPECT_STREQ(records[1].identifier, "c-zeta");
    EXPECT_STREQ(records[2].identifier, "c-alpha");
    EXPECT_EQ(records[2].circularAttributes.radius, 3.0);
    // The caller owns the array. The identifiers are stored inside the records, so this one call
    // releases everything.
    free(records);

    daemon.answerWith(kTPRpcCopyMonitoredRegions, 5);
    // Drops the freed pointer, so the null check below shows that the failed call handed out no
    // array.
    records = nullptr;
    EXPECT_FALSE(TPClientCopyMonitoredRegions(client, &records, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(records, nullptr);
    TPClientRelease(client);
}

}  // namespace
