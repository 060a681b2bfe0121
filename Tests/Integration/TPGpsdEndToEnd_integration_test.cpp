// A real gpsd feeding terraposd, read back through the real terrapos tool:
// the test serves a short NMEA log over loopback TCP, starts gpsd on a
// loopback port reading it (control socket in the test's directory), starts
// terraposd with --gpsd, and compares what `terrapos locate --json --follow`
// prints with the log's own coordinates and with what terraposd gives when
// it replays the same log itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPGpsdTestSupport.h"
#include "Testing/TPTestFiles.h"
#include "Testing/TPTestRuntime.h"

namespace {

constexpr const char* kGpsd = kTPTestGpsdPath;
constexpr size_t kEpochs = 12;  // the short log: the park loop's first 12 points

// The log split into epochs: each starts with its RMC sentence.
std::vector<std::string> epochsOf(const std::string& log) {
    std::vector<std::string> epochs;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.rfind("$GPRMC", 0) == 0 || epochs.empty()) epochs.emplace_back();
        epochs.back() += line + "\r\n";
    }
    return epochs;
}

struct Coordinate {
    double latitude, longitude;
};

// NMEA ddmm.mmmm (or dddmm.mmmm) with its hemisphere, in degrees.
double nmeaDegrees(const std::string& value, const std::string& hemisphere) {
    double raw = std::strtod(value.c_str(), nullptr);
    double degrees = std::floor(raw / 100.0);
    double result = degrees + (raw - degrees * 100.0) / 60.0;
    return hemisphere == "S" || hemisphere == "W" ? -result : result;
}

// The coordinate of each epoch, read from its RMC sentence by the test
// itself rather than by the daemon's parser.
std::vector<Coordinate> coordinatesOf(const std::vector<std::string>& epochs) {
    std::vector<Coordinate> out;
    for (const std::string& epoch : epochs) {
        std::vector<std::string> fields;
        std::string rmc = epoch.substr(0, epoch.find('*'));
        std::istringstream in(rmc);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        if (fields.size() < 7) continue;
        out.push_back({nmeaDegrees(fields[3], fields[4]), nmeaDegrees(fields[5], fields[6])});
    }
    return out;
}

struct Fix {
    double latitude = NAN, longitude = NAN;
    std::string source;
};

double jsonNumber(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return NAN;
    return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

std::string jsonString(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    return line.substr(at, line.find('"', at) - at);
}

// Index of the log coordinate within 1e-6 degrees of `fix`, or -1.
int match(const std::vector<Coordinate>& log, const Fix& fix) {
    for (size_t i = 0; i < log.size(); ++i)
        if (std::fabs(log[i].latitude - fix.latitude) <= 1e-6 && std::fabs(log[i].longitude - fix.longitude) <= 1e-6)
            return static_cast<int>(i);
    return -1;
}

class TPGpsdEndToEndTest : public TPDaemonTest {
protected:
    TPGpsdEndToEndTest() : TPDaemonTest({.prefix = "tp-gpsd-e2e"}) {}
    void SetUp() override {
        if (::access(kGpsd, X_OK) != 0) GTEST_SKIP() << kGpsd << " is not installed";
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());

        std::vector<std::string> all = epochsOf(TPTestReadText(TPTestSamplePath("park-loop.nmea")));
        ASSERT_GE(all.size(), kEpochs);
        epochs_.assign(all.begin(), all.begin() + kEpochs);
        coordinates_ = coordinatesOf(epochs_);
        ASSERT_EQ(coordinates_.size(), kEpochs);
        logPath_ = dir_ + "/short.nmea";
        std::ofstream log(logPath_, std::ios::binary);
        for (const auto& e : epochs_) log << e;
    }
    // `terrapos locate --json --follow --count n` against the test's daemon:
    // the fixes it printed, after checking that it exited 0.
    std::vector<Fix> locate(size_t n) {
        std::vector<std::string> argv = {TP_TERRAPOS_TOOL_PATH, "--runtime-dir", dir_, "locate", "--json",
                                         "--follow", "--count", std::to_string(n), "--timeout", "40"};
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        std::vector<char*> envp = {path.data(), nullptr};
        std::string outPath = dir_ + "/locate.out", errPath = dir_ + "/locate.err";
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
        int status = 0;
        bool exited = TPWaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 50.0);
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        if (exited) TPCheckChildOutput(TP_TERRAPOS_TOOL_PATH, errPath);
        std::string text = TPTestReadText(outPath);
        EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "stdout:\n" << text << "stderr:\n" << TPTestReadText(errPath) << "daemon:\n" << daemon_->log();
        std::vector<Fix> fixes;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
            fixes.push_back({jsonNumber(line, "latitude"), jsonNumber(line, "longitude"), jsonString(line, "source")});
        }
        return fixes;
    }

    // Every fix is one of the log's points, from `source`; the indices seen.
    std::set<int> checkAgainstLog(const std::vector<Fix>& fixes, const std::string& source) {
        std::set<int> seen;
        for (const Fix& f : fixes) {
            SCOPED_TRACE(std::to_string(f.latitude) + "," + std::to_string(f.longitude));
            EXPECT_EQ(f.source, source);
            int i = match(coordinates_, f);
            EXPECT_GE(i, 0) << "not a point of the log";
            if (i >= 0) seen.insert(i);
        }
        return seen;
    }

    std::vector<std::string> epochs_;
    std::vector<Coordinate> coordinates_;
    std::string logPath_;
};

TEST_F(TPGpsdEndToEndTest, GpsdFixesReachTheToolAndMatchTheDaemonsOwnReplayOfTheLog) {
    // Two passes over the log from each path, so that every point shows up
    // even when the tool joins in the middle of a pass.
    const size_t count = 2 * kEpochs + 2;

    std::vector<Fix> viaGpsd;
    {
        TPTestNMEAServer server(epochs_, std::chrono::milliseconds(100));
        ASSERT_TRUE(server.ok());
        const uint16_t port = TPTestFreeLoopbackPort();
        ASSERT_NE(port, 0);
        TPTestGpsd gpsd(port, dir_ + "/gpsd.sock", "tcp://127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(gpsd.ready()) << "gpsd did not start on 127.0.0.1:" << port;
        daemon_->setExtraArguments({"--gpsd", "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        viaGpsd = locate(count);
        daemon_->stop();
    }
    ASSERT_EQ(viaGpsd.size(), count);
    std::set<int> seenViaGpsd = checkAgainstLog(viaGpsd, "gnss");
    EXPECT_EQ(seenViaGpsd.size(), kEpochs) << "some points of the log never came through gpsd";

    daemon_->setExtraArguments({"--nmea", logPath_, "--speed", "50", "--loop"});
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    std::vector<Fix> replayed = locate(count);
    ASSERT_EQ(replayed.size(), count);
    std::set<int> seenReplayed = checkAgainstLog(replayed, "replay");
    EXPECT_EQ(seenReplayed.size(), kEpochs) << "some points of the log were not replayed";

    // The same points from both paths, to within 1e-6 degrees of each other.
    for (const Fix& g : viaGpsd) {
        bool found = false;
        for (const Fix& r : replayed)
            found = found || (std::fabs(g.latitude - r.latitude) <= 1e-6 && std::fabs(g.longitude - r.longitude) <= 1e-6);
        EXPECT_TRUE(found) << g.latitude << "," << g.longitude << " came through gpsd but not from the replay";
    }
}

}  // namespace
