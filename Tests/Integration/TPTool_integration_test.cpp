// The terrapos tool end to end: the real executable run as a user would,
// against a real terraposd in a private runtime directory. Each test checks
// the exit status (0 success, 1 failure naming the step, 2 usage) and what
// the tool printed.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Client/TPClientRecords.h"
#include "Protocol/TPProtocolNames.h"
#include "System/Time/TPClock.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestFiles.h"
#include "Testing/TPTestRuntime.h"

namespace {

// Outcome of one finished tool run. wait() copies both output files into it, so a result stays
// valid when a later spawn() truncates those files.
struct ToolResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// An environment variable that is set but empty counts as unset, so the path then falls back to
// the build tree instead of becoming an empty string.
std::string gazetteerPath() {
    if (const char* env = std::getenv("TERRAPOS_GAZETTEER"); env && *env) return env;
    return std::string(TP_BINARY_DIR) + "/data/gazetteer.krt";
}

// Tests only that the path exists. The file is not opened, so a damaged gazetteer still counts as
// present and shows up later as a failing geocoding test.
bool haveGazetteer() {
    struct stat st;
    return stat(gazetteerPath().c_str(), &st) == 0;
}

// This process's control client finds the daemon through the fixture's
// runtime directory.
class TPToolTest : public TPDaemonTest {
protected:
    TPToolTest() : TPDaemonTest({.prefix = "tp-tool-e2e"}) {}

