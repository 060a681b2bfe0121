// Clients that name no bundle, the way most programs use the library (a
// manager from init() or sharedManager(), the agent on), against a real
// terraposd: they are filed under their executable, get entry and exit on the
// shipped track and keep them across a SIGKILL with none twice, and see one
// authorization answer from every entry point through a denial, the location
// services switch and a revocation. Continuous ranging repeats, deferred
// requests are answered, a new region is decided from the last fix at once,
// and the daemon applies the log settings of its preferences domain.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPRegion.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPSystemFunctions.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/File/TPExecutablePath.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/Preferences/TPPreferencesDomain.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPClientTestSupport.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPLocationManagerTestSupport.h"
#include "Testing/TPTestFiles.h"
#include "Testing/TPTestRuntime.h"

namespace {

// The demo region of the shipped samples: 150 m around the loop's eastern end.
constexpr double kLat = 48.20450, kLon = 16.38100, kRadius = 150.0;

// What a delegate saw, in order.
class Recorder {
public:
    TPLocationManagerDelegate delegate() {
        TPLocationManagerDelegate d;
        d.didUpdateLocations = [this](TPLocationManager&, const std::vector<TPLocationRef>& l) {
            TPLockGuard lock(mutex_);
            locations_ += l.size();
        };
        d.didChangeAuthorizationStatus = [this](TPLocationManager&, int32_t status) {
            add("status " + std::to_string(status));
        };
        d.didFailWithError = [this](TPLocationManager&, const TPErrorRef& e) {
            add("error " + std::to_string(e ? e->code() : -1));
        };
        d.didEnterRegion = [this](TPLocationManager&, const TPRegionRef& r) { add("enter " + name(r)); };
        d.didExitRegion = [this](TPLocationManager&, const TPRegionRef& r) { add("exit " + name(r)); };
        d.didRangePeers = [this](TPLocationManager&, const std::vector<_TPRangingPeerDistanceRef>&) { add("ranged"); };
        d.rangingDidFailForPeerWithError = [this](TPLocationManager&, const _TPRangingPeerRef&, const TPErrorRef& e) {
            add("rangeFail " + std::to_string(e ? e->code() : -1));
        };
        return d;
    }
    std::vector<std::string> calls() {
        TPLockGuard lock(mutex_);
        return calls_;
    }
    size_t count(const std::string& call) {
        size_t n = 0;
        for (const auto& c : calls())
            if (c == call) ++n;
        return n;
    }
    std::string last(const std::string& prefix) {
        std::string out;
        for (const auto& c : calls())
            if (c.rfind(prefix, 0) == 0) out = c;
        return out;
    }
    size_t locations() {
        TPLockGuard lock(mutex_);
        return locations_;
    }

private:
    static std::string name(const TPRegionRef& r) {
        return r && r->identifier() ? r->identifier()->str() : std::string("?");
    }
    void add(std::string call) {
        TPLockGuard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    TPStdMutex mutex_;
    std::vector<std::string> calls_ TP_GUARDED_BY(mutex_);
    size_t locations_ TP_GUARDED_BY(mutex_) = 0;
};

class TPUnnamedClientE2ETest : public TPDaemonTest {
protected:
    TPUnnamedClientE2ETest() : TPDaemonTest({.prefix = "tp-unnamed-e2e"}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        // The agent as deployed: looked up for real.
        TPClientSetAgentLookupForTesting(nullptr);
        TPServicePortCacheClear();
        exe_ = TPExecutablePath();
        ASSERT_FALSE(exe_.empty());
        delegate_ = recorder_.delegate();
    }
    void TearDown() override {
        thread_.perform([this] {
            if (manager_) manager_->setDelegate(nullptr);
            manager_.reset();
        });
        thread_.join();
        TPDaemonTest::TearDown();
        TPServicePortCacheClear();
        TPPreferencesDomain::setLocationOverride(nullptr);
    }

