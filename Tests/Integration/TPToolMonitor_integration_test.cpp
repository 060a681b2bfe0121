// `terrapos monitor` end to end: a real terraposd replays the shipped park
// loop (GPX) and the real tool, watching the loop's demo region, prints one
// entry and one exit. (The tool's failure without a daemon is covered in
// TPTool_integration_test.cpp.)
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Protocol/TPProtocolNames.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestFiles.h"
#include "Testing/TPTestRuntime.h"

namespace {

// The demo region of the samples: 150 m around the loop's eastern end.
constexpr double kLat = 48.20450, kLon = 16.38100, kRadius = 150.0;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The number after `"key":` in a JSON line written by the tool, or NaN.
double jsonNumber(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return NAN;
    return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

// Spherical distance, enough to tell inside from outside a 150 m circle.
double metresFromCentre(double lat, double lon) {
    constexpr double kRad = M_PI / 180.0, kEarth = 6371008.8;
    double dLat = (lat - kLat) * kRad, dLon = (lon - kLon) * kRad;
    double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
               std::cos(lat * kRad) * std::cos(kLat * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kEarth * std::asin(std::sqrt(a));
}

class TPToolMonitorTest : public TPDaemonTest {
protected:
    TPToolMonitorTest() : TPDaemonTest({.prefix = "tp-tool-monitor"}) {}
    void TearDown() override {
        if (tool_ > 0) {
            kill(tool_, SIGKILL);
            waitpid(tool_, nullptr, 0);
        }
        TPDaemonTest::TearDown();
    }

    // Runs the tool against the test's daemon; its output goes to files.
    void spawn(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {TP_TERRAPOS_TOOL_PATH, "--runtime-dir", dir_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        std::vector<char*> envp = {path.data(), nullptr};
        int out = open((dir_ + "/tool.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open((dir_ + "/tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        tool_ = fork();
        if (tool_ == 0) {
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execve(cargv[0], cargv.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(err);
    }

    // The tool's exit status (-1 when it had to be killed).
    int waitTool(double seconds) {
        int status = 0;
        bool exited = TPWaitUntil([&] { return waitpid(tool_, &status, WNOHANG) == tool_; }, seconds);
        if (!exited) {
            kill(tool_, SIGKILL);
            waitpid(tool_, &status, 0);
        }
        tool_ = -1;
        if (exited) TPCheckChildOutput(TP_TERRAPOS_TOOL_PATH, dir_ + "/tool.err");
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t tool_ = -1;
};

TEST_F(TPToolMonitorTest, ShippedTrackGivesOneEntryAndOneExit) {
    // At 20 times the recorded speed the loop takes 20 s: the track enters
    // the region about 8 s after the start and leaves it about 4.5 s later.
    daemon_->setExtraArguments({"--gpx", TPTestSamplePath("park-loop.gpx"), "--speed", "20", "--loop"});
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    spawn({"--json", "monitor", "48.20450,16.38100,150", "--id", "park", "--count", "2", "--timeout", "60"});
    int status = waitTool(70.0);
    std::string out = TPTestReadText(dir_ + "/tool.out"), err = TPTestReadText(dir_ + "/tool.err");
    ASSERT_EQ(status, 0) << "stdout:\n" << out << "stderr:\n" << err << "daemon:\n" << daemon_->log();

    int entries = 0, exits = 0;
    std::vector<std::string> order;
    for (const std::string& line : linesOf(out)) {
        SCOPED_TRACE(line);
        ASSERT_EQ(line.front(), '{');
        ASSERT_EQ(line.back(), '}');
        EXPECT_NE(line.find("\"identifier\":\"park\""), std::string::npos);
        const bool enter = line.find("\"event\":\"enter\"") != std::string::npos;
        const bool exit = line.find("\"event\":\"exit\"") != std::string::npos;
        if (!enter && !exit) continue;  // state reports
        entries += enter;
        exits += exit;
        order.push_back(enter ? "enter" : "exit");
        // Where the daemon saw the crossing, when it says: inside for the
        // entry, outside for the exit, and on the replayed track.
        double lat = jsonNumber(line, "latitude"), lon = jsonNumber(line, "longitude");
        if (std::isnan(lat)) continue;
        EXPECT_NE(line.find("\"source\":\"replay\""), std::string::npos);
        if (enter) {
            EXPECT_LE(metresFromCentre(lat, lon), kRadius);
        } else {
            EXPECT_GT(metresFromCentre(lat, lon), kRadius);
        }
    }
    EXPECT_EQ(entries, 1) << out;
    EXPECT_EQ(exits, 1) << out;
    // The tool subscribes before the track reaches the region, so the entry
    // comes first.
    EXPECT_EQ(order, (std::vector<std::string>{"enter", "exit"})) << out;
}

TEST_F(TPToolMonitorTest, HumanReadableOutputNamesTheRegionAndBothCrossings) {
    daemon_->setExtraArguments({"--gpx", TPTestSamplePath("park-loop.gpx"), "--speed", "20", "--loop"});
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    spawn({"monitor", "48.20450,16.38100,150", "--id", "park", "--count", "2", "--timeout", "60"});
    int status = waitTool(70.0);
    std::string out = TPTestReadText(dir_ + "/tool.out"), err = TPTestReadText(dir_ + "/tool.err");
    ASSERT_EQ(status, 0) << "stdout:\n" << out << "stderr:\n" << err << "daemon:\n" << daemon_->log();
    std::vector<std::string> crossings;
    for (const std::string& line : linesOf(out))
        if (line.rfind("Entered ", 0) == 0 || line.rfind("Exited ", 0) == 0) crossings.push_back(line);
    ASSERT_EQ(crossings.size(), 2u) << out;
    EXPECT_EQ(crossings[0].rfind("Entered \"park\"", 0), 0u) << out;
    EXPECT_EQ(crossings[1].rfind("Exited \"park\"", 0), 0u) << out;
    EXPECT_EQ(out.rfind("Monitoring \"park\": 48.204500, 16.381000 radius 150 m\n", 0), 0u) << out;
}

}  // namespace