    // Starts the tool with --runtime-dir pointing at the test's daemon; its
    // environment names the gazetteer and nothing else of the test's.
    // `stdoutFd` (when given) becomes its stdout instead of the output file;
    // `uid` (when given) is the user it runs as.
    pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1, uid_t uid = static_cast<uid_t>(-1)) {
        // The runtime directory goes before the caller's arguments, so each test lists just the
        // command and its options.
        std::vector<std::string> argv = {TP_TERRAPOS_TOOL_PATH, "--runtime-dir", dir_};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers are taken after the last insert into argv, because a reallocation would
        // leave them dangling. The null pointer at the end is what execve needs to find the end of
        // the list.
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::string outPath = dir_ + "/tool.out", errPath = dir_ + "/tool.err";
        // These strings are built before the fork and must outlive envp, which only points into
        // them. That way the child does not have to allocate memory before execve.
        std::string gazetteer = "TERRAPOS_GAZETTEER=" + gazetteerPath();
        std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        std::vector<char*> envp = {gazetteer.data(), path.data(), nullptr};
        // Truncating here keeps toolOut() and toolErr() from matching text of an earlier run. Both
        // names are fixed within the test directory, so two tools running at once would overwrite
        // each other's output.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t child = fork();
        if (child == 0) {
            // The descriptor made by dup2 does not inherit close-on-exec, so the tool keeps its
            // stdout and stderr while the original descriptors close at execve.
            dup2(stdoutFd >= 0 ? stdoutFd : out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // The order matters: groups and gid have to change while the process is still
            // privileged, since after setuid it may no longer do so. Status 126 marks a failed
            // switch of user, 127 below a failed exec.
            if (uid != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(126);
            execve(cargv[0], cargv.data(), envp.data());
            // _exit skips the exit handlers and the buffered output that the child copied from the
            // test process, which would otherwise run or be printed twice.
            _exit(127);
        }
        close(out);
        close(err);
        return child;
    }

    // Waits for the child by polling and reaps it in either case. A child still running after
    // `seconds` is killed, and its status stays -1, so a hang fails the status check instead of
    // blocking the test run.
    ToolResult wait(pid_t child, double seconds = 30.0) {
        ToolResult result;
        int status = 0;
        bool exited = TPWaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds);
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        // A tool that died from a signal has no exit status and also leaves -1 here.
        if (exited && WIFEXITED(status)) result.status = WEXITSTATUS(status);
        // Done only for a child that ended by itself, whose stderr file is complete and not cut
        // short by the SIGKILL above.
        if (exited) TPCheckChildOutput(TP_TERRAPOS_TOOL_PATH, dir_ + "/tool.err");
        result.out = TPTestReadText(dir_ + "/tool.out");
        result.err = TPTestReadText(dir_ + "/tool.err");
        return result;
    }

    // For commands that end without help. A test that has to push a fix or kill the daemon while
    // the tool runs calls spawn() and wait() itself.
    ToolResult run(const std::vector<std::string>& args) { return wait(spawn(args)); }

    // Reads the file as it is at this moment, so it also works while the tool is still running and
    // no ToolResult exists yet.
    std::string toolErr() { return TPTestReadText(dir_ + "/tool.err"); }
    std::string toolOut() { return TPTestReadText(dir_ + "/tool.out"); }
    // Searches the whole stderr so far, so a message printed earlier matches at once. To wait for
    // a second occurrence, compare its first and last position instead.
    bool errSays(const std::string& text, double seconds) {
        return TPWaitUntil([&] { return toolErr().find(text) != std::string::npos; }, seconds);
    }

    // A fix at the coordinate, `age` seconds old.
    TPClientLocation fixAt(double latitude, double longitude, double age = 0.0) {
        // Starting from the invalid record leaves altitude and the other unset fields marked as
        // invalid, not as a plausible zero.
        TPClientLocation fix = kTPClientLocationInvalid;
        fix.coordinate = {latitude, longitude};
        fix.horizontalAccuracy = 10.0;
        // The age is subtracted from the current time: an age of 480 gives a timestamp eight
        // minutes in the past.
        fix.timestamp = TPAbsoluteTimeGetCurrent() - age;
        fix.type = 3;
        return fix;
    }

    // Asks the daemon over its control channel and not through the tool, so the tool's own report
    // is checked independently. A missing reply or key counts as not running.
    bool simulationRunning() {
        auto reply = daemon_->control("SimulationState");
        auto running = reply ? reply->getAs<TPBoolean>("Running") : nullptr;
        return running && running->value();
    }

    // Looks for the service's path in the runtime directory without connecting to it.
    bool offers(const char* service) {
        return access(TPIPCServicePath(service, true).c_str(), F_OK) == 0;
    }


    // The tests rely on the result: 1 while one tool is subscribed, 0 when none is and the daemon
    // just keeps the fix for the next client.
    long pushLocation(const TPClientLocation& record) { return daemon_->pushLocation(record); }

};

TEST_F(TPToolTest, LocateJsonPrintsThePushedFix) {
    startDaemon();
    pid_t tool = spawn({"locate", "--json", "--timeout", "20"});
    // The push below has to wait for the subscription; earlier it would reach nobody and return 0
    // instead of 1.
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 20.0)) << daemon_->log();
    TPClientLocation fix = kTPClientLocationInvalid;
    fix.coordinate = {48.8583701, 2.2944813};
    fix.horizontalAccuracy = 12.0;
    // Seconds since 2001. Adding the 978307200 s between 1970 and 2001 gives the 1678307200.25
    // expected below, and the quarter second, exact in binary, becomes .250 in the time string.
    fix.timestamp = 700000000.25;
    fix.type = 3;
    ASSERT_EQ(pushLocation(fix), 1);
    ToolResult r = wait(tool);
    ASSERT_EQ(r.status, 0) << r.err;
    // One object on one line.
    ASSERT_FALSE(r.out.empty());
    // The first newline is also the last character, which proves both that there is a single line
    // and that it is terminated.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out);
    std::set<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
    // The whole key set is compared, so a key that is added, renamed or dropped fails here and
    // scripts reading the output are not surprised.
    EXPECT_EQ(keys, (std::set<std::string>{"latitude", "longitude", "horizontalAccuracy", "time", "unixTime", "age",
                                           "mode", "type", "source"}))
        << r.out;
    EXPECT_EQ(j["latitude"].get<double>(), 48.8583701);
    EXPECT_EQ(j["longitude"].get<double>(), 2.2944813);
    EXPECT_EQ(j["time"], "2023-03-08T20:26:40.250Z");  // Unix epoch, not seconds since 2001
    EXPECT_DOUBLE_EQ(j["unixTime"].get<double>(), 1678307200.25);
    // The fix has no valid altitude, so it is two-dimensional. Once altitude and vertical accuracy
    // are set below, the mode becomes 3.
    EXPECT_EQ(j["mode"], 2);
    EXPECT_EQ(j["source"], "replay");
    EXPECT_GT(j["age"].get<double>(), 1e7);  // that fix is years old

    // gpsd-style TPV objects for scripts written for gpsd's clients (the
    // daemon hands a new subscriber its latest fix).
    fix.verticalAccuracy = 3.0;
    fix.altitude = 35.0;
    // The first tool has exited, so nobody is subscribed and the push returns 0.
    ASSERT_EQ(pushLocation(fix), 0);
    r = run({"locate", "--gpsd", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["class"], "TPV");
    EXPECT_EQ(j["mode"], 3);
    EXPECT_EQ(j["lat"].get<double>(), 48.8583701);
    EXPECT_EQ(j["alt"].get<double>(), 35.0);
    EXPECT_EQ(j["eph"].get<double>(), 12.0);
    EXPECT_EQ(j["epv"].get<double>(), 3.0);

    // Real booleans in every result.
    std::string good = dir_ + "/one.gpx";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(good) << "<gpx><trk><trkseg><trkpt lat=\"47.37\" lon=\"8.54\"/></trkseg></trk></gpx>";
    r = run({"simulate", good, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // JSON values of different types do not compare equal here, so the string "true" or the number
    // 1 would fail.
    EXPECT_EQ(nlohmann::json::parse(r.out)["started"], true);
}

TEST_F(TPToolTest, WithoutADaemonCommandsFailNamingIt) {
    // No daemon started: every daemon-facing command names what it could not reach.
    struct Row {
        std::vector<std::string> args;
        // Only a part of stderr, so a row may stop in the middle of the line.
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
        EXPECT_EQ(r.status, 3);
        // rfind with position 0 can match only at the start, so this checks that stderr begins
        // with the tool's name.
        EXPECT_EQ(r.err.rfind("terrapos: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        // A script that captures stdout must get nothing from a failed command; the explanation
        // goes to stderr alone.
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
            // Looks through the sessions for one that has received a region monitoring message,
            // which shows that the request crossed the connection and was not merely printed by
            // the tool.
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
    // Expected whether the tool timed out or saw an event, because the line is printed before the
    // wait. Coordinates carry six decimals, so 2.2945 appears as 2.294500.
    EXPECT_NE(r.out.find("Monitoring \"tower\": 48.858400, 2.294500 radius 200 m"), std::string::npos) << r.out;
}

TEST_F(TPToolTest, SimulateRefusesABadTrackBeforeTalkingToTheDaemon) {
    startDaemon();
    std::string bad = dir_ + "/bad.gpx";
    // Latitude 100 lies outside -90 to 90, while the XML itself is well formed, so it is the value
    // that gets refused.
    std::ofstream(bad) << "<gpx><trk><trkseg><trkpt lat=\"100\" lon=\"0\"/></trkseg></trk></gpx>";
    ToolResult r = run({"simulate", bad});
    // Content that is refused gives 5, whereas the file that cannot be opened below gives 1.
    EXPECT_EQ(r.status, 5);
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
    // No daemon is started in this test: both commands answer from the gazetteer, so that file is
    // all they need.
    if (!haveGazetteer()) GTEST_SKIP() << "no gazetteer at " << gazetteerPath() << " (set TERRAPOS_GAZETTEER)";
    ToolResult r = run({"reverse", "48.8584", "2.2945", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"locality\":\"Paris\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"countryCode\":\"FR\""), std::string::npos) << r.out;
    // Only the first line is parsed, since the parser would reject any further object after it.
    EXPECT_EQ(nlohmann::json::parse(r.out.substr(0, r.out.find('\n')))["timeZone"], "Europe/Paris");

    r = run({"geocode", "zurich"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The query has no accent, yet the answer must begin with the proper name, whose u-umlaut is
    // the two UTF-8 bytes C3 BC.
    EXPECT_EQ(r.out.rfind("Z\xC3\xBCrich", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("(CH)"), std::string::npos) << r.out;

    // Separate arguments are joined with a space into one search text, as the message shows.
    r = run({"geocode", "qqqxqqq", "zzzyzzz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("geocode: no place found for \"qqqxqqq zzzyzzz\""), std::string::npos) << r.err;
}

// What a Unix tool must get right, one row per fault: each row starts its
// own daemon, drives the real tool and checks its exit status and streams.
TEST_F(TPToolTest, BehavesLikeAUnixToolAgainstARealDaemon) {
    struct Row {
        const char* name;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"the reader goes away: quiet exit 0, and -n counts fixes",
         [&] {
             int fds[2];
             // Close-on-exec keeps the read end out of the tool. If the tool inherited it, closing
             // ours would still leave a reader and its writes would not fail.
             ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
             pid_t tool = spawn({"locate", "--follow"}, fds[1]);
             close(fds[1]);
             ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 20.0)) << daemon_->log();
             ASSERT_EQ(pushLocation(fixAt(1, 2)), 1);
             char c = 0;
             ASSERT_EQ(read(fds[0], &c, 1), 1);  // like head -c1: one byte, then gone
             close(fds[0]);
             // The tool notices the closed pipe only when it writes again, and this fix makes it
             // write.
             pushLocation(fixAt(1, 3));
             ToolResult r = wait(tool, 20.0);
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(r.err, "");

             // The daemon's latest fix comes first, then the pushed one.
             tool = spawn({"locate", "--follow", "-n", "2"});
             ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 20.0));
             pushLocation(fixAt(1, 4));
             // The fix at 1, 3 is replayed first and the one at 1, 4 completes the two, so the
             // tool may already be gone and the result of this push is not checked.
             pushLocation(fixAt(1, 5));
             r = wait(tool, 20.0);
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
             EXPECT_NE(r.out.find(" s old\n"), std::string::npos) << r.out;  // every fix shows its age
         }},
        {"a stale fix is refused with --max-age, naming its age",
         [&] {
             pid_t tool = spawn({"locate", "--max-age", "60", "--timeout", "20"});
             ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 20.0));
             ASSERT_EQ(pushLocation(fixAt(5, 6, 480.0)), 1);
             ToolResult r = wait(tool);
             EXPECT_EQ(r.status, 1) << r.err;
             // The match ends at the decimal point because the age keeps growing by fractions of a
             // second while the tool runs.
             EXPECT_NE(r.err.find("locate: the newest fix is 480."), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("older than --max-age 60 s"), std::string::npos) << r.err;
             EXPECT_EQ(r.out, "");
             ASSERT_EQ(pushLocation(fixAt(5, 7, 1.0)), 0);  // the daemon's latest fix, handed to the next client
             r = run({"locate", "--max-age", "60", "--timeout", "20"});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(r.out.rfind("5.000000, 7.000000", 0), 0u) << r.out;
         }},
        {"daemon killed mid-follow: lost and back on stderr at once, nothing doubled, non-zero without it",
         [&] {
             pid_t tool = spawn({"locate", "--follow"});
             ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 20.0));
             ASSERT_EQ(pushLocation(fixAt(10, 20)), 1);
             // The first fix must be printed before the kill, or it could be lost with the daemon
             // and the final count of two lines would be wrong.
             ASSERT_TRUE(TPWaitUntil([&] { return toolOut().find("10.000000") != std::string::npos; }, 20.0));
             daemon_->kill9();
             EXPECT_TRUE(errSays("terrapos: lost terraposd", 5.0)) << toolErr();
             ASSERT_TRUE(daemon_->start()) << daemon_->log();
             // The running tool has to subscribe again by itself; nothing here restarts it.
             ASSERT_TRUE(TPWaitUntil([&] { return daemon_->hasLocationSubscriber(); }, 20.0)) << toolErr();
             ASSERT_EQ(pushLocation(fixAt(11, 21)), 1);
             ASSERT_TRUE(TPWaitUntil([&] { return toolOut().find("11.000000") != std::string::npos; }, 20.0));
             EXPECT_TRUE(errSays("terrapos: terraposd is back", 5.0)) << toolErr();
             daemon_->kill9();
             ASSERT_TRUE(errSays("terraposd is back", 1.0));
             // The first message is still in the file, so errSays() would succeed at once. The two
             // positions differ only when the loss has been reported a second time.
             ASSERT_TRUE(TPWaitUntil([&] {
                 std::string err = toolErr();
                 return err.find("lost terraposd") != err.rfind("lost terraposd");
             }, 5.0)) << toolErr();
             kill(tool, SIGINT);  // the follow ends while the daemon is away
             ToolResult r = wait(tool, 20.0);
             // Interrupting while the daemon is away gives 3. The monitor row below interrupts
             // after the daemon is back and expects 0.
             EXPECT_EQ(r.status, 3) << r.err;
             EXPECT_NE(r.err.find("locate: ended while terraposd was away"), std::string::npos) << r.err;
             std::string out = r.out;
             EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // each fix once
         }},
        {"monitor reports the lost daemon too; Ctrl-C ends it cleanly",
         [&] {
             pid_t tool = spawn({"monitor", "48.8584,2.2945,200"});
             ASSERT_TRUE(TPWaitUntil([&] { return toolOut().find("Monitoring") != std::string::npos; }, 20.0));
             daemon_->kill9();
             EXPECT_TRUE(errSays("terrapos: lost terraposd", 5.0)) << toolErr();
             ASSERT_TRUE(daemon_->start()) << daemon_->log();
             EXPECT_TRUE(errSays("terrapos: terraposd is back", 10.0)) << toolErr();
             kill(tool, SIGINT);
             ToolResult r = wait(tool, 20.0);
             EXPECT_EQ(r.status, 0) << r.err;
         }},
        {"authorize as a user who may not: not permitted, status 4",
         [&] {
             // Switching to another user needs root, so without it there is nothing to check in
             // this row.
             if (geteuid() != 0) return;  // as the daemon's own user it is permitted
             // The other user must be able to pass through the runtime directory to reach the
             // daemon. Otherwise the tool would fail to connect and the refusal would not be
             // tested.
             ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
             ToolResult r = wait(spawn({"authorize", "com.example.app", "on"}, -1, 65534));
             EXPECT_EQ(r.status, 4) << r.err;
             EXPECT_NE(r.err.find("authorize com.example.app: not permitted"), std::string::npos) << r.err;
             // A refusal is an answer, so it must not be reported as a daemon that stayed silent.
             EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << r.err;
         }},
        {"a refused scenario fails with status 5 and takes nothing over; --stop ends a simulation",
         [&] {
             std::string bogus = dir_ + "/bogus.plist";
             std::ofstream(bogus) << "this is not a scenario";
             ToolResult r = run({"simulate", bogus});
             EXPECT_EQ(r.status, 5) << r.err;
             EXPECT_NE(r.err.find("simulate: terraposd refused scenario " + bogus + ": not a property list"),
                       std::string::npos)
                 << r.err;
             EXPECT_EQ(r.out, "");
             EXPECT_FALSE(simulationRunning());

             std::string good = dir_ + "/good.gpx";
             std::ofstream(good) << "<gpx><trk><trkseg><trkpt lat=\"47.37\" lon=\"8.54\"/></trkseg></trk></gpx>";
             r = run({"simulate", good});
             EXPECT_EQ(r.status, 0) << r.err;
             // The simulation belongs to the daemon and goes on after the tool has exited, which
             // is why a separate --stop is needed.
             EXPECT_TRUE(simulationRunning());
             r = run({"simulate", "--stop"});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(r.out, "Location simulation stopped\n");
             EXPECT_FALSE(simulationRunning());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        startDaemon();
        row.check();
        daemon_->stop();
        // A failed ASSERT inside a row's lambda leaves only that lambda. This check ends the test,
        // after the row's daemon has been stopped.
        if (HasFatalFailure()) return;
    }
}

TEST_F(TPToolTest, AFollowWhoseDaemonNeverComesBackExitsNonZero) {
    startDaemon();
    pid_t tool = spawn({"monitor", "48.8584,2.2945,200"});
    ASSERT_TRUE(TPWaitUntil([&] { return toolOut().find("Monitoring") != std::string::npos; }, 20.0));
    daemon_->kill9();
    // Longer than the 20 s after which the tool gives up, so the tool ends by itself and is not
    // killed by wait().
    ToolResult r = wait(tool, 45.0);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("terrapos: lost terraposd"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("monitor: terraposd did not come back within 20 s"), std::string::npos) << r.err;
}

// terraposd's start with a faulty configuration or command line: one line
// naming what is wrong, no usage text, and a status telling which it was.
TEST_F(TPToolTest, TerraposdStartErrorsAreOneLine) {
    struct Row {
        const char* file;  // written to the test directory, or null
        const char* text;
        std::vector<std::string> args;
        // 78 for a configuration that cannot be read or used, 2 for a faulty command line.
        int status;
        std::string message;  // the whole stderr after "terraposd: "
    };
    const std::string d = dir_ + "/";
    const Row rows[] = {
        {"bad.conf", "[Source]\nType = radio\n", {"--config", d + "bad.conf"}, 78,
         d + "bad.conf:2: Source.Type: unknown type \"radio\" (allowed: fixed, gpx, nmea, gpsd or none)\n"},
        {"bad.plist", "<plist><dict><key>Sorce</key><dict/></dict></plist>", {"--config", d + "bad.plist"}, 78,
         d + "bad.plist: Sorce: unknown key (allowed here: Source, Authorization, DefaultAuthorization, GpsdListen, GeoClue, DataDirectory, AdministratorsGroup)\n"},
        {nullptr, nullptr, {"--config", d + "missing.conf"}, 78,
         d + "missing.conf: cannot be read: No such file or directory\n"},
        {nullptr, nullptr, {"--fixed", "91,0"}, 2,
         "--fixed needs LAT,LON[,ACCURACY]: the coordinate is not a valid latitude and longitude\n"
         "Try 'terraposd --help'.\n"},
        {nullptr, nullptr, {"--frobnicate"}, 2, "unknown argument --frobnicate\nTry 'terraposd --help'.\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        // Rows without a file skip this, so missing.conf really does not exist when the daemon
        // looks for it.
        if (row.file) std::ofstream(d + row.file) << row.text;
        std::vector<std::string> argv = {TP_TERRAPOSD_PATH, "--foreground", "--runtime-dir", dir_};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int err = open((d + "terraposd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t child = fork();
        if (child == 0) {
            dup2(err, STDERR_FILENO);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(err);
        int status = 0;
        ASSERT_TRUE(TPWaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 30.0));
        TPCheckChildOutput(TP_TERRAPOSD_PATH, d + "terraposd.err");
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.status);
        // The whole text is compared and not searched, so an additional log line or a usage text
        // fails the row.
        EXPECT_EQ(TPTestReadText(d + "terraposd.err"), "terraposd: " + row.message);
    }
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
        {{"geocode", "--help"}, 0, "usage: terrapos [--json|--gpsd] [--runtime-dir DIR] geocode TEXT"},
        {{"--version"}, 0, "terrapos "},
    };
    for (const auto& row : rows) {
        // The first row has no arguments, and args[0] on an empty vector would be undefined.
        SCOPED_TRACE(row.args.empty() ? std::string("(none)") : row.args[0]);
        // No daemon runs in this test, so these answers have to come from the tool alone.
        ToolResult r = run(row.args);
        EXPECT_EQ(r.status, row.status) << r.err;
        // Help and version text belongs on stdout, where it can be piped, and usage errors on
        // stderr. Text on the wrong stream fails the row.
        const std::string& where = row.status == 0 ? r.out : r.err;
        EXPECT_NE(where.find(row.text), std::string::npos) << where;
    }
}

}  // namespace