    // Starts the daemon with `args` and, when given, a configuration file.
    void start(std::vector<std::string> args, const TPDictionaryRef& config = nullptr) {
        if (config) {
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(TPPropertyListCreateData(config, TPPropertyListFormat::XML, bytes, nullptr));
            const std::string path = dir_ + "/terraposd.plist";
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
            args.insert(args.end(), {"--config", path});
        }
        daemon_->setExtraArguments(std::move(args));
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    void makeManager(bool shared) {
        thread_.perform([&] {
            manager_ = shared ? TPLocationManager::sharedManager() : TPLocationManager::init();
            if (manager_) manager_->setDelegate(&delegate_);
        });
        ASSERT_NE(manager_, nullptr);
    }
    void perform(const std::function<void()>& block) { thread_.perform(block); }

    // The daemon's answer for this program, asked without a name (as the
    // manager's class method asks) and by its executable path.
    int32_t statusByName() {
        TPClientAuthorizationStatus status = -1;
        if (!TPInternalGetAuthorizationStatus(nullptr, TPStr(exe_), &status)) return -1;
        return status;
    }
    bool appsEntryAuthorized() {
        auto apps = TPCopyAppsUsingLocation();
        auto entry = apps ? apps->getAs<TPDictionary>("com.orvane.terraposd.executable-" + exe_) : nullptr;
        auto flag = entry ? entry->getAs<TPBoolean>("Authorized") : nullptr;
        return flag && flag->value();
    }
    bool oneShotLocation() {
        TPLocationRef location;
        perform([&] { location = TPLocationManager::init()->location(); });
        return location != nullptr;
    }

    std::string exe_;
    TPClientTestThread thread_;
    TPLocationManagerRef manager_;
    Recorder recorder_;
    TPLocationManagerDelegate delegate_;
};

class TPUnnamedManagerRegionsTest : public TPUnnamedClientE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(TPUnnamedManagerRegionsTest, EntryAndExitOnTheShippedTrackSurviveASigkillWithoutRepeats) {
    // At 40 times the recorded speed the loop takes 10 s.
    start({"--gpx", TPTestSamplePath("park-loop.gpx"), "--speed", "40", "--loop"});
    makeManager(GetParam());
    perform([&] { manager_->startMonitoringForRegion(TPCircularRegion::initWithCenter({kLat, kLon}, kRadius, TPStr("demo"))); });
    ASSERT_TRUE(TPWaitUntil([&] { return recorder_.count("exit demo") >= 1; }, 40.0)) << daemon_->log();
    // The region is filed under the program's executable, which a query
    // naming nothing (the client's own form) is about too.
    for (const TPStringRef& path : {TPStr(exe_), TPStringRef()}) {
        auto regions = TPCopyMonitoredRegions(nullptr, path);
        ASSERT_TRUE(regions);
        auto circular = regions->getAs<TPDictionary>("kTPConnectionMessageCircularRegionKey");
        ASSERT_TRUE(circular && circular->get("demo")) << daemon_->log();
    }

