// Daemon restarts as users meet them, against a real terraposd: a client born
// before the daemon's runtime directory exists, a directory that a service
// manager removes while the daemon is stopped, requests changed while it is
// down, a flood past the transport's bound, a crash between a region's event
// and the save of its state, and no inotify instance to be had. Every case
// ends with exact counts: one registration answer after the (re)start, no fix
// after a stop, no region transition lost or doubled.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Client/TPClient.h"
#include "Client/TPClientRecords.h"
#include "Testing/TPClientTestSupport.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/Notify/TPNotify.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

// A region of 100 m and fixes well inside and well outside it.
constexpr double kLatitude = 48.2045, kLongitude = 16.3810, kRadius = 100.0;
constexpr const char* kRegionId = "restart.park";
constexpr double kInside = kLatitude, kOutside = kLatitude + 0.01;  // about 1.1 km north

int failInotify(int) {
    errno = EMFILE;  // the per-user instance limit
    return -1;
}

// The helpers are public: the case table below drives them.
class TPDaemonRestartFixture : public TPDaemonTest {
public:
    TPDaemonRestartFixture() : TPDaemonTest({.prefix = "tp-restart"}) {}
    // The case table reaches the daemon from outside the fixture.
    using TPDaemonTest::daemon_;
    using TPDaemonTest::dir_;
    void TearDown() override {
        if (client_) thread_.perform([this] { TPClientRelease(client_); });
        thread_.join();
        TPDaemonTest::TearDown();
        TPNotifySetInitFunction(nullptr);
    }

