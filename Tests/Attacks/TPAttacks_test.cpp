// Attacks by a hostile local user on a real terraposd: each test starts the
// daemon under prlimit (1024 descriptors, and a 4 GiB address space outside
// sanitizer builds), runs tp_attacker (as uid 65534 when the tests run as
// root), and checks that the daemon lives, that it logged the limit it hit,
// and that an honest client is still served while the attack holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Protocol/TPProtocolNames.h"
#include "Daemon/Core/TPConnection.h"
#include "Daemon/Core/TPConnectionMessage.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPSystemFunctions.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPTestRuntime.h"

namespace {

// The attacker process; its standard input is held open until the end.
class Attacker {
public:
    // Starts the child with its standard input and output on pipes. Both pipes are close-on-exec,
    // and `dup2` clears that flag only on the copies at 0 and 1. The child therefore never keeps
    // the write end of its own input, which would stop it from seeing end of file when `stop`
    // closes that end here.
    Attacker(const std::string& mode, int count) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args;
        // Run as root, the child changes to uid and gid 65534, so limits counted per uid do not
        // fall on the test's own client. Otherwise both share one uid.
        if (geteuid() == 0) args = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
        args.insert(args.end(), {TP_ATTACKER_PATH, mode, std::to_string(count)});
        std::vector<char*> argv;
        // The pointers lead into the strings of `args`, so the list must be complete by now: a
        // later insertion could move them. Building it before `fork` also leaves the child nothing
        // to allocate.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // Reached only when `execv` fails. `_exit` skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // The parent drops the child's ends. While it held `out[1]`, a child that died early would
        // never show up as end of file in `ready`.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Attacker() { stop(); }

    // Waits for "ready N"; N is what the attack holds (connections, requests).
    bool ready(int* held = nullptr, double seconds = 60.0) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (line.find('\n') == std::string::npos) {
            // The time left is worked out anew on each round, so output arriving in pieces cannot
            // stretch the total wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{output_, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the check above ends the
            // loop once the deadline has passed.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[64];
            ssize_t n = read(output_, buffer, sizeof buffer);
            // End of file: the child exited before finishing its line, for example after a failed
            // exec or an unknown mode.
            if (n <= 0) return false;
            line.append(buffer, static_cast<size_t>(n));
        }
        if (line.rfind("ready ", 0) != 0) return false;
        // The number starts after the six characters of "ready ", so "ready 24\n" gives 24.
        if (held) *held = std::atoi(line.c_str() + 6);
        return true;
    }
    // Closing the input is the child's signal to finish. The members are reset to -1, so the
    // destructor may call this again after an explicit stop.
    void stop() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ > 0) {
            int status = 0;
            // Allows about 10 seconds (200 × 50 ms) for a normal exit. The loop also ends when
            // `waitpid` reaps the child; the next call then returns -1 rather than 0, so no signal
            // goes to a pid that is already free.
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        if (output_ >= 0) close(output_);
        output_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Reads the resident size from a line such as "VmRSS:   20480 kB": `strtol` starts after the
// six-character label, skips the blanks and stops at the unit, giving 20480. Returns -1 when the
// process or the line is gone.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Counts the entries of the process's fd directory. The error-code overloads keep it from throwing
// when the process goes away meanwhile; the result is then the count so far, or 0 if the directory
// could not be opened.
size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Gives each test a fresh directory and daemon. An `Attacker` declared in a test body is destroyed
// before `TearDown`, so the load ends while the daemon is still running.
class TPAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        TPIPCIOLoop::shared();
        dir_ = TPTestUseRuntimeDirectory("tp-attacks");
        ASSERT_FALSE(dir_.empty());
        // Another uid must reach the privileged services below it.
        chmod(dir_.c_str(), 0755);
        // Ports cached by an earlier test lead to that test's daemon, so they are dropped before
        // anything here makes a call.
        TPServicePortCacheClear();
        daemon_ = std::make_unique<TPDaemonProcess>(TP_TERRAPOSD_PATH, dir_);
        // Resource limits survive exec, so those set by prlimit hold for the daemon it launches.
        // Soft and hard are both 1024, which keeps an unprivileged daemon from raising its own.
        std::vector<std::string> launcher = {"/usr/bin/prlimit", "--nofile=1024:1024"};
#ifndef TERRAPOS_SANITIZED
        // 4 GiB of address space. Sanitizer builds go without it because their shadow memory
        // reserves far more than that.
        launcher.push_back("--as=4294967296");
#endif
        launcher.push_back("--");
        daemon_->setLauncher(launcher);
        daemon_->setExtraArguments({"--fixed", "48.2,16.37,5"});
        ASSERT_TRUE(daemon_->start(30.0)) << daemon_->log();
    }
    void TearDown() override {
        daemon_->stop();
        TPServicePortCacheClear();
        // After a failure the directory stays behind for inspection. It is removed only once the
        // daemon has stopped using it.
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // An honest client registers, subscribes and gets its first fix.
    bool honestClientLocates(double seconds = 20.0) {
        auto queue = TPDispatchQueue::create("honest");
        // Shared with the handler, which may still run on the queue after the wait below has given
        // up; a plain local captured by reference could be gone by then.
        auto got = std::make_shared<std::atomic<bool>>(false);
        auto connection = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, queue);
        // Any message of this kind counts as success; its contents are not looked at.
        connection->setHandlerForMessage(kTPConnectionMessageLocation,
                                         [got](std::shared_ptr<TPConnectionMessage>) { got->store(true); });
        TPNameValuePair registration;
        registration.set(kTPConnectionMessageBundleIdentifierKey, "com.example.honest");
        connection->sendMessage(TPConnectionMessage(kTPConnectionMessageRegistration, registration));
        TPNameValuePair subscribe;
        subscribe.set(kTPConnectionMessageSubscribeKey, true);
        connection->sendMessage(TPConnectionMessage(kTPConnectionMessageLocation, subscribe));
        bool located = TPWaitUntil([&] { return got->load(); }, seconds);
        TPConnection::teardown(std::move(connection));
        // Lets work already queued finish before the queue is released.
        queue->sync([] {});
        return located;
    }
    // Searches everything logged so far. The daemon is new for each test, so a match cannot stem
    // from an earlier one.
    bool logged(const std::string& text) { return daemon_->log().find(text) != std::string::npos; }
    bool waitLogged(const std::string& text, double seconds = 30.0) {
        return TPWaitUntil([&] { return logged(text); }, seconds);
    }

    std::string dir_;
    std::unique_ptr<TPDaemonProcess> daemon_;
};

