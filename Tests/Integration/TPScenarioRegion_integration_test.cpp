// A simulation scenario drives region monitoring end to end: the test writes
// a scenario file (a walk across a region) into its own scenario directory,
// loads it by name through TPSimulationManager, starts location simulation
// in a real terraposd, and a C client monitoring the region gets one entry
// and one exit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Client/TPClient.h"
#include "Testing/TPClientTestSupport.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "MiG/TPMigSimulation.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

constexpr double kLat = 51.5007, kLon = -0.1246, kRadius = 100.0;
constexpr double kMetresPerDegree = 111030.0;
constexpr int kSteps = 21;
// 25 m apart from 262.5 m south to 237.5 m north of the centre: no point
// lies on the boundary, eight lie inside.
constexpr double kFirstMetres = -262.5, kStepMetres = 25.0;

double latitudeAt(int i) { return kLat + (kFirstMetres + i * kStepMetres) / kMetresPerDegree; }

double distanceOf(const TPClientLocation& record) {
    return TPCommonGetDistance(true, record.coordinate.latitude, record.coordinate.longitude, kLat, kLon);
}

TPClientRegion region() {
    TPClientRegion r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.identifier, "square");
    r.type = kTPClientRegionTypeCircular;
    r.notifyOnEntry = true;
    r.notifyOnExit = true;
    r.circularAttributes.center = {kLat, kLon};
    r.circularAttributes.radius = kRadius;
    r.circularAttributes.desiredAccuracy = -1.0;
    return r;
}

struct Crossing {
    int kind;
    TPClientLocation where;
};

class TPScenarioRegionTest : public TPDaemonTest {
protected:
    TPScenarioRegionTest() : TPDaemonTest({.prefix = "tp-scenario-e2e", .noAgent = true}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        const char* old = getenv("TERRAPOS_SCENARIO_ROOT");
        hadRoot_ = old != nullptr;
        if (old) oldRoot_ = old;
        setenv("TERRAPOS_SCENARIO_ROOT", (dir_ + "/data").c_str(), 1);
        TPSimulationServicePortCacheClear();
        startDaemon();
    }
    void TearDown() override {
        if (client_) thread_.perform([this] { TPClientRelease(client_); });
        thread_.join();
        TPDaemonTest::TearDown();
        TPSimulationServicePortCacheClear();
        if (hadRoot_) setenv("TERRAPOS_SCENARIO_ROOT", oldRoot_.c_str(), 1);
        else unsetenv("TERRAPOS_SCENARIO_ROOT");
    }

    // Writes <root>/SimulationScenarios/<name>.plist: the walk due north
    // across the region, as an XML property list.
    void writeScenario(const std::string& name) {
        std::filesystem::create_directories(TPSimulationManager::scenariosPath());
        std::ofstream file(TPSimulationManager::scenariosPath() + "/" + name + ".plist");
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                "  <key>Name</key><string>Across the square</string>\n  <key>Locations</key>\n  <array>\n";
        file.precision(17);
        for (int i = 0; i < kSteps; ++i)
            file << "    <dict><key>Latitude</key><real>" << latitudeAt(i) << "</real><key>Longitude</key><real>"
                 << kLon << "</real><key>HorizontalAccuracy</key><real>5</real></dict>\n";
        file << "  </array>\n</dict>\n</plist>\n";
        ASSERT_TRUE(file.good());
    }

    // A client that reads every region event and location back on the
    // delivering thread, so that each one is kept.
    void createClient() {
        recorder_.setHook([this](TPClientEvent event) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (event == kTPClientEventRegion) {
                TPClientRegion got;
                Crossing c{-1, kTPClientLocationInvalid};
                if (TPClientGetRegionEvent(client_, &got, &c.kind, &c.where) &&
                    std::strcmp(got.identifier, "square") == 0)
                    crossings_.push_back(c);
            } else if (event == kTPClientEventLocation) {
                TPClientLocation got;
                if (TPClientGetLocation(client_, &got)) locations_.push_back(got);
            }
        });
        client_ = TPClientTestCreate(thread_, recorder_, "com.example.scenario");
        ASSERT_NE(client_, nullptr);
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegistration, 1, 20.0)) << daemon_->log();
    }

    std::vector<Crossing> crossings() {
        std::lock_guard<std::mutex> lock(mutex_);
        return crossings_;
    }
    bool sawLocationAt(double latitude) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : locations_)
            if (std::fabs(l.coordinate.latitude - latitude) < 1e-9) return true;
        return false;
    }

    bool hadRoot_ = false;
    std::string oldRoot_;
    TPClientTestThread thread_;
    TPClientEventRecorder recorder_;
    TPClientRef client_ = nullptr;
    std::mutex mutex_;
    std::vector<Crossing> crossings_;
    std::vector<TPClientLocation> locations_;
};

TEST_F(TPScenarioRegionTest, ScenarioLoadedByNameDrivesOneEntryAndOneExit) {
    writeScenario("AcrossTheSquare");
    createClient();
    TPClientRegion watched = region();
    ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &watched));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionSetupCompleted, 1, 20.0)) << daemon_->log();

    auto manager = TPSimulationManager::init();
    ASSERT_NE(manager, nullptr);
    auto names = manager->availableScenarios();
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count(), 1u);
    EXPECT_EQ(TPCast<TPString>(names->items()[0])->str(), "AcrossTheSquare");

    manager->setLocationDeliveryBehavior(0);
    manager->setLocationRepeatBehavior(0);
    manager->setLocationInterval(0.1);
    manager->selectScenario("AcrossTheSquare");
    manager->flush();
    auto state = daemon_->control("SimulationState");
    ASSERT_NE(state, nullptr) << daemon_->log();
    ASSERT_EQ(state->getAs<TPNumber>("Locations")->int64Value(), kSteps) << "the scenario was not loaded\n"
                                                                          << daemon_->log();
    manager->startLocationSimulation();
    manager->flush();

    // Nobody subscribes to locations: the crossings come from the region
    // monitoring alone.
    ASSERT_TRUE(TPWaitUntil([&] { return crossings().size() >= 2; }, 20.0))
        << crossings().size() << " crossings\n" << daemon_->log();

    // Then wait for the end of the walk (its last point), so that a late
    // second entry or exit would be seen.
    ASSERT_TRUE(TPClientStartLocationUpdates(client_, 100, kTPClientDistanceFilterNone));
    ASSERT_TRUE(TPWaitUntil([&] { return sawLocationAt(latitudeAt(kSteps - 1)); }, 20.0)) << daemon_->log();
    thread_.perform([] {});

    auto got = crossings();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, 0);  // entry
    EXPECT_EQ(got[1].kind, 1);  // exit
    // Each event carries the simulated fix that caused it.
    EXPECT_LT(distanceOf(got[0].where), kRadius);
    EXPECT_NEAR(got[0].where.coordinate.latitude, latitudeAt(7), 1e-9) << "the entry is not at the first point inside";
    EXPECT_GT(distanceOf(got[1].where), kRadius);
    EXPECT_LT(got[1].where.coordinate.latitude, latitudeAt(kSteps - 1)) << "the exit came only at the end";
    EXPECT_EQ(got[1].where.type, 4);  // simulation
    EXPECT_EQ(recorder_.count(kTPClientEventRegionError), 0u);
}

}  // namespace
