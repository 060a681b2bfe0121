// The real tool while terraposd is killed at random moments: `terrapos locate
// --follow` prints every fix the daemon handed out exactly once, and
// `terrapos monitor` prints every crossing exactly once, across every
// SIGKILL and restart.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

#include "Protocol/TPProtocolNames.h"
#include "Client/TPClientRecords.h"
#include "Protocol/TPClientTypes.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

#ifdef TP_TERRAPOS_TOOL_PATH
namespace {

constexpr double kLatitude = 48.2045, kLongitude = 16.3810, kRadius = 100.0;
constexpr double kInside = kLatitude, kOutside = kLatitude + 0.01;

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line.front() == '{') lines.push_back(line);
    return lines;
}

double jsonNumber(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

// The fix's time (seconds since 2001) of a location line.
double fixTime(const std::string& line) {
    double t = jsonNumber(line, "timestamp");
    if (std::isnan(t)) t = jsonNumber(line, "unixTime") - 978307200.0;
    return t;
}

class TPToolRestartTest : public TPDaemonTest {
protected:
    TPToolRestartTest() : TPDaemonTest({.prefix = "tp-tool-restart", .start = true}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        // A different pattern of kills on every run, reported for replaying.
        seed_ = std::random_device{}();
        random_.seed(seed_);
    }
    void TearDown() override {
        if (tool_ > 0) {
            kill(tool_, SIGKILL);
            waitpid(tool_, nullptr, 0);
        }
        if (HasFailure()) printf("seed %u\n", seed_);
        TPDaemonTest::TearDown();
    }

    void spawnTool(std::vector<std::string> args) {
        args.insert(args.begin(), {TP_TERRAPOS_TOOL_PATH, "--runtime-dir", dir_, "--json"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out = open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open((dir_ + "/tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        tool_ = fork();
        if (tool_ == 0) {
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
        close(err);
    }
    // SIGINT, as a user ends a follow; the exit status (what it says about a
    // daemon that was just lost is not this test's business).
    int stopTool() {
        kill(tool_, SIGINT);
        int status = 0;
        bool exited = TPWaitUntil([&] { return waitpid(tool_, &status, WNOHANG) == tool_; }, 20.0);
        if (!exited) return -1;
        tool_ = -1;
        TPCheckChildOutput(TP_TERRAPOS_TOOL_PATH, dir_ + "/tool.err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string outPath() const { return dir_ + "/tool.out"; }

    // Pushes one fix: the number of sessions it was handed to, -1 when the
    // daemon did not answer.
    long push(double latitude, double timestamp) {
        TPClientLocation record = kTPClientLocationInvalid;
        record.coordinate = {latitude, kLongitude};
        record.horizontalAccuracy = 5.0;
        record.timestamp = timestamp;
        return daemon_->pushLocation(record);
    }
    // SIGKILL after a random pause (0 to 30 ms), then a restart once the
    // tool's session is back (`ready`).
    void killAtRandomAndRestart(const std::function<bool()>& ready) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random_)));
        daemon_->kill9();
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        ASSERT_TRUE(TPWaitUntil(ready, 20.0)) << daemon_->log();
    }
    bool printedWithin(double fixTimestamp, double seconds) {
        return TPWaitUntil(
            [&] {
                for (const auto& line : linesOf(outPath()))
                    if (fixTime(line) == fixTimestamp) return true;
                return false;
            },
            seconds);
    }
    bool toolRegistered() {
        for (const auto& s : daemon_->sessions())
            if (s.registered) return true;
        return false;
    }

    pid_t tool_ = -1;
    unsigned seed_ = 0;
    std::mt19937 random_;
};

TEST_F(TPToolRestartTest, LocateFollowPrintsEveryHandedOutFixOnceAcrossRandomKills) {
    spawnTool({"locate", "--follow"});
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 20.0)) << daemon_->log();
    std::vector<double> handedOut;
    double timestamp = 1000.0;
    for (int round = 0; round < 6; ++round) {
        const int fixes = std::uniform_int_distribution<int>(1, 4)(random_);
        for (int i = 0; i < fixes; ++i, timestamp += 1.0) {
            // A fix that reaches a client still busy with the one before it
            // replaces that one (latest wins), so each waits for the print of
            // the fix before it; the last one meets the kill.
            if (!handedOut.empty()) printedWithin(handedOut.back(), 5.0);
            if (push(kOutside + timestamp * 1e-7, timestamp) == 1) handedOut.push_back(timestamp);
        }
        killAtRandomAndRestart([&] { return daemon_->hasLocationSubscriber(); });
    }
    ASSERT_EQ(push(kOutside, timestamp), 1);
    handedOut.push_back(timestamp);
    ASSERT_TRUE(TPWaitUntil(
        [&] {
            auto lines = linesOf(outPath());
            return !lines.empty() && fixTime(lines.back()) == timestamp;
        },
        20.0));
    EXPECT_GE(stopTool(), 0) << "the tool did not end on SIGINT";
    std::map<double, int> printed;
    for (const auto& line : linesOf(outPath())) ++printed[fixTime(line)];
    for (double t : handedOut) EXPECT_EQ(printed[t], 1) << "fix " << t << " (seed " << seed_ << ")";
    for (const auto& [t, n] : printed) EXPECT_LE(n, 1) << "fix " << t << " printed " << n << " times";
}

TEST_F(TPToolRestartTest, MonitorPrintsEveryCrossingOnceAcrossRandomKills) {
    char region[64];
    std::snprintf(region, sizeof region, "%.4f,%.4f,%.0f", kLatitude, kLongitude, kRadius);
    spawnTool({"monitor", region, "--id", "restart"});
    ASSERT_TRUE(TPWaitUntil([&] { return !linesOf(outPath()).empty() || daemon_->sessions().size() == 1; }));
    // The region is set up once the daemon has it on disk for the tool.
    ASSERT_TRUE(TPWaitUntil([&] {
        for (const auto& s : daemon_->sessions())
            if (s.count(kTPConnectionMessageRegionMonitoring) >= 1) return true;
        return false;
    })) << daemon_->log();
    std::vector<std::string> expected;
    double timestamp = 2000.0;
    bool inside = false;
    ASSERT_EQ(push(kOutside, timestamp++), 0);  // decides "outside": nothing to print
    for (int round = 0; round < 6; ++round) {
        inside = !inside;
        // Handed out or not, the crossing is the daemon's to report: once.
        push(inside ? kInside : kOutside, timestamp++);
        expected.push_back(inside ? "enter" : "exit");
        killAtRandomAndRestart([&] { return toolRegistered(); });
        // A fix on the same side after the restart: a crossing the killed
        // daemon never reported is reported now, one it did is not again.
        ASSERT_EQ(push(inside ? kInside : kOutside, timestamp++), 0);
    }
    auto crossings = [&] {
        std::vector<std::string> out;
        for (const auto& line : linesOf(outPath())) {
            if (line.find("\"event\":\"enter\"") != std::string::npos) out.push_back("enter");
            if (line.find("\"event\":\"exit\"") != std::string::npos) out.push_back("exit");
        }
        return out;
    };
    TPWaitUntil([&] { return crossings().size() >= expected.size(); }, 20.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(stopTool(), 0) << "the tool did not end on SIGINT";
    EXPECT_EQ(crossings(), expected) << "seed " << seed_ << "\n" << daemon_->log();
}

}  // namespace
#endif
