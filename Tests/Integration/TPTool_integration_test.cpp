// The terrapos tool end to end: the real executable run as a user would,
// against a real terraposd in a private runtime directory. Each test checks
// the exit status (0 success, 1 failure naming the step, 2 usage) and what
// the tool printed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Client/TPClientRecords.h"
#include "Client/TPClientMessages.h"
#include "Tests/Integration/TPDaemonProcess.h"
#include "Testing/TPTestRuntime.h"

namespace {

struct ToolResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string gazetteerPath() {
    if (const char* env = std::getenv("TERRAPOS_GAZETTEER"); env && *env) return env;
    return std::string(TP_BINARY_DIR) + "/data/gazetteer.krt";
}

bool haveGazetteer() {
    struct stat st;
    return stat(gazetteerPath().c_str(), &st) == 0;
}

class TPToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This process's control client finds the daemon through these.
        dir_ = TPTestUseRuntimeDirectory("tp-tool-e2e");
        ASSERT_FALSE(dir_.empty());
        daemon_ = std::make_unique<TPDaemonProcess>(TP_TERRAPOSD_PATH, dir_);
    }
    void TearDown() override {
        daemon_->stop();
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    void startDaemon() { ASSERT_TRUE(daemon_->start()) << daemon_->log(); }

    // Starts the tool with --runtime-dir pointing at the test's daemon; its
    // environment names the gazetteer and nothing else of the test's.
    pid_t spawn(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {TP_TERRAPOS_TOOL_PATH, "--runtime-dir", dir_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::string outPath = dir_ + "/tool.out", errPath = dir_ + "/tool.err";
        std::string gazetteer = "TERRAPOS_GAZETTEER=" + gazetteerPath();
        std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        std::vector<char*> envp = {gazetteer.data(), path.data(), nullptr};
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t child = fork();
        if (child == 0) {
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execve(cargv[0], cargv.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(err);
        return child;
    }

    ToolResult wait(pid_t child, double seconds = 30.0) {
        ToolResult result;
        int status = 0;
        bool exited = TPWaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds);
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        if (exited && WIFEXITED(status)) result.status = WEXITSTATUS(status);
        if (exited) TPCheckChildOutput(TP_TERRAPOS_TOOL_PATH, dir_ + "/tool.err");
        result.out = readAll(dir_ + "/tool.out");
        result.err = readAll(dir_ + "/tool.err");
        return result;
    }

    ToolResult run(const std::vector<std::string>& args) { return wait(spawn(args)); }

    bool offers(const char* service) {
        return access(TPIPCServicePath(service, true).c_str(), F_OK) == 0;
    }

    bool subscribedToLocations() {
        for (const auto& s : daemon_->sessions()) {
            auto it = s.subscriptions.find(kTPConnectionMessageLocation);
            bool subscribe = false;
            if (s.registered && it != s.subscriptions.end() &&
                it->second.get(kTPConnectionMessageSubscribeKey, subscribe) && subscribe)
                return true;
        }
        return false;
    }

    long pushLocation(const TPClientLocation& record) {
        auto args = TPDictionary::create();
        args->set("Record", TPData::create(&record, sizeof record));
        auto reply = daemon_->control("PushLocation", args);
        auto sent = reply ? reply->getAs<TPNumber>("Sent") : nullptr;
        return sent ? static_cast<long>(sent->int64Value()) : -1;
    }

    std::string dir_;
    std::unique_ptr<TPDaemonProcess> daemon_;
};

// Runs python3 on `json` (one JSON document) with `expression` over `d`; the
// printed result, or nullopt when python3 is missing or the text is not JSON.
std::optional<std::string> python(const std::string& dir, const std::string& json, const std::string& expression) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) return std::nullopt;
    std::string in = dir + "/json.in", out = dir + "/json.out";
    std::ofstream(in) << json;
    std::string script = "import json,sys; d=json.loads(open(sys.argv[1]).read()); print(" + expression + ")";
    std::string command = "python3 -c '" + script + "' '" + in + "' > '" + out + "' 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::string text = readAll(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST_F(TPToolTest, LocateJsonPrintsThePushedFix) {
    startDaemon();
    pid_t tool = spawn({"locate", "--json", "--timeout", "20"});
    ASSERT_TRUE(TPWaitUntil([&] { return subscribedToLocations(); }, 20.0)) << daemon_->log();
    TPClientLocation fix = kTPClientLocationInvalid;
    fix.coordinate = {48.8583701, 2.2944813};
    fix.horizontalAccuracy = 12.0;
    fix.timestamp = 700000000.25;
    fix.type = 3;
    ASSERT_EQ(pushLocation(fix), 1);
    ToolResult r = wait(tool);
    ASSERT_EQ(r.status, 0) << r.err;
    // One object on one line.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_NE(r.out.find("\"latitude\":48.8583701"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"longitude\":2.2944813"), std::string::npos) << r.out;
    auto fields =
        python(dir_, r.out, "d[\"latitude\"], d[\"longitude\"], float(d[\"horizontalAccuracy\"]), d[\"source\"]");
    if (fields) {
        EXPECT_EQ(*fields, "48.8583701 2.2944813 12.0 replay");
    }
}

