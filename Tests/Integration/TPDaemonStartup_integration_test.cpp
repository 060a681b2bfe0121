// terraposd as an administrator starts it: every start-up failure is one
// clear line and its own exit status, never a crash; the system instance
// runs as an unprivileged user in a directory root made for it and default
// clients trust it with no setting; a per-user instance works with no flags.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "Client/TPClient.h"
#include "Daemon/terraposd/TPDaemon.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPSystemFunctions.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCPaths.h"
#include "Testing/TPClientTestSupport.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPRunAs.h"
#include "Testing/TPTestFiles.h"
#include "Testing/TPTestRuntime.h"

namespace {

// Starts real terraposd processes and judges them from outside, by exit status, stderr text, files
// on disk and answers to client calls. The fixture gives each test its own directory; spawn forks
// the daemon with chosen arguments, environment and user, and runToExit adds the wait and collects
// the log for start-ups expected to fail. Tests that need a serving daemon wait for its
// registration file or a successful start, clear this process's service port cache, act as
// clients, then send SIGTERM and expect status 0. Parts that need another user are left out when
// the test cannot switch to one.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A run that could not be started keeps these defaults: status -1, signal 0 and an empty log. A
// normal exit sets only status, a death by signal only signal.
struct DaemonRun {
    int status = -1;  // exit status; -1 when it did not exit normally
    int signal = 0;   // the signal that ended it
    std::string log;  // stderr
};

// One daemon process with `args` and the environment changes `env` (an
// empty value unsets), as `uid` when it is not root; a daemon still running
// after `seconds` is stopped with SIGTERM and reported as running.
class TPDaemonStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        TPIPCIOLoop::shared();
        dir_ = TPTestUseRuntimeDirectory("tp-startup");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // other users reach what is made for them
        // A value inherited from the caller's shell would be a client setting, and the tests here
        // are about clients that have none.
        unsetenv("TERRAPOS_DAEMON_UID");
    }
    void TearDown() override {
        TPServicePortCacheClear();
        // A failed test keeps its directory, so the daemon logs in it can still be read.
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, uid_t uid,
                const std::string& logPath) {
        std::vector<std::string> all = {TP_TERRAPOSD_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of `all`, so `all` must not grow or change between here and
        // execv.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Opened before the fork, with the test's own rights, so a child that has become another
        // user can still write its log through the inherited descriptor. O_CLOEXEC closes this
        // descriptor at execv, while the copy dup2 puts on stderr stays open.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (log < 0) return -1;
        pid_t child = fork();
        if (child == 0) {
            dup2(log, STDERR_FILENO);
            // Applied in the child only, so the environment of the test process, which its own
            // client calls read, stays as it was.
            for (const auto& [name, value] : env) {
                if (value.empty())
                    unsetenv(name.c_str());
                else
                    setenv(name.c_str(), value.c_str(), 1);
            }
            // Groups, then gid, then uid: once setuid has given up root, the other two calls would
            // be refused. Status 125 marks a failed switch and 127 a failed execv, so neither
            // looks like a run of the daemon.
            if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
            sigset_t none;
            sigemptyset(&none);
            // execv keeps the signal mask, so a SIGTERM blocked in the forking thread would stay
            // blocked in the daemon and the tests could not stop it.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(log);
        // Also -1 when fork failed. Otherwise the caller owns the child and has to reap it.
        return child;
    }

    // Polls for up to 30 seconds without blocking. A daemon that starts after all is killed with
    // SIGKILL and reaped, which gives signal 9 and status -1, so a row expecting an exit status
    // fails instead of hanging the test.
    DaemonRun runToExit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  uid_t uid = geteuid()) {
        DaemonRun run;
        // The counter gives each run its own log, so the text checked for one row cannot come from
        // another.
        const std::string logPath = dir_ + "/daemon-" + std::to_string(++runs_) + ".log";
        pid_t child = spawn(args, env, uid, logPath);
        if (child < 0) return run;
        int status = 0;
        bool exited = TPWaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 30.0);
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            run.log = "(still running after 30 s)\n";
        }
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        // Appended, not assigned, so the note about a daemon still running stays in front of its
        // output.
        run.log += TPTestReadText(logPath);
        TPCheckChildOutput("terraposd", logPath);
        return run;
    }

    std::string mkdirOwned(const std::string& path, mode_t mode, uid_t owner) {
        EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
        // mkdir's mode is cut by the umask: with umask 022, 01777 would lose group and other
        // write. The chmod sets the exact bits.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        // Uses the uid's number as the group too. Giving a directory to another user needs root,
        // so callers first check TPTestCanSwitchUser.
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        return path;
    }

    std::string dir_;
    int runs_ = 0;
};