// 40 levels, each holding the one below twice, would unfold to 2^40 (about 10^12) leaves if the
// sharing were expanded. "ready" only says that the messages were sent, hence the wait for the log
// line. The resident limit is 512 MiB.
TEST_F(TPAttackTest, AnAmplifiedPayloadIsRefusedAndOthersAreServed) {
    Attacker attacker("amplify", 40);
    ASSERT_TRUE(attacker.ready());
    EXPECT_TRUE(waitLogged("expands to more than")) << daemon_->log();
    EXPECT_TRUE(honestClientLocates()) << daemon_->log();
    EXPECT_TRUE(daemon_->alive());
    EXPECT_LT(residentKiB(daemon_->pid()), 512 * 1024);
}

TEST_F(TPAttackTest, OneUserHoldingConnectionsLeavesRoomForOthers) {
    // With a single uid the honest client would fall under the same per-uid limit and be turned
    // away too.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attack as another uid";
    Attacker attacker("connections", 1000);
    int held = 0;
    ASSERT_TRUE(attacker.ready(&held));
    // May be below 1000, since the child skips connections that fail.
    EXPECT_GT(held, 0);
    EXPECT_TRUE(waitLogged("limit reached: connections per uid")) << daemon_->log();
    EXPECT_TRUE(honestClientLocates()) << daemon_->log();
    EXPECT_TRUE(TPPingDaemon());
    // The daemon stays below its descriptor limit, with room for its own work.
    EXPECT_LT(openDescriptors(daemon_->pid()), 1024u - 64u);
}

// 100 connections passing 16 descriptors each make 1600, more than the daemon's whole allowance of
// 1024, so it cannot keep them all and stay under 960.
TEST_F(TPAttackTest, DescriptorsInFlightAreBounded) {
    Attacker attacker("descriptors", 100);
    ASSERT_TRUE(attacker.ready());
    EXPECT_TRUE(waitLogged("limit reached: descriptors in flight")) << daemon_->log();
    EXPECT_LT(openDescriptors(daemon_->pid()), 1024u - 64u);
    EXPECT_TRUE(honestClientLocates()) << daemon_->log();
}

TEST_F(TPAttackTest, UnfinishedFramesCannotTakeTheDaemonsMemory) {
    // Taken before the load starts, so that only growth is judged, not the daemon's normal size.
    const long before = residentKiB(daemon_->pid());
    Attacker attacker("bytes", 32);
    ASSERT_TRUE(attacker.ready());
    EXPECT_TRUE(waitLogged("limit reached: bytes of unfinished frames")) << daemon_->log();
    EXPECT_TRUE(honestClientLocates()) << daemon_->log();
    // 32 frames of 16 MiB announced; at most the per-uid share is held.
    EXPECT_LT(residentKiB(daemon_->pid()) - before, 160 * 1024);
}

TEST_F(TPAttackTest, HalfAHeaderIsTimedOut) {
    Attacker attacker("half-header", 50);
    ASSERT_TRUE(attacker.ready());
    // Checked first, while the stalled headers may still be pending; the time-out is awaited
    // afterwards, with more than the usual 30 seconds.
    EXPECT_TRUE(honestClientLocates()) << daemon_->log();
    EXPECT_TRUE(waitLogged("limit reached: frame time-out", 40.0)) << daemon_->log();
}

TEST_F(TPAttackTest, SubscriptionTogglingLeavesLocateWorking) {
    Attacker attacker("toggle", 4);
    ASSERT_TRUE(attacker.ready());
    // Lets the four toggling connections run for a while, so the clients below meet a daemon
    // already under load.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(honestClientLocates(10.0)) << daemon_->log();
    EXPECT_TRUE(daemon_->alive());
}

TEST_F(TPAttackTest, RepliesThatFindNoRoomDoNotFreezeTheRpcServices) {
    // 24 × 100 = 2400 requests on one connection, with none of the replies read.
    Attacker attacker("stuffed-replies", 24);
    ASSERT_TRUE(attacker.ready());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(TPPingDaemon()) << daemon_->log();
    // The five pings share one budget of 20 seconds, so a service that stalls on each call fails
    // here even if every ping succeeds in the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(honestClientLocates()) << daemon_->log();
}

}  // namespace