    // ---- The daemon ----
    void startDaemon() {
        mark();
        TPDaemonTest::startDaemon();
    }
    // What systemd does to RuntimeDirectory= when the service stops.
    void removeRuntimeDirectories() {
        std::error_code ec;
        std::filesystem::remove_all(dir_ + "/system", ec);
        std::filesystem::remove_all(dir_ + "/user", ec);
    }
    long push(double latitude, double timestamp) {
        TPClientLocation record = kTPClientLocationInvalid;
        record.coordinate = {latitude, kLongitude};
        record.horizontalAccuracy = 5.0;
        record.timestamp = timestamp;
        return daemon_->pushLocation(record);
    }
    // The one registered session once `ready` holds for it.
    bool waitForSession(const std::function<bool(const TPDaemonSessionInfo&)>& ready, double seconds = 20.0) {
        return TPWaitUntil(
            [&] {
                session_ = {};
                for (const auto& s : daemon_->sessions())
                    if (s.registered && ready(s)) session_ = s;
                return session_.id != 0;
            },
            seconds);
    }
    static bool subscribed(const TPDaemonSessionInfo& s, bool wanted) {
        auto it = s.subscriptions.find(kTPConnectionMessageLocation);
        bool subscribe = !wanted;
        return it != s.subscriptions.end() && it->second.get(kTPConnectionMessageSubscribeKey, subscribe) &&
               subscribe == wanted;
    }
    // The daemon's region files (the snapshot and its journal), name → bytes.
    std::map<std::string, std::string> regionFiles() {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir_ + "/state", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("regions.plist", 0) != 0 || !it->is_regular_file()) continue;
            std::ifstream in(it->path(), std::ios::binary);
            files[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }
    // Puts the region files back as they were in `files`.
    void restoreRegionFiles(const std::map<std::string, std::string>& files) {
        for (const auto& [path, bytes] : regionFiles())
            if (!files.count(path)) std::filesystem::remove(path);
        for (const auto& [path, bytes] : files) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // ---- The client (created on its own run-loop thread) ----
    void createClient(const char* bundle = nullptr) {
        TPClientContext context = recorder_.context();
        thread_.perform([&] {
            client_ = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &TPClientEventRecorder::callback, &context,
                                                                 bundle, nullptr);
            if (client_) TPClientSetPayloadCallback(client_, &TPClientEventRecorder::payloadCallback);
        });
        ASSERT_NE(client_, nullptr);
        // Region events carry no payload object: the getter, read during
        // the callback, gives the one being delivered.
        TPClientRef client = client_;
        recorder_.setHook([this, client](TPClientEvent event) {
            if (event != kTPClientEventRegion) return;
            TPClientRegion region{};
            int kind = -1;
            if (!TPClientGetRegionEvent(client, &region, &kind, nullptr)) return;
            std::lock_guard<std::mutex> lock(mutex_);
            transitions_.push_back(kind == 0 ? "entry" : kind == 1 ? "exit" : "?");
        });
    }
    void startMonitoring() {
        TPClientRegion region{};
        std::snprintf(region.identifier, sizeof region.identifier, "%s", kRegionId);
        region.type = kTPClientRegionTypeCircular;
        region.notifyOnEntry = region.notifyOnExit = true;
        region.circularAttributes.center = {kLatitude, kLongitude};
        region.circularAttributes.radius = kRadius;
        region.circularAttributes.desiredAccuracy = 10.0;
        ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &region));
    }

    // Events since the last mark().
    void mark() { marked_ = recorder_.events().size(); }
    size_t countSinceMark(TPClientEvent event) {
        auto events = recorder_.events();
        size_t n = 0;
        for (size_t i = marked_; i < events.size(); ++i) n += events[i].event == event;
        return n;
    }
    // Timestamps of the fixes delivered since event index `from`.
    std::vector<double> fixesSince(size_t from) {
        std::vector<double> out;
        auto events = recorder_.events();
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i].event != kTPClientEventLocation || !events[i].payload) continue;
            TPClientLocation record;
            if (TPClientDecodeLocationPayload(&record, TPNameValuePair(events[i].payload)))
                out.push_back(double(record.timestamp));  // the record is packed
        }
        return out;
    }
    bool waitForFix(double timestamp, double seconds = 20.0) {
        return TPWaitUntil(
            [&] {
                for (double t : fixesSince(0))
                    if (t == timestamp) return true;
                return false;
            },
            seconds);
    }
    std::vector<std::string> transitions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return transitions_;
    }
    bool waitForTransitions(size_t n, double seconds = 20.0) {
        return TPWaitUntil([&] { return transitions().size() >= n; }, seconds);
    }

    // A daemon that is up, a client that receives fixes.
    void runningAndFollowing(const char* bundle = nullptr) {
        startDaemon();
        createClient(bundle);
        ASSERT_TRUE(TPClientStartLocationUpdates(client_, 100, kTPClientDistanceFilterNone));
        ASSERT_TRUE(waitForSession([](const TPDaemonSessionInfo& s) { return subscribed(s, true); }))
            << daemon_->log();
        ASSERT_EQ(push(kOutside, 100.0), 1);
        ASSERT_TRUE(waitForFix(100.0));
    }
    void killAndWaitForInterruption() {
        size_t before = recorder_.count(kTPClientEventInterrupted);
        daemon_->kill9();
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventInterrupted, before + 1, 20.0));
    }
    // After a (re)start: the session has its one registration and location
    // subscription in `subscribe`, each received once, and a fix pushed now
    // arrives once.
    void expectOneRegistrationAndFixesFlowing(double timestamp) {
        ASSERT_TRUE(waitForSession([](const TPDaemonSessionInfo& s) { return subscribed(s, true); }, 20.0))
            << daemon_->log();
        ASSERT_EQ(push(kOutside, timestamp), 1);
        ASSERT_TRUE(waitForFix(timestamp)) << daemon_->log();
        auto sessions = daemon_->sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].count(kTPConnectionMessageRegistration), 1);
        EXPECT_EQ(sessions[0].count(kTPConnectionMessageLocation), 1);
        EXPECT_EQ(sessions[0].count(kTPConnectionMessageUUID), 1);
        ASSERT_TRUE(TPWaitUntil([&] { return countSinceMark(kTPClientEventRegistration) >= 1; }, 5.0));
        EXPECT_EQ(countSinceMark(kTPClientEventRegistration), 1u);
        std::vector<double> fixes = fixesSince(marked_);
        EXPECT_EQ(std::count(fixes.begin(), fixes.end(), timestamp), 1);
    }
    // After a stop: fixes pushed reach nobody.
    void expectNoFixAfterStop(size_t stoppedAt, double firstTimestamp) {
        ASSERT_TRUE(waitForSession([](const TPDaemonSessionInfo& s) { return subscribed(s, false); }, 20.0))
            << daemon_->log();
        for (int i = 0; i < 3; ++i) push(kOutside, firstTimestamp + i);
        // A round trip through the daemon: anything it sent is in by now.
        const long prompts = session_.count(kTPConnectionMessageShowLocationPrompt);
        TPNameValuePair prompt;
        prompt.set(kTPConnectionMessageEnabledKey, 0);
        ASSERT_TRUE(TPClientSendMessage(client_, kTPConnectionMessageShowLocationPrompt, prompt));
        ASSERT_TRUE(waitForSession([prompts](const TPDaemonSessionInfo& s) {
            return s.count(kTPConnectionMessageShowLocationPrompt) > prompts;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(fixesSince(stoppedAt).size(), 0u) << "fixes after stop";
        auto sessions = daemon_->sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].count(kTPConnectionMessageLocation), 1);
    }

    TPClientTestThread thread_;
    TPClientEventRecorder recorder_;
    TPClientRef client_ = nullptr;
    TPDaemonSessionInfo session_;
    size_t marked_ = 0;
    std::mutex mutex_;
    std::vector<std::string> transitions_;
};