TEST_F(TPDaemonStartupTest, EveryFailingEnvironmentIsOneLineAndItsOwnExitStatus) {
    const std::string file = dir_ + "/a-file";
    std::ofstream(file) << "not a directory\n";
    // The dict and plist elements are left unclosed, so the file exists and can be read but does
    // not parse.
    std::ofstream(dir_ + "/bad.plist") << "<plist><dict><key>Source</key><string>x</string>";
    ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
    // The link leads to a real, usable directory, so the link itself is the only ground for
    // refusing the path.
    ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
    const std::string ok = dir_ + "/ok";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool asNobody;  // runs as an unprivileged user (needs root to arrange)
        int status;
        const char* says;
    };
    // Each row spoils one thing. Where a row is about the configuration or the state directory,
    // the runtime directory is the usable `ok`, so the failure cannot come from there.
    std::vector<Row> rows = {
        {"unknown option", {"--bogus"}, {}, false, kTPDaemonExitUsage, "unknown argument --bogus"},
        {"both instances", {"--system", "--user"}, {}, false, kTPDaemonExitUsage, "exclude each other"},
        {"missing configuration file", {"--runtime-dir", ok, "--config", dir_ + "/none.plist"}, {}, false,
         kTPDaemonExitConfig, "none.plist"},
        {"broken configuration file", {"--runtime-dir", ok, "--config", dir_ + "/bad.plist"}, {}, false,
         kTPDaemonExitConfig, "bad.plist"},
        {"runtime directory below a file", {"--runtime-dir", file + "/run"}, {}, false, kTPDaemonExitEnvironment,
         "is not a directory"},
        {"runtime directory through a link", {"--runtime-dir", dir_ + "/link/run"}, {}, false,
         kTPDaemonExitEnvironment, "is a symbolic link"},
        {"state directory below a file", {"--runtime-dir", ok, "--state-dir", file + "/state"}, {}, false,
         kTPDaemonExitEnvironment, "state directory"},
        {"socket path too long", {"--runtime-dir", dir_ + "/" + std::string(90, 'x')}, {}, false,
         kTPDaemonExitEnvironment, "Cannot start"},
    };
    if (TPTestCanSwitchUser()) {
        // Another user's directory, pre-created in a sticky world-writable one.
        const std::string sticky = mkdirOwned(dir_ + "/sticky", 01777, 0);
        mkdirOwned(sticky + "/planted", 0755, kTPTestNobodyUid);
        mkdirOwned(dir_ + "/nobody-state", 0700, kTPTestNobodyUid);
        // The daemon keeps the test's own uid here, and root could write to the planted directory.
        // Only a check of the owner can make this start fail.
        rows.push_back({"runtime directory of another user", {"--runtime-dir", sticky + "/planted"}, {}, false,
                        kTPDaemonExitEnvironment, "belongs to uid 65534"});
        // The empty values unset both variables, and the state directory belongs to the user, so
        // the missing runtime directory is the one obstacle.
        rows.push_back({"per-user instance without XDG_RUNTIME_DIR",
                        {"--state-dir", dir_ + "/nobody-state"},
                        {{"XDG_RUNTIME_DIR", ""}, {"TERRAPOS_SYSTEM_RUNTIME_DIR", ""}},
                        true,
                        kTPDaemonExitEnvironment,
                        "XDG_RUNTIME_DIR is not set"});
        // The system directory it may not write (root made it for root).
        const std::string rootOnly = mkdirOwned(dir_ + "/root-run", 0755, 0);
        rows.push_back({"system directory it may not write",
                        {"--system", "--state-dir", dir_ + "/nobody-state"},
                        {{"TERRAPOS_SYSTEM_RUNTIME_DIR", rootOnly}, {"XDG_RUNTIME_DIR", ""}},
                        true,
                        kTPDaemonExitEnvironment,
                        "Permission denied"});
        // The sticky directory is writable for everybody, so this user can make its runtime
        // directory there. What it cannot do is create `state` inside root's 0755 directory.
        rows.push_back({"state directory it may not write",
                        {"--runtime-dir", sticky + "/nobody-run", "--state-dir", rootOnly + "/state"},
                        {},
                        true,
                        kTPDaemonExitEnvironment,
                        "state directory"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonRun run = runToExit(row.args, row.env, row.asNobody ? kTPTestNobodyUid : geteuid());
        EXPECT_EQ(run.signal, 0) << "crashed:\n" << run.log;
        EXPECT_EQ(run.status, row.status) << run.log;
        EXPECT_NE(run.log.find(row.says), std::string::npos) << run.log;
        // One line says why.
        if (row.status == kTPDaemonExitEnvironment) {
            // Exactly one: a message repeated by an outer layer fails the row just as a missing
            // one does.
            EXPECT_EQ(countOf(run.log, "Cannot start"), 1u) << run.log;
        }
    }
}

// The system instance as the service unit runs it: its own user, in a
// runtime directory root made and gave it, with no setting on the client
// side. A default client (no TERRAPOS_DAEMON_UID) registers, gets a fix and
// pings the daemon.
TEST_F(TPDaemonStartupTest, TheSystemInstanceRunsAsItsOwnUserAndDefaultClientsTrustIt) {
    if (!TPTestCanSwitchUser()) GTEST_SKIP() << "needs root to run the daemon as its own user";
    const uid_t daemonUid = kTPTestNobodyUid;
    // The parent stays root's with mode 0755, so the daemon can write inside `terrapos` but cannot
    // create or replace entries beside it.
    const std::string run = mkdirOwned(dir_ + "/run", 0755, 0);
    const std::string serviceDir = mkdirOwned(run + "/terrapos", 0755, daemonUid);
    const std::string state = mkdirOwned(dir_ + "/state", 0700, daemonUid);
    // Set in the test process itself, because the client calls below run here; the spawned daemon
    // inherits it.
    setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", serviceDir.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    const std::string logPath = dir_ + "/system.log";
    pid_t daemon = spawn({"--system", "--foreground", "--state-dir", state, "--fixed", "59.9115,10.7336,25"},
                         {{"XDG_RUNTIME_DIR", ""}}, daemonUid, logPath);
    ASSERT_GT(daemon, 0);
    // Stops and reaps the daemon on every way out of the test, including an ASSERT that returns
    // early. Declared before the client's thread and recorder, it is destroyed after them, so the
    // daemon outlives both.
    struct Stop {
        pid_t pid;
        std::string log;
        ~Stop() {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            TPCheckChildOutput("terraposd", log);
        }
    } stop{daemon, logPath};
    const std::string registration = serviceDir + "/com.orvane.terraposd.desktop.registration";
    ASSERT_TRUE(TPWaitUntil([&] { return access(registration.c_str(), F_OK) == 0; }, 20.0)) << TPTestReadText(logPath);
    struct stat st;
    ASSERT_EQ(lstat(registration.c_str(), &st), 0);
    // The file's owner shows which user the daemon really runs as.
    EXPECT_EQ(st.st_uid, daemonUid);

    TPServicePortCacheClear();
    EXPECT_TRUE(TPWaitUntil([] { return TPPingDaemon(); }, 10.0)) << TPTestReadText(logPath);

    TPClientTestThread thread;
    TPClientEventRecorder recorder;
    TPClientRef client = TPClientTestCreate(thread, recorder, "com.example.system-instance");
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(recorder.waitFor(kTPClientEventRegistration)) << TPTestReadText(logPath);
    EXPECT_TRUE(TPClientStartLocationUpdates(client, 100, kTPClientDistanceFilterNone));
    EXPECT_TRUE(recorder.waitFor(kTPClientEventLocation, 1, 30.0)) << TPTestReadText(logPath);
    TPClientLocation got{};
    EXPECT_TRUE(TPClientGetLocation(client, &got));
    EXPECT_NEAR(got.coordinate.latitude, 59.9115, 1e-6);
    // The release is handed to the client's thread, so it has to come before the join.
    thread.perform([&] { TPClientRelease(client); });
    thread.join();
}

// A per-user instance with no flags at all serves $XDG_RUNTIME_DIR/terrapos,
// and that user's clients find it there when there is no system instance.
TEST_F(TPDaemonStartupTest, APerUserInstanceNeedsNoFlags) {
    if (!TPTestCanSwitchUser()) GTEST_SKIP() << "needs root to run the daemon as an ordinary user";
    const uid_t user = kTPTestNobodyUid;
    const std::string xdg = mkdirOwned(dir_ + "/xdg", 0700, user);
    const std::string home = mkdirOwned(dir_ + "/home", 0700, user);
    // Variables inherited from the test process would act as settings, so those that name other
    // places are unset and HOME points to a directory the user owns.
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", xdg},
                                                    {"TERRAPOS_SYSTEM_RUNTIME_DIR", ""},
                                                    {"HOME", home},
                                                    {"XDG_STATE_HOME", ""},
                                                    {"TERRAPOS_PREFERENCES_DIR", ""}};
    const std::string logPath = dir_ + "/user.log";
    pid_t daemon = spawn({"--fixed", "48.8584,2.2945"}, env, user, logPath);
    ASSERT_GT(daemon, 0);
    const std::string registration = xdg + "/terrapos/com.orvane.terraposd.desktop.registration";
    // Kept in a variable, not asserted: an ASSERT here would return and leave the daemon running
    // and unreaped.
    const bool up = TPWaitUntil([&] { return access(registration.c_str(), F_OK) == 0; }, 20.0);
    // The user's client: no system directory where it is configured, so the
    // per-user instance's is used.
    const std::string absent = dir_ + "/no-system-instance";
    // 0 means the ping was answered, 1 that it was not, and -2 that the daemon never came up and
    // no client was tried.
    const int client = up ? TPTestRunAs(user, [&] {
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", absent.c_str(), 1);
        TPServicePortCacheClear();
        return TPPingDaemon() ? 0 : 1;
    })
                          : -2;
    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(daemon, &status, 0);
    TPCheckChildOutput("terraposd", logPath);
    ASSERT_TRUE(up) << TPTestReadText(logPath);
    EXPECT_EQ(client, 0) << TPTestReadText(logPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << TPTestReadText(logPath);
    struct stat st;
    ASSERT_EQ(stat((xdg + "/terrapos").c_str(), &st), 0);
    // The 0777 mask drops the file type bits from st_mode, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a per-user directory is for its user only";
}

}  // namespace

