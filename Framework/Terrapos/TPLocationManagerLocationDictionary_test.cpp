// The location-dictionary rules from a table of entries, with bundles on disk
// for the entity types and a controlled clock for the grace periods; the
// bundle information cache; status clamping of the class queries without a
// daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Client/TPClient.h"
#include "Framework/Terrapos/TPBundleInfo.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "MiG/TPMigServicePort.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/Time/TPClock.h"
#include "Testing/TPLogCapture.h"
#include "Testing/TPTestRuntime.h"

namespace {

// A whole number of seconds, which a double holds exactly. Subtracting whole ages stays exact too,
// so the tests can compare times with == semantics.
constexpr double kNow = 700000000.0;

class FixedClock : public TPAbsoluteTimeSource {
public:
    // Time does not advance during a test, so an entry's age is the same at every read of the
    // clock.
    TPAbsoluteTime now() override { return kNow; }
};

class TPLocationDictionaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array;
        // the result is copied into dir_ before the array goes out of scope.
        char pattern[] = "/tmp/tp-locdict-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The source is process-wide. The previous one is kept so that TearDown can put it back.
        previous_ = TPClockSetAbsoluteTimeSource(&clock_);
        // The cache is shared across tests and keeps what it has answered, so each test starts by
        // emptying it.
        TPBundleKeyValueCache::shared().clearForTesting();
        makeBundle("system", {{kTPBundleInfoSystemServiceKey, true}});
        // Carries both keys on purpose: the expected class 8 holds only if the locator key is
        // tested before the system-service key.
        makeBundle("locator", {{kTPBundleInfoIsDeviceLocatorKey, true}, {kTPBundleInfoSystemServiceKey, true}});
        makeBundle("habit", {{kTPBundleInfoIsHabitEngineKey, true}});
        makeBundle("emergency", {{kTPBundleInfoEmergencyServiceKey, true}});
        makeBundle("plain", {});
        makeBundle("notbool", {});
        // makeBundle has already created the directory; this call replaces its property list with
        // one that holds a string where a boolean belongs.
        writeInfo("notbool", [] {
            auto info = TPDictionary::create();
            info->set(kTPBundleInfoSystemServiceKey, TPStr("yes"));
            return info;
        }());
    }
    void TearDown() override {
        // Must happen before the fixture is destroyed: clock_ is a member, and the global source
        // would otherwise point at a dead object.
        TPClockSetAbsoluteTimeSource(previous_);
        TPBundleKeyValueCache::shared().clearForTesting();
        // The error_code overload reports a failed removal here instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void writeInfo(const std::string& name, const TPDictionaryRef& info) {
        std::vector<uint8_t> bytes;
        // A failed assertion returns from this helper only, not from the test that called it.
        ASSERT_TRUE(TPPropertyListCreateData(info, TPPropertyListFormat::XML, bytes, nullptr));
        // The directory must exist already, since ofstream creates none. The stream is a
        // temporary, so the file is flushed and closed at the end of this statement, before
        // anything reads it back.
        std::ofstream(path(name) + "/Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void makeBundle(const std::string& name, std::vector<std::pair<const char*, bool>> keys) {
        // Succeeds when the directory is already there, so calling makeBundle again for the same
        // name simply rewrites the property list. The cache test relies on that.
        std::filesystem::create_directories(path(name));
        auto info = TPDictionary::create();
        for (auto& [key, value] : keys) info->set(key, TPBoolean::create(value));
        writeInfo(name, info);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name + ".bundle"; }

    std::string dir_;
    FixedClock clock_;
    TPAbsoluteTimeSource* previous_ = nullptr;
};

// An entry from (key, value) pairs; numbers are absolute times.
TPDictionaryRef entry(std::vector<std::pair<std::string, TPObjectRef>> items) {
    auto d = TPDictionary::create();
    for (auto& [k, v] : items) d->set(k, v);
    return d;
}
// Positive arguments lie in the past and negative ones in the future: t(30) is kNow - 30, t(-30)
// is kNow + 30.
TPObjectRef t(double secondsBeforeNow) { return TPNumber::createDouble(kNow - secondsBeforeNow); }
TPObjectRef yes() { return TPBoolean::create(true); }
TPObjectRef no() { return TPBoolean::create(false); }