TEST_F(TPToolTest, WithoutADaemonCommandsFailNamingIt) {
    // No daemon started: every daemon-facing command names what it could not reach.
    struct Row {
        std::vector<std::string> args;
        const char* message;
    };
    const Row rows[] = {
        {{"locate"}, "locate: cannot reach terraposd (registration service com.orvane.terraposd.desktop.registration)"},
        {{"monitor", "1,2,100", "--timeout", "1"}, "monitor: cannot reach terraposd (registration service"},
        {{"ping"}, "ping: cannot reach terraposd (spi service com.orvane.terraposd.desktop.spi)"},
        {{"timezone", "48.85", "2.35"}, "timezone: cannot reach terraposd (spi service"},
        {{"status"}, "cannot reach terraposd (synchronous service com.orvane.terraposd.desktop.synchronous)"},
        {{"authorize", "com.example.app", "on"}, "cannot reach terraposd (spi service"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0]);
        ToolResult r = run(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("terrapos: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(TPToolTest, PingAnswersOnceTheDaemonOffersItsRpcService) {
    startDaemon();
    ToolResult r = run({"ping"});
    if (!offers("com.orvane.terraposd.desktop.spi")) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("spi service com.orvane.terraposd.desktop.spi"), std::string::npos) << r.err;
        GTEST_SKIP() << "this terraposd does not offer its .spi RPC service yet";
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "terraposd answers\n");
}

TEST_F(TPToolTest, TimeZoneComesFromTheDaemon) {
    startDaemon();
    ToolResult r = run({"timezone", "48.85", "2.35"});
    if (!offers("com.orvane.terraposd.desktop.spi")) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("timezone: cannot reach terraposd (spi service"), std::string::npos) << r.err;
        GTEST_SKIP() << "this terraposd does not answer time zones yet";
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Europe/Paris\n");
}

TEST_F(TPToolTest, MonitorSendsTheRegionAndTimesOutClearly) {
    startDaemon();
    pid_t tool = spawn({"monitor", "48.8584,2.2945,200", "--id", "tower", "--timeout", "3"});
    // The request reaches the daemon while the tool waits for events.
    EXPECT_TRUE(TPWaitUntil(
        [&] {
            for (const auto& s : daemon_->sessions())
                if (s.count(kTPConnectionMessageRegionMonitoring) > 0) return true;
            return false;
        },
        10.0))
        << daemon_->log();
    ToolResult r = wait(tool);
    // The daemon's region engine may not answer yet: then the tool times out.
    if (r.status == 1) {
        EXPECT_NE(r.err.find("monitor: timed out after 3 s without a region event for \"tower\""), std::string::npos)
            << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_NE(r.out.find("Monitoring \"tower\": 48.858400, 2.294500 radius 200 m"), std::string::npos) << r.out;
}

TEST_F(TPToolTest, SimulateRefusesABadTrackBeforeTalkingToTheDaemon) {
    startDaemon();
    std::string bad = dir_ + "/bad.gpx";
    std::ofstream(bad) << "<gpx><trk><trkseg><trkpt lat=\"100\" lon=\"0\"/></trkseg></trk></gpx>";
    ToolResult r = run({"simulate", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("simulate: " + bad + ": point without a valid lat/lon"), std::string::npos) << r.err;
    r = run({"simulate", dir_ + "/missing.gpx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;

    std::string good = dir_ + "/good.gpx";
    std::ofstream(good) << "<gpx><trk><trkseg><trkpt lat=\"47.37\" lon=\"8.54\"/><trkpt lat=\"47.38\" "
                           "lon=\"8.55\"/></trkseg></trk></gpx>";
    r = run({"simulate", good, "--json"});
    if (!offers("com.orvane.terraposd.desktop.simulation")) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot reach terraposd (simulation service"), std::string::npos) << r.err;
        GTEST_SKIP() << "this terraposd does not offer its simulation service yet";
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"points\":2"), std::string::npos) << r.out;
}

TEST_F(TPToolTest, ReverseAndForwardGeocoding) {
    if (!haveGazetteer()) GTEST_SKIP() << "no gazetteer at " << gazetteerPath() << " (set TERRAPOS_GAZETTEER)";
    ToolResult r = run({"reverse", "48.8584", "2.2945", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"locality\":\"Paris\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"countryCode\":\"FR\""), std::string::npos) << r.out;
    if (auto zone = python(dir_, r.out.substr(0, r.out.find('\n')), "d[\"timeZone\"]")) {
        EXPECT_EQ(*zone, "Europe/Paris");
    }

    r = run({"geocode", "zurich"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Z\xC3\xBCrich", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("(CH)"), std::string::npos) << r.out;

    r = run({"geocode", "qqqxqqq", "zzzyzzz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("geocode: no place found for \"qqqxqqq zzzyzzz\""), std::string::npos) << r.err;
}

TEST_F(TPToolTest, UsageErrorsExitTwoAndHelpCreditsThePlaceData) {
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* text;  // in stdout for 0, in stderr for 2
    };
    const Row rows[] = {
        {{}, 2, "no command given"},
        {{"fly"}, 2, "unknown command \"fly\""},
        {{"reverse", "48.8"}, 2, "usage: terrapos reverse LAT LON"},
        {{"monitor", "1,2"}, 2, "LAT,LON,RADIUS"},
        {{"locate", "--timeout", "soon"}, 2, "--timeout needs a positive number"},
        {{"--help"}, 0, "Place data \xC2\xA9 GeoNames (https://www.geonames.org/), CC BY 4.0"},
        {{"geocode", "--help"}, 0, "usage: terrapos [--json] [--runtime-dir DIR] geocode TEXT"},
        {{"--version"}, 0, "terrapos "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.empty() ? std::string("(none)") : row.args[0]);
        ToolResult r = run(row.args);
        EXPECT_EQ(r.status, row.status) << r.err;
        const std::string& where = row.status == 0 ? r.out : r.err;
        EXPECT_NE(where.find(row.text), std::string::npos) << where;
    }
}

}  // namespace