namespace {

// SIGTERM while applications' authorizations are being written: the daemon
// finishes the write in hand and leaves no temporary state file behind.
TEST_F(TPDaemonStartupTest, SigtermDuringStateWritesLeavesNoTemporaryFile) {
    TPDaemonProcess daemon(TP_TERRAPOSD_PATH, dir_);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    TPServicePortCacheClear();
    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    // Many applications at once: requests are still queued when the signal comes.
    constexpr int kWriters = 32;
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            // The writers share out 1000 identifiers without overlap: writer 0 takes 0, 32, 64 and
            // so on, writer 1 takes 1, 33, 65. No application is written twice, and a writer ends
            // early once `stop` is set.
            for (int i = t; i < 1000 && !stop.load(); i += kWriters) {
                if (TPSetLocationAuthorization(TPStr("com.example.app" + std::to_string(i)), nullptr, 1)) ++written;
            }
        });
    }
    // 200 successful writes show that the daemon is busy, while most of the 1000 are still to
    // come.
    ASSERT_TRUE(TPWaitUntil([&] { return written.load() >= 200; }, 60.0)) << daemon.log();
    // The daemon is stopped before the writers are told to, so requests keep arriving while it
    // shuts down. Setting `stop` first would let the queue run dry and miss the case under test.
    const int status = daemon.stop(30.0);
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << daemon.log();
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ + "/state"))
        if (entry.path().filename().string().find(".tmp") != std::string::npos) strays.push_back(entry.path());
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(strays.empty()) << strays.size() << " temporary files, first " << strays.front();
}

}  // namespace
