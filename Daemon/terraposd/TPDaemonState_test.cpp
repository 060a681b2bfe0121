// The daemon's persistent state: what survives a reload, the atomic file
// write, a corrupt file kept aside, wrong-typed sections, the bounds on
// defaults, and the time-zone table fallback.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Daemon/terraposd/TPDaemonRpcServices.h"
#include "Daemon/terraposd/TPDaemonState.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPFileFaults.h"
#include "Testing/TPLogCapture.h"

namespace {

// Entries are scoped by uid, so the tests write and read under this same one; a read under another
// uid would not find them.
const uid_t kUid = geteuid();

// Gives each test a temporary directory of its own. The state lives in its "state" subdirectory,
// which SetUp leaves uncreated so that the constructor has to make it. The clock handed to the
// state reads now_, which stays at 1000.0, so no paced write comes due merely because a test runs
// slowly.
class TPDaemonStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/tp-daemon-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error_code, a failing removal is ignored instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Each call loads from disk, so a second make() stands for a daemon restart. The clock lambda
    // captures the fixture, which therefore has to outlive the state.
    std::unique_ptr<TPDaemonState> make() {
        return std::make_unique<TPDaemonState>(dir_ + "/state", [this] { return now_; });
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/state")) out.push_back(e.path().filename());
        // Directory iteration has no defined order; sorting lets the tests compare against a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_;
    double now_ = 1000.0;
};

TEST_F(TPDaemonStateTest, EverySettingSurvivesAReload) {
    // Value-initialized so that the fields left unset have known contents for the memcmp at the
    // end.
    TPClientLocation location{};
    location.coordinate = {48.85, 2.35};
    location.horizontalAccuracy = 5;
    {
        // The inner scope destroys this state before the next one loads. That matters for the last
        // location, which is written at intervals and at destruction, not necessarily by its own
        // setter.
        auto state = make();
        EXPECT_TRUE(state->setAuthorization(kUid, "com.example.a", "", true));
        EXPECT_TRUE(state->setAuthorization(kUid, "", "/opt/b", false));
        EXPECT_TRUE(state->setLocationServicesEnabled(false));
        EXPECT_TRUE(state->setPrivateMode(4));
        EXPECT_TRUE(state->setGestureServiceEnabled(true));
        EXPECT_TRUE(state->setLocationDefault("Key", TPStr("value")));
        EXPECT_TRUE(state->setAutopauseState(true, false, true));
        EXPECT_TRUE(state->setStatusBarIconEnabled(3, false));
        EXPECT_TRUE(state->setBeaconAdvertising({1, 2, 3}, -59));
        EXPECT_TRUE(state->setRouteHint({7, 8, 9}));
        EXPECT_TRUE(state->setLastLocation(location));
    }
    auto state = make();
    EXPECT_EQ(state->explicitAuthorization(kUid, "com.example.a", ""), kTPClientAuthorizationStatusAuthorized);
    EXPECT_EQ(state->explicitAuthorization(kUid, "", "/opt/b"), kTPClientAuthorizationStatusDenied);
    // The identifier's decision comes first; an unknown one falls to the path.
    EXPECT_EQ(state->explicitAuthorization(kUid, "com.example.other", "/opt/b"), kTPClientAuthorizationStatusDenied);
    // No entry for the identifier and no path to fall back on gives nothing, which differs from a
    // stored denial.
    EXPECT_EQ(state->explicitAuthorization(kUid, "com.example.other", ""), std::nullopt);
    // With location services off every answer is a denial.
    EXPECT_EQ(state->authorizationStatus(kUid, "com.example.a", ""), kTPClientAuthorizationStatusDenied);
    EXPECT_FALSE(state->locationServicesEnabled());
    EXPECT_EQ(state->privateMode(), 4);
    EXPECT_TRUE(state->gestureServiceEnabled());
    auto value = TPCast<TPString>(state->locationDefault("Key"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->str(), "value");
    ASSERT_TRUE(state->autopauseState());
    // The middle of the three flags was the only false one, so a mix-up of their order would show
    // here.
    EXPECT_FALSE(state->autopauseState()->getAs<TPBoolean>("vehicularNavigation")->value());
    EXPECT_FALSE(state->statusBarIconEnabled(3));
    // Index 1 was never set and keeps its initial value, which shows that the change to index 3
    // stayed with index 3.
    EXPECT_TRUE(state->statusBarIconEnabled(1));
    EXPECT_TRUE(state->beaconAdvertising());
    EXPECT_EQ(state->routeHint(), (std::vector<uint64_t>{7, 8, 9}));
    auto last = state->lastLocation();
    ASSERT_TRUE(last);
    EXPECT_EQ(std::memcmp(&*last, &location, sizeof location), 0);
}

TEST_F(TPDaemonStateTest, WritesLeaveOneCompleteFileAndNoTemporaries) {
    auto state = make();
    // Every pass replaces the file, so at the end the current one holds 19 and the previous
    // generation holds 18.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(state->setPrivateMode(i));
    const std::string previous = std::string(TPDaemonState::kFileName) + ".previous";
    EXPECT_EQ(files(), (std::vector<std::string>{TPDaemonState::kFileName, previous}));
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The file is a binary property list on its own.
    std::ifstream in(state->path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Has to be an ASSERT: the next check takes eight bytes from the vector.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    auto root = TPCast<TPDictionary>(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->getAs<TPNumber>("PrivateMode")->int64Value(), 19);
}

// Runs each setter against a disk that refuses writes and expects the old value in memory, in the
// file and after a reload, with the observer not called.
TEST_F(TPDaemonStateTest, AFailedWriteIsReportedAndNotApplied) {
    // Each setter, and how to read back what it set.
    struct Setter {
        const char* name;
        std::function<bool(TPDaemonState&)> set;
        // Returns text so that booleans, numbers and strings can go through the same
        // before-and-after comparison.
        std::function<std::string(TPDaemonState&)> read;
    };
    const Setter setters[] = {
        {"authorization", [](TPDaemonState& s) { return s.setAuthorization(kUid, "com.example.a", "", false); },
         [](TPDaemonState& s) { return std::to_string(s.authorizationStatus(kUid, "com.example.a", "")); }},
        {"location services", [](TPDaemonState& s) { return s.setLocationServicesEnabled(false); },
         [](TPDaemonState& s) { return std::to_string(s.locationServicesEnabled()); }},
        {"private mode", [](TPDaemonState& s) { return s.setPrivateMode(2); },
         [](TPDaemonState& s) { return std::to_string(s.privateMode()); }},
        {"default", [](TPDaemonState& s) { return s.setLocationDefault("k", TPStr("new")); },
         [](TPDaemonState& s) {
             auto v = TPCast<TPString>(s.locationDefault("k"));
             return v ? v->str() : std::string("none");
         }},
        {"default removed", [](TPDaemonState& s) { return s.setLocationDefault("k", nullptr); },
         [](TPDaemonState& s) { return std::string(s.locationDefault("k") ? "set" : "none"); }},
        {"status bar", [](TPDaemonState& s) { return s.setStatusBarIconEnabled(1, false); },
         [](TPDaemonState& s) { return std::to_string(s.statusBarIconEnabled(1)); }},
        {"route hint", [](TPDaemonState& s) { return s.setRouteHint({7, 8}); },
         [](TPDaemonState& s) { return std::to_string(s.routeHint().size()); }},
    };
    for (const Setter& setter : setters) {
        SCOPED_TRACE(setter.name);
        // A new directory for each setter, so that no state or leftover file carries over from the
        // one before.
        std::filesystem::remove_all(dir_ + "/state");
        auto state = make();
        // These three writes give the setters an old value to lose and make sure a previous
        // generation exists, which the file list below expects.
        ASSERT_TRUE(state->setAuthorization(kUid, "com.example.a", "", true));
        ASSERT_TRUE(state->setPrivateMode(1));
        ASSERT_TRUE(state->setLocationDefault("k", TPStr("old")));
        const std::string before = setter.read(*state);
        int told = 0;
        // Installed after the setup writes, so the count covers the refused change alone.
        state->setAuthorizationObserver([&] { ++told; });
        {
            // Writes fail with ENOSPC for as long as this object lives. The block ends before
            // save(), which needs a working disk again.
            TPFileFaults faults({1, ENOSPC, TPFileFaults::Mode::Persistent, TPFileOp::Write});
            EXPECT_FALSE(setter.set(*state));
        }
        EXPECT_FALSE(state->lastWriteSucceeded());
        EXPECT_FALSE(state->lastWriteError().empty());
        EXPECT_EQ(setter.read(*state), before);
        EXPECT_EQ(told, 0);
        // No temporary is left behind, and a later write does not bring the
        // refused change back.
        EXPECT_EQ(files(), (std::vector<std::string>{TPDaemonState::kFileName,
                                                     std::string(TPDaemonState::kFileName) + ".previous"}));
        // save() writes the whole dictionary. Had the refused change stayed in memory, this would
        // put it in the file and the reload below would read it.
        EXPECT_TRUE(state->save());
        state.reset();
        EXPECT_EQ(setter.read(*make()), before);
    }
}

TEST_F(TPDaemonStateTest, ACorruptFileIsSetAsideAndThePreviousGenerationLoaded) {
    const std::string path = dir_ + "/state/" + TPDaemonState::kFileName;
    // In round 1 the first write stores r1 and the second sets the mode to 1, so the previous
    // generation holds r1 with mode 0. Damaging the current file must therefore bring back r1 and
    // mode 0. Round 2 starts from that recovered state and repeats the pattern with r2, so the
    // expected mode is 0 again.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
            auto state = make();
            ASSERT_TRUE(state->setAuthorization(kUid, "com.example.r" + std::to_string(round), "", true));
            ASSERT_TRUE(state->setPrivateMode(round));  // the last change: the one a damaged file loses
        }
        {
            // The text starts with the right magic but has no valid body, so looking at the header
            // alone would not reveal the damage.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << "bplist00 cut short " << round;
        }
        // Left by writes a crash interrupted.
        std::ofstream(path + ".tmp-00112233aabb") << "partial";
        auto state = make();
        EXPECT_EQ(state->authorizationStatus(kUid, "com.example.r" + std::to_string(round), ""),
                  kTPClientAuthorizationStatusAuthorized);
        EXPECT_EQ(state->privateMode(), 0);
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp-00112233aabb"));
        // One more copy is expected per round. The two rounds can follow each other very quickly,
        // so the name must stay unique even then.
        size_t asides = 0;
        for (const auto& name : files()) asides += name.rfind(std::string(TPDaemonState::kFileName) + ".corrupt-", 0) == 0;
        EXPECT_EQ(asides, static_cast<size_t>(round));  // the earlier copy is still there
    }
    // Neither file readable: defaults, and the state works on.
    std::filesystem::remove(path + ".previous");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "garbage";
    auto state = make();
    // Location services are on by default and no fallback is set, so a missing entry reads as not
    // determined.
    EXPECT_EQ(state->authorizationStatus(kUid, "com.example.r1", ""), kTPClientAuthorizationStatusNotDetermined);
    EXPECT_TRUE(state->setPrivateMode(3));
    // The first state is still alive here, so this passes only because the setter wrote the file
    // before it returned.
    EXPECT_EQ(make()->privateMode(), 3);
}

TEST_F(TPDaemonStateTest, WrongTypedSectionsAreDroppedAndTheRestKept) {
    auto root = TPDictionary::create();
    root->set("Version", TPNumber::createInt64(1));
    root->set("PrivateMode", TPStr("seven"));              // wrong type
    root->set("LocationServicesEnabled", TPBoolean::create(false));
    // A good and a bad entry side by side: only the bad one may go, not the section around it.
    auto byId = TPDictionary::create();
    byId->set("com.example.kept", TPBoolean::create(true));
    byId->set("com.example.bad", TPNumber::createInt32(3));  // wrong entry
    root->set("AuthorizationsByIdentifier", byId);
    root->set("AuthorizationsByPath", TPArray::create());    // wrong type
    root->set("Defaults", TPStr("none"));                    // wrong type
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(TPPropertyListCreateData(root, TPPropertyListFormat::Binary, bytes, nullptr));
    // No state object has run yet, so the directory must be made by hand.
    std::filesystem::create_directories(dir_ + "/state");
    {
        std::ofstream out(dir_ + "/state/" + TPDaemonState::kFileName, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Must exist before make(), because the constructor does the loading and logs what it drops.
    TPLogCapture log;
    auto state = make();
    // Each dropped part is named in the log, never silently read as empty.
    size_t named = 0;
    for (const auto& entry : log.entries())
        for (const char* part : {"PrivateMode", "AuthorizationsByPath", "Defaults", "com.example.bad"})
            named += entry.message.find(part) != std::string::npos && entry.message.find("dropped") != std::string::npos;
    // Counts pairs of message and part, so each of the four parts must be named exactly once; a
    // repeated message would fail as well.
    EXPECT_EQ(named, 4u);
    EXPECT_FALSE(state->locationServicesEnabled());
    EXPECT_EQ(state->privateMode(), 0);
    EXPECT_EQ(state->explicitAuthorization(kUid, "com.example.kept", ""), kTPClientAuthorizationStatusAuthorized);
    EXPECT_EQ(state->explicitAuthorization(kUid, "com.example.bad", ""), std::nullopt);
    // The sections work again: what is set now is kept.
    EXPECT_TRUE(state->setAuthorization(kUid, "", "/opt/tool", true));
    // Both this section and the path one above were dropped at load, so the setters have to create
    // them again.
    EXPECT_TRUE(state->setLocationDefault("k", TPStr("v")));
    state.reset();
    state = make();
    EXPECT_EQ(state->explicitAuthorization(kUid, "", "/opt/tool"), kTPClientAuthorizationStatusAuthorized);
    EXPECT_TRUE(state->locationDefault("k"));
}

// Checks the refusals: an empty key, a value one byte over the limit (65537 against 65536) and a
// new key beyond the 256th.
TEST_F(TPDaemonStateTest, DefaultsAreBounded) {
    auto state = make();
    std::string why;
    EXPECT_FALSE(state->setLocationDefault("", TPStr("v"), &why));
    EXPECT_FALSE(state->setLocationDefault("Big", TPData::create(std::vector<uint8_t>(TPDaemonState::kMaxDefaultBytes + 1)),
                                           &why));
    // Filling all 256 places also proves that the two refused values took none: had one been kept,
    // the last key of this loop would fail.
    for (size_t i = 0; i < TPDaemonState::kMaxDefaults; ++i)
        ASSERT_TRUE(state->setLocationDefault("K" + std::to_string(i), TPNumber::createInt32(1)));
    EXPECT_FALSE(state->setLocationDefault("OneMore", TPNumber::createInt32(1), &why));
    EXPECT_TRUE(state->setLocationDefault("K0", TPNumber::createInt32(2)));  // replacing is fine
}

TEST(TPDaemonTimeZoneTest, TheZoneTableGivesTheNearestPrincipalLocation) {
    char pattern[] = "/tmp/tp-zonetab-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/zone1970.tab";
    {
        std::ofstream out(path);
        // Coordinates are degrees and minutes, with optional seconds: +4852+00220 is 48°52' N,
        // 2°20' E, about 48.87 and 2.33, while +404251-0740023 is about 40.71 and -74.01. The rows
        // cover a country list, the form with seconds, a southern latitude and one that cannot be
        // parsed and must be skipped.
        out << "# comment\n"
               "FR,MC\t+4852+00220\tEurope/Paris\n"
               "US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)\n"
               "AU\t-3352+15113\tAustralia/Sydney\tNew South Wales (most areas)\n"
               "XX\tgarbage\tBad/Entry\n";
    }
    // The points lie near the table's locations, not on them. The last belongs to no row in
    // particular and goes to Paris as the nearest of the three.
    struct Case {
        double latitude, longitude;
        const char* zone;
    } cases[] = {{48.8566, 2.3522, "Europe/Paris"},
                 {40.7831, -73.9712, "America/New_York"},
                 {-33.9, 151.2, "Australia/Sydney"},
                 {45.0, 5.0, "Europe/Paris"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(TPDaemonTimeZoneFromZoneTable(path, c.latitude, c.longitude), c.zone);
    }
    // A table that cannot be opened gives an empty name, not an error.
    EXPECT_EQ(TPDaemonTimeZoneFromZoneTable(path + ".missing", 0, 0), "");
    std::filesystem::remove_all(pattern);
    // The system's own table, when installed.
    if (std::filesystem::exists("/usr/share/zoneinfo/zone1970.tab")) {
        // The real table has many more rows, so New York has to win against close neighbours here.
        EXPECT_EQ(TPDaemonTimeZoneFromZoneTable("/usr/share/zoneinfo/zone1970.tab", 40.7831, -73.9712),
                  "America/New_York");
    }
}

}  // namespace