    daemon_->kill9();
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    const size_t exits = recorder_.count("exit demo");
    ASSERT_TRUE(TPWaitUntil([&] { return recorder_.count("exit demo") > exits; }, 40.0)) << daemon_->log();
    // Entries and exits alternate: none was reported twice, across the restart too.
    std::string previous = "exit demo";
    for (const auto& call : recorder_.calls()) {
        if (call != "enter demo" && call != "exit demo") continue;
        EXPECT_NE(call, previous) << daemon_->log();
        previous = call;
    }
}

INSTANTIATE_TEST_SUITE_P(InitAndShared, TPUnnamedManagerRegionsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SharedManager" : "Init";
                         });

TEST_F(TPUnnamedClientE2ETest, DenialSwitchAndRevocationGiveOneAnswerEverywhere) {
    auto config = TPDictionary::create();
    config->set("DefaultAuthorization", TPBoolean::create(false));
    start({"--gpx", TPTestSamplePath("park-loop.gpx"), "--speed", "40", "--loop"}, config);
    EXPECT_TRUE(TPInternalIsLocationServicesCapable());  // it has a source
    makeManager(false);
    perform([&] { manager_->startUpdatingLocation(); });

    // Denied by the default: the delegate, the class method, the RPC by
    // path, the apps dictionary and the one-shot location agree.
    auto agree = [&](int32_t status, const char* what) {
        SCOPED_TRACE(what);
        const std::string call = "status " + std::to_string(status);
        ASSERT_TRUE(TPWaitUntil([&] { return recorder_.last("status ") == call; }, 20.0)) << daemon_->log();
        EXPECT_EQ(TPLocationManager::authorizationStatus(), status);
        EXPECT_EQ(statusByName(), status);
        EXPECT_EQ(appsEntryAuthorized(), status == kTPClientAuthorizationStatusAuthorized);
        EXPECT_EQ(oneShotLocation(), status == kTPClientAuthorizationStatusAuthorized);
    };
    // Fixes stop: none arrives for a while once the denial is seen.
    auto noFixes = [&] {
        const size_t before = recorder_.locations();
        usleep(1500 * 1000);
        EXPECT_LE(recorder_.locations(), before + 1) << "fixes still flow";  // one may have been under way
        const size_t settled = recorder_.locations();
        usleep(1000 * 1000);
        EXPECT_EQ(recorder_.locations(), settled) << "fixes still flow";
    };
    // The denial's error follows its status event.
    auto errors = [&](size_t n) {
        EXPECT_TRUE(TPWaitUntil([&] { return recorder_.count("error 1") >= n; }, 10.0)) << daemon_->log();
        EXPECT_EQ(recorder_.count("error 1"), n);
    };
    auto fixesFlow = [&] {
        const size_t before = recorder_.locations();
        EXPECT_TRUE(TPWaitUntil([&] { return recorder_.locations() >= before + 3; }, 20.0)) << daemon_->log();
    };

    agree(kTPClientAuthorizationStatusDenied, "default denial");
    EXPECT_EQ(recorder_.locations(), 0u);
    errors(1);

    ASSERT_TRUE(TPSetLocationAuthorization(nullptr, TPStr(exe_), 1));
    agree(kTPClientAuthorizationStatusAuthorized, "authorized by path");
    fixesFlow();

    ASSERT_TRUE(TPInternalSetLocationServicesEnabled(false));
    agree(kTPClientAuthorizationStatusDenied, "location services off");
    errors(2);
    noFixes();

    ASSERT_TRUE(TPInternalSetLocationServicesEnabled(true));
    agree(kTPClientAuthorizationStatusAuthorized, "location services on");
    fixesFlow();

    ASSERT_TRUE(TPSetLocationAuthorization(nullptr, TPStr(exe_), 0));
    agree(kTPClientAuthorizationStatusDenied, "revoked mid-stream");
    errors(3);
    noFixes();
}

TEST_F(TPUnnamedClientE2ETest, ContinuousRangingRepeatsAtItsIntervalUntilStopped) {
    start({});
    auto args = TPDictionary::create();
    args->set("MacAddress", TPStr("12:34:56:78:9A:BC"));
    args->set("Distance", TPNumber::createDouble(3.0));
    ASSERT_TRUE(daemon_->control("ConfigurePeer", args));
    makeManager(false);
    auto peers = TPArray::create({_TPRangingPeer::initWithMacAddressAsUInt(0x123456789ABC, nullptr)});
    perform([&] { manager_->startRangingToPeers(peers, 1); });
    ASSERT_TRUE(TPWaitUntil([&] { return recorder_.count("ranged") >= 3; }, 20.0)) << daemon_->log();
    perform([&] { manager_->stopRangingToPeers(peers); });
    ASSERT_TRUE(daemon_->control("ListSessions"));  // the stop has arrived
    const size_t stopped = recorder_.count("ranged");
    usleep(2500 * 1000);
    EXPECT_LE(recorder_.count("ranged"), stopped + 1);
}

TEST_F(TPUnnamedClientE2ETest, DeferredRequestsAreAnsweredWithTheRefusal) {
    start({});
    TPClientEventRecorder recorder;
    TPClientContext context = recorder.context();
    TPClientRef client = nullptr;
    perform([&] { client = TPClientCreate(nullptr, &TPClientEventRecorder::callback, &context); });
    ASSERT_NE(client, nullptr);
    TPClientAllowDeferredLocationUpdates(client, 100.0, 60.0);
    ASSERT_TRUE(recorder.waitFor(kTPClientEventBatch)) << daemon_->log();
    bool success = true;
    TPClientError error{};
    ASSERT_TRUE(TPClientGetBatchResult(client, &success, &error));
    EXPECT_FALSE(success);
    EXPECT_EQ(error.error, 11);
    perform([&] { TPClientRelease(client); });
}

TEST_F(TPUnnamedClientE2ETest, ANewRegionIsDecidedFromTheLastFixAtOnce) {
    // A fixed position repeats only every 60 s: the entry must come from the
    // fix the daemon already holds.
    start({"--fixed", std::to_string(kLat) + "," + std::to_string(kLon) + ",10"});
    makeManager(false);
    perform([&] { manager_->startUpdatingLocation(); });
    ASSERT_TRUE(TPWaitUntil([&] { return recorder_.locations() >= 1; }, 20.0)) << daemon_->log();
    perform([&] { manager_->startMonitoringForRegion(TPCircularRegion::initWithCenter({kLat, kLon}, 100.0, TPStr("here"))); });
    EXPECT_TRUE(TPWaitUntil([&] { return recorder_.count("enter here") == 1; }, 15.0)) << daemon_->log();
}

TEST_F(TPUnnamedClientE2ETest, LogSettingsOfTheDaemonsDomainApplyAtStartAndOnChange) {
    // The daemon's domain as the daemon reads it (--state-dir DIR/state).
    TPPreferencesLocation location;
    location.userRoot = dir_ + "/state/preferences";
    location.anyUserRoot = dir_ + "/state/preferences/AnyUser";
    TPPreferencesDomain::setLocationOverride(&location);
    auto domain = TPPreferencesDomain::get("com.orvane.terraposd", TPPreferencesUser::Current, TPPreferencesHost::Current);
    ASSERT_TRUE(domain);
    const std::string logs = dir_ + "/logs";
    std::filesystem::create_directories(logs);
    domain->setValue("LogFileLevel", TPNumber::createInt32(7));
    domain->setValue("LogFileDirectory", TPStr(logs));
    domain->setValue("LogFilePrefix", TPStr("terraposd"));
    ASSERT_TRUE(domain->synchronize());

    start({});
    EXPECT_TRUE(TPWaitUntil([&] { return std::filesystem::exists(logs + "/terraposd.log"); }, 10.0)) << daemon_->log();
    domain->setValue("LogFilePrefix", TPStr("changed"));
    ASSERT_TRUE(domain->synchronize());
    EXPECT_TRUE(TPWaitUntil([&] { return std::filesystem::exists(logs + "/changed.log"); }, 15.0)) << daemon_->log();
}

}  // namespace