struct RestartCase {
    const char* name;
    void (*run)(TPDaemonRestartFixture& t);
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

using Fixture = TPDaemonRestartFixture;

const RestartCase kCases[] = {
    {"ClientBornBeforeTheRuntimeDirectoryExists",
     [](Fixture& t) {
         t.removeRuntimeDirectories();
         t.createClient();
         // Cached, not sent: there is nobody to send it to.
         EXPECT_FALSE(TPClientStartLocationUpdates(t.client_, 100, kTPClientDistanceFilterNone));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t.startDaemon();
         t.expectOneRegistrationAndFixesFlowing(200.0);
     }},
    {"WatchedDirectoryRemovedBeforeTheDaemonComes",
     [](Fixture& t) {
         // The client watches the notification directory, which then goes.
         std::filesystem::create_directories(TPIPCNotificationDirectory(true));
         t.createClient();
         TPClientStartLocationUpdates(t.client_, 100, kTPClientDistanceFilterNone);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t.removeRuntimeDirectories();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t.startDaemon();
         t.expectOneRegistrationAndFixesFlowing(200.0);
     }},
    {"RuntimeDirectoryRemovedWhileTheDaemonIsStopped",
     [](Fixture& t) {
         t.runningAndFollowing();
         t.killAndWaitForInterruption();
         t.removeRuntimeDirectories();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t.startDaemon();
         t.expectOneRegistrationAndFixesFlowing(200.0);
     }},
    {"NoInotifyInstanceLeft",
     [](Fixture& t) {
         TPNotifySetInitFunction(&failInotify);
         t.createClient();
         TPClientStartLocationUpdates(t.client_, 100, kTPClientDistanceFilterNone);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t.startDaemon();
         t.expectOneRegistrationAndFixesFlowing(200.0);
     }},
    {"StopWhileTheDaemonIsDown",
     [](Fixture& t) {
         t.runningAndFollowing();
         t.killAndWaitForInterruption();
         size_t stoppedAt = t.recorder_.events().size();
         TPClientStopLocationUpdates(t.client_);
         t.startDaemon();
         t.expectNoFixAfterStop(stoppedAt, 300.0);
     }},
    {"FloodPastTheHeldBoundWhileTheDaemonIsDown",
     [](Fixture& t) {
         t.runningAndFollowing();
         t.killAndWaitForInterruption();
         // Every change of a cached request replaces the one held before it.
         int refused = 0;
         for (int i = 0; i < 1100; ++i) {
             refused += !TPClientStartLocationUpdates(t.client_, 100 + i, kTPClientDistanceFilterNone);
             TPClientStopLocationUpdates(t.client_);
         }
         EXPECT_EQ(refused, 0);
         // Uncached messages are bounded, and a refused one says so.
         TPNameValuePair prompt;
         prompt.set(kTPConnectionMessageEnabledKey, 1);
         int accepted = 0;
         for (int i = 0; i < 1100; ++i)
             accepted += TPClientSendMessage(t.client_, kTPConnectionMessageShowLocationPrompt, prompt);
         EXPECT_LE(accepted, static_cast<int>(kTPIPCMaxHeldMessages));
         EXPECT_GT(accepted, 0);
         // Changes made with the transport full still count: the cache is
         // what the daemon gets.
         TPClientStartLocationUpdates(t.client_, 100, kTPClientDistanceFilterNone);
         size_t stoppedAt = t.recorder_.events().size();
         TPClientStopLocationUpdates(t.client_);
         t.startDaemon();
         t.expectNoFixAfterStop(stoppedAt, 300.0);
     }},
    {"KilledBetweenARegionsEventAndItsSave",
     [](Fixture& t) {
         // Regions are kept per bundle identity, so they outlive the daemon.
         t.runningAndFollowing("com.example.restart.regions");
         t.startMonitoring();
         ASSERT_TRUE(t.recorder_.waitFor(kTPClientEventRegionSetupCompleted)) << t.daemon_->log();
         ASSERT_EQ(t.push(kOutside, 110.0), 1);  // decides "outside", no event
         ASSERT_TRUE(t.waitForFix(110.0));
         // The decision is committed behind the fix; give it a moment.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         const auto outside = t.regionFiles();
         ASSERT_FALSE(outside.empty());
         ASSERT_EQ(t.push(kInside, 120.0), 1);
         ASSERT_TRUE(t.waitForTransitions(1)) << t.daemon_->log();
         t.killAndWaitForInterruption();
         // The disk as a daemon killed after sending the entry but before
         // saving it leaves it: still "outside".
         t.restoreRegionFiles(outside);
         t.startDaemon();
         ASSERT_TRUE(t.waitForSession([](const TPDaemonSessionInfo& s) { return Fixture::subscribed(s, true); }));
         // The restarted daemon reports the entry again: the client drops it.
         ASSERT_EQ(t.push(kInside, 130.0), 1);
         ASSERT_TRUE(t.waitForFix(130.0));
         ASSERT_EQ(t.push(kOutside, 140.0), 1);
         ASSERT_EQ(t.push(kInside, 150.0), 1);
         ASSERT_TRUE(t.waitForTransitions(3)) << t.daemon_->log();
         ASSERT_TRUE(t.waitForFix(150.0));
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         const std::string log = t.daemon_->log();
         size_t entries = 0;
         for (size_t at = log.find("enters '"); at != std::string::npos; at = log.find("enters '", at + 1)) ++entries;
         EXPECT_EQ(entries, 2u) << "the restarted daemon reported the entry again\n" << log;
         // Nothing doubled, nothing lost.
         EXPECT_EQ(t.transitions(), (std::vector<std::string>{"entry", "exit", "entry"}));
     }},
};

class TPDaemonRestartTest : public TPDaemonRestartFixture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(TPDaemonRestartTest, ExactCounts) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Cases, TPDaemonRestartTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

}  // namespace