TEST_F(TPLocationDictionaryTest, EntityTypesClassesAndAuthorization) {
    // Both identifiers begin with one of the prefixes that entityType sets aside, so in these rows
    // the path chooses the type.
    const std::string bundleId = "com.orvane.terraposd.bundle-x";
    const std::string execId = "com.orvane.terraposd.executable-y";
    // `classes` is `primary` with 6 added for the system kinds: 4 gives 6, 8 gives 14, 16 gives 22
    // and 32 gives 38. The "application unknown" row points an ordinary identifier at the system
    // bundle and expects 0, which shows that the path is ignored there. The "system service
    // denied" row keeps its class but loses its authorization.
    const struct {
        const char* name;
        TPDictionaryRef entry;
        TPLocationEntityClass primary;
        TPLocationEntityClass classes;
        bool authorized;
    } cases[] = {
        {"registered application", entry({{"BundleId", TPStr("com.example.app")}, {"Registered", yes()}}), 1, 1, false},
        {"application authorized", entry({{"BundleId", TPStr("com.example.app")}, {"Authorized", yes()}}), 1, 1, true},
        {"application unknown", entry({{"BundleId", TPStr("com.example.app")}, {"BundlePath", TPStr(path("system"))}}), 0,
         0, false},
        {"system service", entry({{"BundleId", TPStr(bundleId)}, {"BundlePath", TPStr(path("system"))}}), 4, 6, true},
        {"system service denied", entry({{"BundleId", TPStr(bundleId)}, {"BundlePath", TPStr(path("system"))},
                                         {"Authorized", no()}}),
         4, 6, false},
        {"device locator first", entry({{"BundleId", TPStr(execId)}, {"BundlePath", TPStr(path("locator"))}}), 8, 14, true},
        {"habit engine", entry({{"BundlePath", TPStr(path("habit"))}}), 16, 22, true},
        {"emergency", entry({{"BundlePath", TPStr(path("emergency"))}}), 32, 38, true},
        {"plain bundle", entry({{"BundleId", TPStr(bundleId)}, {"BundlePath", TPStr(path("plain"))}}), 2, 2, false},
        {"non-boolean key", entry({{"BundlePath", TPStr(path("notbool"))}}), 2, 2, false},
        {"missing bundle", entry({{"BundlePath", TPStr(dir_ + "/absent")}}), 2, 2, false},
        {"prefixed without path", entry({{"BundleId", TPStr(bundleId)}}), 0, 0, false},
        {"empty entry", entry({}), 0, 0, false},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the rows share the same expectation
        // lines.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TPLocationManager::primaryEntityClassForLocationDictionary(c.entry), c.primary);
        EXPECT_EQ(TPLocationManager::entityClassesForLocationDictionary(c.entry), c.classes);
        EXPECT_EQ(TPLocationManager::isEntityAuthorizedForLocationDictionary(c.entry), c.authorized);
    }
    // The null entry stands outside the table and has to give 0 without being dereferenced.
    EXPECT_EQ(TPLocationManager::primaryEntityClassForLocationDictionary(nullptr), 0);
}

