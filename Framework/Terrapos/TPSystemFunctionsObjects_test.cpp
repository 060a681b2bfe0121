/*
 * Checks both functions against a fake daemon that is given a prepared reply for each table row.
 * Each row tests the value returned to the caller and then the request that the daemon last
 * received, so the call must come before that lookup. Null arguments are checked by comparing
 * request counts, and a last test runs without creating a fake daemon.
 */
#include "Framework/Terrapos/TPSystemFunctionsObjects.h"

#include <cstring>
#include <filesystem>

#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "Testing/TPSystemFunctionsTestSupport.h"
#include "Testing/TPLogCapture.h"

namespace {

using SystemFunctionsObjectsTest = TPSystemFunctionsTestFixture;

TPBeaconRegionRef beacon() {
    return TPBeaconRegion::initWithProximityUUID(TPUUID::createFromString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"),
                                                 7, 9, TPString::create("shop"));
}

TEST_F(SystemFunctionsObjectsTest, TimeZoneAtLocationSendsTheRecord) {
    // The known-zone row needs the system's zone files, so the whole test is skipped on a machine
    // without them.
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "no system zoneinfo";
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPLocationRef paris = TPLocation::initWithLatitude(48.8566, 2.3522);
    ASSERT_TRUE(paris);

    struct Row {
        const char* name;
        int32_t retCode;
        const char* answer;
        const char* expected;  // null: no time zone
    };
    // The error row carries a valid zone name together with return code 4, which shows that the
    // code alone makes the result null. The path row shows that a name leading out of the zone
    // directory gives no zone.
    const Row rows[] = {
        {"known zone", 0, "Europe/Paris", "Europe/Paris"},
        {"unknown name", 0, "Mars/Olympus_Mons", nullptr},
        {"a path out of the zone directory", 0, "../../../etc/passwd", nullptr},
        {"empty name", 0, "", nullptr},
        {"daemon error", 4, "Europe/Paris", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPMigReplyOutputs reply;
        reply.string = row.answer;
        daemon.answerWith(kTPRpcTimeZoneAtLocation, row.retCode, reply);
        TPTimeZoneRef zone = TPTimeZoneAtLocation(paris);
        if (row.expected) {
            ASSERT_TRUE(zone);
            EXPECT_EQ(zone->name(), row.expected);
        } else {
            EXPECT_FALSE(zone);
        }
        auto received = daemon.last();
        EXPECT_EQ(received.service, TPMigService::Spi);
        ASSERT_TRUE(received.request.routine);
        EXPECT_EQ(received.request.routine->id, kTPRpcTimeZoneAtLocation);
        const TPClientLocation record = paris->clientLocation();
        EXPECT_EQ(std::memcmp(received.request.arguments.values.at(0).location.data(), &record, sizeof record), 0);
    }

    // An unchanged request count proves that the null location was rejected before any call, which
    // the null result alone would not show.
    size_t calls = daemon.requestCount();
    EXPECT_FALSE(TPTimeZoneAtLocation(nullptr));
    EXPECT_EQ(daemon.requestCount(), calls);
}

TEST_F(SystemFunctionsObjectsTest, BeaconAdvertisingSendsTheArchiveAndPower) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPBeaconRegionRef region = beacon();
    ASSERT_TRUE(region);

    struct Row {
        const char* name;
        TPNumberRef power;
        int32_t answer;
        int32_t retCode;
        int32_t sentPower;
        bool result;
    };
    // The real power -61.0 must arrive as the integer -61, and a null power as -1. Answer 2 must
    // give false, so a test for nonzero in the function would fail here. The error row answers 1
    // with return code 3 and must still be false.
    const Row rows[] = {
        {"start", TPNumber::createInt32(-59), 1, 0, -59, true},
        {"start, real power", TPNumber::createDouble(-61.0), 1, 0, -61, true},
        {"stop", nullptr, 1, 0, -1, true},
        {"answer 0", TPNumber::createInt32(-59), 0, 0, -59, false},
        {"answer 2", nullptr, 2, 0, -1, false},
        {"daemon error", TPNumber::createInt32(-59), 1, 3, -59, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPMigReplyOutputs reply;
        reply.value = row.answer;
        daemon.answerWith(kTPRpcStartStopAdvertisingBeacon, row.retCode, reply);
        TPLogCapture capture;
        EXPECT_EQ(TPStartStopAdvertisingBeacon(region, row.power), row.result);
        const std::string debugLine = "TPStartStopAdvertisingBeacon beacon: " + region->description() +
                                      ", power: " + std::to_string(row.sentPower) + "\n";
        EXPECT_EQ(capture.count(debugLine), 1u);
        // Every captured entry must be at debug level, so a row that returns false may not log an
        // error either.
        for (const auto& e : capture.entries()) EXPECT_EQ(e.word, TPLogLevelWord::Debug);

        auto received = daemon.last();
        EXPECT_EQ(received.service, TPMigService::Synchronous);
        ASSERT_TRUE(received.request.routine);
        EXPECT_EQ(received.request.routine->id, kTPRpcStartStopAdvertisingBeacon);
        EXPECT_EQ(received.request.int32At(1), row.sentPower);
        const auto& archive = received.request.arguments.outOfLine;
        // Argument 0 holds the byte count of the archive, which itself travels out of line, and
        // argument 1 holds the power.
        EXPECT_EQ(received.request.int64At(0), static_cast<int64_t>(archive.size()));
        // The daemon reads the region back with a secure decode.
        std::string error;
        auto decoded = TPValueTypeUnarchive("TPBeaconRegion", archive.data(), archive.size(), &error);
        ASSERT_TRUE(decoded) << error;
        // Comparing the decoded region with the original checks the content of the archive, not
        // just its size.
        EXPECT_TRUE(decoded->isEqual(*region));
    }

    size_t calls = daemon.requestCount();
    EXPECT_FALSE(TPStartStopAdvertisingBeacon(nullptr, TPNumber::createInt32(-59)));
    EXPECT_EQ(daemon.requestCount(), calls);
}

// With no fake daemon created, both calls must fail with a null or false result rather than crash.
TEST_F(SystemFunctionsObjectsTest, UnreachableDaemon) {
    EXPECT_FALSE(TPTimeZoneAtLocation(TPLocation::initWithLatitude(40.7831, -73.9712)));
    EXPECT_FALSE(TPStartStopAdvertisingBeacon(beacon(), nullptr));
}

}  // namespace