TEST_F(TPLocationDictionaryTest, ActiveServicesGracePeriodsAndLastUse) {
    auto app = [](std::vector<std::pair<std::string, TPObjectRef>> items) {
        items.push_back({"BundleId", TPStr("com.example.app")});
        // Authorized is added only when the row has not set it, so a row that passes no() keeps
        // its denial. The vector is taken by value, which lets the helper append to it.
        if (std::none_of(items.begin(), items.end(), [](auto& i) { return i.first == "Authorized"; }))
            items.push_back({"Authorized", yes()});
        return entry(items);
    };
    // Take "stopped 30 s ago": the stop is later than the start, so the service is not running,
    // but 30 < 60 keeps mask 4 and the answer is 2. At 90 s the answer drops to 0 while the last
    // use stays at 90. "Latest stop wins" expects 400, not 100, because the fence's newer stop is
    // not considered for the last use. "Not authorized but running" still expects 2, since denial
    // removes only the grace period.
    const struct {
        const char* name;
        TPDictionaryRef entry;
        int types;
        // 0 stands for "now", the answer while a considered service runs. A negative value other
        // than -1 is a time ahead of the clock, as in the row that expects -30.
        double lastUsed;  // seconds before now; -1 none
        bool background;
    } cases[] = {
        {"location running", app({{"LocationTimeStarted", t(100)}}), 2, 0, false},
        {"location restarted", app({{"LocationTimeStarted", t(10)}, {"LocationTimeStopped", t(100)}}), 2, 0, false},
        {"stopped 30 s ago", app({{"LocationTimeStarted", t(100)}, {"LocationTimeStopped", t(30)}}), 2, 30, false},
        {"stopped 90 s ago", app({{"LocationTimeStarted", t(200)}, {"LocationTimeStopped", t(90)}}), 0, 90, false},
        {"stop in the future within grace", app({{"LocationTimeStarted", t(200)}, {"LocationTimeStopped", t(-30)}}), 2,
         -30, false},
        {"quit from the switcher", app({{"LocationTimeStarted", t(100)}, {"LocationTimeStopped", t(30)},
                                        {"AppSwitcherQuitApp", yes()}}),
         0, 30, false},
        {"not authorized", app({{"LocationTimeStarted", t(100)}, {"LocationTimeStopped", t(30)}, {"Authorized", no()}}),
         0, 30, false},
        {"not authorized but running", app({{"LocationTimeStarted", t(100)}, {"Authorized", no()}}), 2, 0, false},
        {"fence only", app({{"FenceTimeStarted", t(5)}}), 1, -1, true},
        {"beacon region stopped", app({{"BeaconRegionTimeStarted", t(50)}, {"BeaconRegionTimeStopped", t(20)}}), 1, -1,
         true},
        {"fence and ranging", app({{"FenceTimeStarted", t(5)}, {"RangeTimeStarted", t(5)}}), 3, 0, true},
        {"significant stopped long ago", app({{"SignificantTimeStopped", t(1000)}}), 0, 1000, true},
        {"latest stop wins", app({{"LocationTimeStopped", t(500)}, {"RangeTimeStopped", t(400)},
                                  {"FenceTimeStopped", t(100)}}),
         0, 400, true},
        {"nothing", app({}), 0, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TPLocationManager::activeLocationServiceTypesForLocationDictionary(c.entry), c.types);
        // Ties the yes-or-no query to the mask, so the two cannot drift apart for any row.
        EXPECT_EQ(TPLocationManager::isLocationActiveForLocationDictionary(c.entry), c.types != 0);
        EXPECT_EQ(TPLocationManager::hasUsedBackgroundLocationServices(c.entry), c.background);
        TPDateRef last = TPLocationManager::dateLocationLastUsedForLocationDictionary(c.entry);
        if (c.lastUsed == -1) {
            EXPECT_EQ(last, nullptr);
        } else {
            // A fatal assertion, because the next line dereferences the date.
            ASSERT_NE(last, nullptr);
            // Exact equality works because the clock is fixed and each time is a whole number of
            // seconds.
            EXPECT_EQ(last->absoluteTime(), kNow - c.lastUsed);
        }
    }
}

TEST_F(TPLocationDictionaryTest, BundleCacheKeepsItsFirstAnswer) {
    TPBundleKeyValueCache& cache = TPBundleKeyValueCache::shared();
    // This first query puts the true answer into the cache; the rest of the sequence depends on
    // it.
    EXPECT_TRUE(cache.boolForKey(kTPBundleInfoSystemServiceKey, path("system")));
    EXPECT_FALSE(cache.boolForKey(kTPBundleInfoSystemServiceKey, ""));
    makeBundle("system", {});  // rewritten on disk
    // The key is gone from the disk by now, so a true answer can come only from the cache.
    EXPECT_TRUE(cache.boolForKey(kTPBundleInfoSystemServiceKey, path("system")));
    cache.clearForTesting();
    // After clearing, the same query has to read the rewritten property list and so turns false.
    EXPECT_FALSE(cache.boolForKey(kTPBundleInfoSystemServiceKey, path("system")));

    auto info = TPDictionary::create();
    info->set(kTPBundleInfoRequiredCapabilitiesKey, TPArray::create({TPStr("gps")}));
    info->set("TPBundleIdentifier", TPStr("com.example.caps"));
    makeBundle("caps", {});
    // Overwrites the empty property list that makeBundle wrote, because makeBundle itself can
    // store only booleans.
    writeInfo("caps", info);
    TPArrayRef caps = cache.arrayForKey(kTPBundleInfoRequiredCapabilitiesKey, path("caps"));
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->count(), 1u);
    // A bundle without the key gives null, not an empty array, so callers can tell the two apart.
    EXPECT_EQ(cache.arrayForKey(kTPBundleInfoRequiredCapabilitiesKey, path("plain")), nullptr);

    TPBundleRef bundle = TPBundle::bundleWithPath(path("caps"));
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundleIdentifier()->str(), "com.example.caps");
    // A path with no bundle gives no object at all, unlike the plain bundle below, which exists
    // but has a null identifier.
    EXPECT_EQ(TPBundle::bundleWithPath(dir_ + "/absent"), nullptr);
    EXPECT_EQ(TPBundle::bundleWithPath(""), nullptr);
    EXPECT_EQ(TPBundle::bundleWithPath(path("plain"))->bundleIdentifier(), nullptr);
    EXPECT_NE(TPBundle::mainBundle(), nullptr);
}

// Without a daemon every class query answers its neutral value.
class TPLocationManagerClassQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TPTestUseRuntimeDirectory("tp-mgr-class");
        ASSERT_FALSE(dir_.empty());
        // Cleared before the test so that a port left by an earlier test cannot answer in place of
        // the missing daemon.
        TPServicePortCacheClear();
        // The replacement lookup returns an empty pointer, so the queries below find no agent to
        // talk to.
        TPClientSetAgentLookupForTesting([] { return std::shared_ptr<TPPort>(); });
    }
    void TearDown() override {
        // The lookup is process-wide, so it is reset here; otherwise later tests in the same
        // process would find no agent either.
        TPClientSetAgentLookupForTesting(nullptr);
        TPServicePortCacheClear();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    // A member, so it is constructed before SetUp runs and covers the whole test.
    TPLogCapture log_;
};

TEST_F(TPLocationManagerClassQueriesTest, FailedQueriesAnswerNeutralValues) {
    // With no agent, 0 is the answer for a failed status query, both for the caller itself and for
    // a named bundle.
    EXPECT_EQ(TPLocationManager::authorizationStatus(), 0);
    EXPECT_EQ(TPLocationManager::authorizationStatusForBundleIdentifier(TPStr("com.example.app")), 0);
    EXPECT_EQ(TPLocationManager::regionMonitoringAuthorizationStatusForBundleIdentifier(TPStr("com.example.app")), 0);
    EXPECT_FALSE(TPLocationManager::isStatusBarIconEnabledForLocationEntityClass(1));
    // False alone could also mean that the icon is switched off, so the log line is what proves
    // that the query failed.
    EXPECT_TRUE(log_.contains("{\"msg\":\"Getting status bar enabled for entity class failed\", \"entityClass\":\"1\"}"));
    TPLocationManager::setStatusBarIconEnabled(true, 16);
    // The setter hands back no result here; the logged message is the only sign of the failure.
    EXPECT_TRUE(log_.contains("{\"msg\":\"Setting status bar enabled for entity class failed\", \"entityClass\":\"16\"}"));
    EXPECT_EQ(TPGetStatusBarIconState(), 0);
    // Null rather than an empty dictionary, so callers have to check it before use.
    EXPECT_EQ(TPLocationManager::appsUsingLocationWithInfo(), nullptr);
    EXPECT_FALSE(TPLocationManager::mapCorrectionAvailable());
    EXPECT_FALSE(TPLocationManager::bundleSupported(nullptr));
    // Support can be answered without a daemon: the null bundle above gives false, while a bundle
    // made for the root directory gives true.
    EXPECT_TRUE(TPLocationManager::bundleSupported(TPBundle::bundleWithPath("/")));
    EXPECT_EQ(TPLocationManager::resetLocationWarningsWithAuthorization(nullptr), 0);
}

}  // namespace
